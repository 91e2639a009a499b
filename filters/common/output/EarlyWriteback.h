#pragma once

#include <memory>

#include "StagedOutput.h"

// While a writer fills the staging directory, a thread hands the pages of its
// files (but the layer's own records) to the disk every few milliseconds, so that the disk works
// while the writer is still copying and the commit's fsync waits for the last pages only. Dropping
// the handle stops the thread; without a thread the write goes on as before.
struct EarlyWriteback;
struct StopEarlyWriteback {
  void operator()(EarlyWriteback* writeback) const;
};
using EarlyWritebackHandle = std::unique_ptr<EarlyWriteback, StopEarlyWriteback>;
EarlyWritebackHandle startEarlyWriteback(const StagedOutput& output);
