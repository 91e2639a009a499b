/*
 * Prints the clean-up's console messages and its running counter. Counter updates gather as text
 * in the caller's ProgressLine and reach std::cout in batches, at most one per Interval, until
 * finishProgress writes out the rest.
 */
#include "CleanupConsole.h"

#include <charconv>
#include <iostream>

namespace {
void appendNumber(std::string& text, std::uint64_t value) {
  char digits[24];
  // A 64-bit value has at most 20 digits, so the conversion cannot run out of room.
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  text.append(digits, end);
}

void appendLine(ProgressLine& line, std::uint64_t examined, std::uint64_t changed,
                std::size_t stackSize) {
  line.pending += "\r\tExamined ";
  appendNumber(line.pending, examined);
  line.pending += ", changed ";
  appendNumber(line.pending, changed);
  line.pending += " (stack size ";
  appendNumber(line.pending, stackSize);
  // The trailing blanks cover what a longer line before it left behind, as when the stack size
  // drops from 1000 to 999.
  line.pending += ")        ";
}

void handOn(ProgressLine& line) {
  std::cout.write(line.pending.data(), static_cast<std::streamsize>(line.pending.size()));
  std::cout.flush();
  line.pending.clear();
  // Taken after the flush, so time spent in a slow terminal does not count towards the next
  // interval.
  line.handedOn = ProgressLine::Clock::now();
}
} // namespace

void announceBoundaryScan() {
  std::cout << "Finding all boundary voxels ... " << std::flush;
}

void reportBoundaryVoxels(std::uint64_t count) {
  std::cout << count << " voxels" << std::endl;
}

void announceErosion() {
  std::cout << "Eroding pimples and dimples ... " << std::endl;
}

void showProgress(ProgressLine& line, std::uint64_t examined, std::uint64_t changed,
                  std::size_t stackSize) {
  appendLine(line, examined, changed, stackSize);
  if (ProgressLine::Clock::now() - line.handedOn >= ProgressLine::Interval) {
    handOn(line);
  }
}

void finishProgress(ProgressLine& line, std::uint64_t examined, std::uint64_t changed,
                    std::size_t stackSize) {
  appendLine(line, examined, changed, stackSize);
  // Written whatever the interval, or the final counts could stay pending.
  handOn(line);
  std::cout << std::endl;
}

void reportStoppedCleanup(std::uint64_t changed) {
  std::cout << "Stopped after " << changed
            << " changes: the mask holds values other than 0 and 1; the clean-up does not "
               "settle on such masks"
            << std::endl;
}
