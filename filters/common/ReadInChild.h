#pragma once

#include <cstddef>
#include <functional>
#include <string>

// The toolkit's readers end the process on some damaged files, as they read
// the header or the voxels: GDCM's assertions abort, the TIFF reader corrupts
// its heap, the HDF5 reader lets an exception escape into std::terminate.
// So the whole read of an input runs in a child process, forked for it: the
// voxels come back through an anonymous in-memory file (memfd) created before
// the fork, what the read returns and any exception it throws through
// another, and a child that a signal or an exit of its own ends is reported
// by the parent in one line, with what the reader printed on standard error.

// What the read in the child gets its voxels' buffer from: `bytes` of shared
// memory, which the parent takes over (takeVoxels). Called at most once.
using VoxelBuffer = std::function<void*(std::size_t bytes)>;

// What a read in a child handed back: what `read` returned, and the memfd
// holding the `bytes` of voxels it asked for, closed by takeVoxels, or with
// this, on the way out of a failure.
struct ChildRead {
  std::string result;
  int voxels = -1;
  std::size_t bytes = 0;
  ChildRead() = default;
  ChildRead(const ChildRead&) = delete;
  ChildRead& operator=(const ChildRead&) = delete;
  ~ChildRead();
};

// Runs `read` in a child process and returns true with what it handed back;
// rethrows, in the parent, what it threw (the toolkit's exceptions of reading
// and writing and std::bad_alloc by their kind, any other as a refusal of
// `fileName`); refuses `fileName`, with what the reader printed, when the
// child ended otherwise. Returns false, having run nothing, where no child
// can be had: no process or memfd left, or threads in this process that a
// fork would leave behind holding locks (see forkIsSafe in ReadInChild.cxx);
// the caller then reads in its own process, unguarded.
bool readInChild(const std::string& fileName,
                 const std::function<std::string(const VoxelBuffer&)>& read, ChildRead& out);

// Marks the start of the voxels' read, so that a child that dies from here on
// is reported as dying in the voxels' read rather than the header's. Does
// nothing outside a child of readInChild.
void markReadingVoxels();

// In a child of readInChild: the descriptor that standard error goes to,
// which the parent reads when the child dies; -1 elsewhere. A step that holds
// back the reader's reports (holdBackStandardError) writes them there, so
// that they outlive a crash.
int childReportDescriptor();

// Moves the voxels of `read` into `buffer`, which holds `read.bytes`, and
// gives the memfd's pages back as they are copied: the image is held twice
// for no more than one slab of 16 MiB.
void takeVoxels(ChildRead& read, void* buffer);
