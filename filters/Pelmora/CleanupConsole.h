#pragma once

// What the clean-up shows on standard output as it works: its announcements,
// the progress line rewritten in place, and the notice of a pass stopped by
// its flip limit. The clean-up reports its counts as data (CleanupReport);
// this is the view of them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// "Finding all boundary voxels ... ", flushed; then the count and " voxels".
void announceBoundaryScan();
void reportBoundaryVoxels(std::uint64_t count);

// "Eroding pimples and dimples ... " and a newline.
void announceErosion();

// The progress line, rewritten every 100 examined voxels: on a noisy mask
// that is megabytes of it. The lines are gathered and handed on at most every
// few milliseconds, whole, and always before the last one's newline, so that
// a terminal shows the same line, and standard output gets the same bytes, at
// a system call per batch rather than per line.
struct ProgressLine {
  using Clock = std::chrono::steady_clock;
  static constexpr auto Interval = std::chrono::milliseconds(5);
  std::string pending;
  Clock::time_point handedOn = Clock::now();
};

// Adds one line to `line`, handed on if the last batch is old enough.
void showProgress(ProgressLine& line, std::uint64_t examined, std::uint64_t changed,
                  std::size_t stackSize);

// The last line, with its newline, and everything gathered before it.
void finishProgress(ProgressLine& line, std::uint64_t examined, std::uint64_t changed,
                    std::size_t stackSize);

// The notice of a pass that the flip limit stopped after `changed` flips.
void reportStoppedCleanup(std::uint64_t changed);
