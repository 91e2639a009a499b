#pragma once

#include <cstddef>
#include <functional>
#include <string>

// The toolkit's readers end the process on some damaged files, as they read
// the header or the voxels: GDCM's assertions abort, the TIFF reader corrupts
// its heap, the HDF5 reader lets an exception escape into std::terminate.
// So the whole read of an input runs in a child process, forked for it, into
// the child's own memory, as a read in process would; the child then streams
// what the read returns and the voxels to the parent through a pipe, giving
// back each piece of its buffer once written (the image is never held twice
// beyond a piece), what a failed read threw goes back through an anonymous
// in-memory file (memfd), and a child that a signal or an exit of its own
// ends is reported by the parent in one line, with what the reader printed on
// standard error.

// What the read in the child hands over once it has read the image: what
// the parent is to get of the read (`result`), and the `bytes` of voxels at
// `voxels`, which it gives back to the system as they are sent. Called once,
// at the end of the read.
using HandOver = std::function<void(const std::string& result, void* voxels, std::size_t bytes)>;

// A read in a child that handed its image over: what `read` returned, and
// the child, still there, with the `bytes` of voxels left in its pipe, which
// takeVoxels reads; or, destroyed before that, ends.
struct ChildRead {
  std::string result;
  std::size_t bytes = 0;
  int voxels = -1; // the pipe's end to read
  int child = -1;  // the child's process id
  int report = -1; // what the reader printed
  ChildRead() = default;
  ChildRead(const ChildRead&) = delete;
  ChildRead& operator=(const ChildRead&) = delete;
  ~ChildRead();
};

// Runs `read` in a child process and returns true with what it handed over;
// rethrows, in the parent, what it threw (the toolkit's exceptions of reading
// and writing and std::bad_alloc by their kind, any other as a refusal of
// `fileName`); refuses `fileName`, with what the reader printed, when the
// child ended otherwise. Returns false, having run nothing, where no child
// can be had: no process, pipe or memfd left, or threads in this process
// that a fork would leave behind holding locks (see forkIsSafe in
// ReadInChild.cxx), or a process that reads in process only
// (readInProcessOnly); the caller then reads in its own process, unguarded.
bool readInChild(const std::string& fileName, const std::function<void(const HandOver&)>& read,
                 ChildRead& out);

// With `only`, this process reads its inputs in process from now on, and
// never forks for a read (until called again without): for a host whose
// threads of its own come and go, which a fork would leave behind (an
// embedding interpreter).
void readInProcessOnly(bool only);

// Marks the start of the voxels' read, so that a child that dies from here on
// is reported as dying in the voxels' read rather than the header's. Does
// nothing outside a child of readInChild.
void markReadingVoxels();

// In a child of readInChild: the descriptor that standard error goes to,
// which the parent reads when the child dies; -1 elsewhere. A step that holds
// back the reader's reports (holdBackStandardError) writes them there, so
// that they outlive a crash.
int childReportDescriptor();

// Reads the voxels that `read`'s child streams into `buffer`, which holds
// `read.bytes`, and waits for the child's end; refuses `fileName` where the
// child ends before it has sent them all.
void takeVoxels(ChildRead& read, void* buffer, const std::string& fileName);
