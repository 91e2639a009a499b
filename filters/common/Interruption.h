#pragma once

#include <functional>
#include <mutex>

// How a run ends when it is told to stop. Schedulers and shells send SIGTERM,
// SIGINT or SIGHUP; the run then removes what it has half written and exits
// with 128 + the signal number, after one line on standard error. Signals
// that were ignored when the run started (nohup) stay ignored. SIGPIPE is
// ignored: a reader of the progress messages that goes away does not stop
// the run. Call once, before any thread is started.
void handleInterruptions();

// While the returned lock is held, an interruption waits: the steps that
// must happen together (both renames of a commit) are not cut in two.
std::unique_lock<std::mutex> holdInterruptions();

// What an interruption removes before the run exits; set and cleared with
// interruptions held. Nothing, once cleared.
void setInterruptionCleanup(std::function<void()> cleanup);
