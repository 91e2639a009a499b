#pragma once

#include <cstdint>
#include <memory>
#include <string>

// An output is written into a hidden directory beside its final place and
// moved there only once every byte is on disk, so that a run that fails or
// is stopped leaves either the new files, whole, or the earlier ones,
// untouched.
//
// Runs that write one output name at the same time take turns for the short
// steps that must not interleave: creating a staging directory (and removing
// those of runs that died), and the commit. They do so under an advisory lock
// (flock) on a hidden lock file named after the output, removed again by each
// holder. Each run also holds a lock on a file inside its own staging
// directory for as long as it lives: a staging directory whose lock can be
// taken belongs to no live run. Where the file system offers no locks, runs
// go on without taking turns and remove no staging directory but their own.
struct StagingDirectory {
  std::string outputName; // the final name, as given
  std::string name;       // of the staging directory, in the output's directory
  std::string writeName;  // under which the writer creates the output inside it
  int directory = -1;     // the output's directory
  int staging = -1;
  int ownerLock = -1;
};

// Checks the name (see checkOutputName), removes the staging directories
// that runs on the same output left behind, and creates a new one.
StagingDirectory createStagingDirectory(const std::string& fileName);

// Checks that the staged files hold `voxelBytes` of voxel data (for MetaImage
// files), forces them to disk and moves them into place: the data files
// first, the header last. If the header cannot be moved, the earlier data
// files are put back before the failure is reported.
void commitStagedFiles(StagingDirectory& staging, std::uintmax_t voxelBytes);

// While a writer fills the staging directory, a thread hands the pages of its
// files to the disk every few milliseconds, so that the disk works while the
// writer is still copying and the commit's fsync waits for the last pages
// only. Dropping the handle stops the thread; without a thread the write
// goes on as before.
struct EarlyWriteback;
struct StopEarlyWriteback {
  void operator()(EarlyWriteback* writeback) const;
};
using EarlyWritebackHandle = std::unique_ptr<EarlyWriteback, StopEarlyWriteback>;
EarlyWritebackHandle startEarlyWriteback(const StagingDirectory& staging);

// `text` (a writer's message) with the staged names replaced by the final ones.
std::string withFinalNames(const StagingDirectory& staging, std::string text);

// Removes the staging directory and what it holds; closes its descriptors.
void removeStagingDirectory(StagingDirectory& staging);

// Throws the toolkit's writer exception with `description`, as the writer
// reports its own failures. Compiled where the writer is
// (ImageIOInstantiations.cxx), so that the files that only report a failure
// need not compile the writer's header.
[[noreturn]] void failWrite(const std::string& description);
