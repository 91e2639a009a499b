#pragma once

// What the clean-up's console lines say: the counts of a run, read back.

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "SurfaceCleanup.h"

// The notice after a run that the flip limit stopped, following "Stopped
// after N changes: ".
const std::string StopText = "the mask holds values other than 0 and 1; the clean-up does not "
                             "settle on such masks";

struct CleanupCounts {
  std::size_t boundary = 0;
  std::uint64_t examined = 0;
  std::uint64_t changed = 0;
  std::size_t stackLeft = 0; // entries still on the stack when the run ended
  bool stopped = false;      // by the flip limit
};

inline bool operator==(const CleanupCounts& a, const CleanupCounts& b) {
  return a.boundary == b.boundary && a.examined == b.examined && a.changed == b.changed &&
         a.stackLeft == b.stackLeft && a.stopped == b.stopped;
}

inline std::ostream& operator<<(std::ostream& out, const CleanupCounts& c) {
  return out << "{boundary " << c.boundary << ", examined " << c.examined << ", changed "
             << c.changed << ", stack left " << c.stackLeft << (c.stopped ? ", stopped}" : "}");
}

// The boundary count, the last progress line and the stop notice of the
// clean-up's part of `console` (which may hold the whole run's).
inline CleanupCounts parseCleanupCounts(const std::string& console) {
  CleanupCounts counts;
  const auto scan = console.find("Finding all boundary voxels ... ");
  EXPECT_NE(scan, std::string::npos) << console;
  unsigned long boundary = 0;
  EXPECT_EQ(std::sscanf(console.c_str() + (scan == std::string::npos ? 0 : scan),
                        "Finding all boundary voxels ... %lu voxels", &boundary),
            1);
  counts.boundary = boundary;
  const auto last = console.rfind("\r\tExamined ");
  EXPECT_NE(last, std::string::npos) << console;
  unsigned long long examined = 0, changed = 0;
  unsigned long stackSize = 0;
  EXPECT_EQ(std::sscanf(console.c_str() + (last == std::string::npos ? 0 : last),
                        "\r\tExamined %llu, changed %llu (stack size %lu)", &examined, &changed,
                        &stackSize),
            3);
  counts.examined = examined;
  counts.changed = changed;
  counts.stackLeft = stackSize;
  counts.stopped = console.find("Stopped after " + std::to_string(changed) +
                                " changes: " + StopText + "\n") != std::string::npos;
  return counts;
}

// The counts of a report, as its console lines give them (the stack is empty
// once the clean-up ends).
inline CleanupCounts countsOf(const CleanupReport& report) {
  CleanupCounts counts;
  counts.boundary = report.boundaryVoxels;
  counts.examined = report.examined;
  counts.changed = report.changed;
  counts.stopped = report.stopped;
  return counts;
}
