#pragma once

#include <chrono>
#include <functional>
#include <mutex>

// How a run ends when it is told to stop. Schedulers and shells send SIGTERM,
// SIGINT or SIGHUP; the run then removes what it has half written, writes one
// line on standard error and dies by that same signal, so that the shell,
// make or xargs that started it stops too (a shell shows 128 + the signal
// number). A stop that comes while the output is being committed waits for
// the commit; once the output is in place (markOutputDelivered), the run
// finishes and ends with 0, as the files it leaves say. Signals that were
// ignored when the run started (nohup) stay ignored. SIGPIPE is ignored: a
// reader of the progress messages that goes away does not stop the run.
// SIGXFSZ is ignored: a write beyond the file-size limit fails with EFBIG,
// which the write reports. Call once, before any thread is started.
void handleInterruptions();

// The threads handleInterruptions started: 1 once its thread is about to
// wait for the signals, 0 before (while it starts) or without it. That thread waits in sigwait and
// holds no lock, so a fork may leave it behind (readInChild).
int interruptionThreads();

// While the returned lock is held, an interruption waits: the steps that
// must happen together (the moves of a commit) are not cut in two.
std::unique_lock<std::mutex> holdInterruptions();

// Lets go of `held` for `pause`, then holds interruptions again: a stop that
// comes meanwhile ends the run at once. For a run that waits for another
// run's commit, which is not yet committing.
void pauseInterruptible(std::unique_lock<std::mutex>& held, std::chrono::milliseconds pause);

// What an interruption removes before the run exits; set and cleared with
// interruptions held. Nothing, once cleared.
void setInterruptionCleanup(std::function<void()> cleanup);

// The run's output is in place: a stop that comes from now on lets the run
// finish. Called with interruptions held.
void markOutputDelivered();
