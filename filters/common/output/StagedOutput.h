#pragma once

// The output layer: a set of files is written into a hidden staging directory
// beside its final place and moved there as one, or not at all. Nothing here
// knows an image format or the toolkit.
//
// Lifecycle of one output (git's lockfile/tempfile lifecycle; the commit is
// made recoverable with an intent record, as in a rollback journal):
//   recoverOutput    finishes what interrupted commits on the name left (see
//                    below); a run calls it before anything else;
//   createStagingDirectory  creates .pelmora-<key>-XXXXXX beside the output;
//                    a writer fills it through `writeName`;
//   syncStagedFiles  forces the staged files to disk (before any lock);
//   commitStagedFiles, under the name's lock:
//     1. recover interrupted commits on the name (as recoverOutput);
//     2. write the intent record (every staged file, in commit order, and
//        whether an earlier file holds its final name), fsync it and the
//        staging directory;
//     3. for each file, the last one at the end: move the earlier file
//        aside into the staging directory, move the staged file into place;
//     4. fsync the output's directory;
//     5. remove the intent record and fsync the staging directory: the commit
//        point;
//   discardStagedOutput removes the staging directory and what it holds.
//
// Recovery of a staging directory whose run is gone (its lock can be taken)
// and that belongs to the user of the run:
// with an intent record, the commit is rolled back (earlier files put back,
// new files that had none before removed, the output's directory synced) and
// the directory removed; without one, it is removed: the commit had not begun
// (the final names hold the earlier files) or had passed its commit point
// (they hold the new ones). So whenever a run ends, killed or not, the final
// names hold one run's files, whole, and an earlier file is removed only once
// the new set is in place.
//
// A run holds a lock (flock) on its own staging directory for as long as it
// lives: that is how a staging directory is known to be stale. Its name is
// drawn at random and made with mkdirat, so that it is the run's own; an entry
// of another kind at a staging name (a file, a link, a pipe), or another
// user's directory, is someone else's, and recovery leaves it alone.
//
// Commits and recoveries on one name take turns under a lock on a hidden file
// named after the name. A run creates that file with O_EXCL, mode 0644, so
// that other users' runs can take turns on it too, and each holder removes it
// before letting go. A file that is there already is taken only if it is what
// a run makes, a plain file of one link; it is opened read-only and without
// blocking, and its mode, owner and content are never changed. Anything else
// at that name (a directory, a link, a pipe, a hard link to some file) is not
// a lock of this tool's, and the run refuses with one line that names it. The
// lock is tried without blocking, with short pauses, for at most
// `nameLockWait`: a commit takes milliseconds, and a run that waits longer
// gives up with one line. The pauses are where a run lets its stops through,
// as it is not committing yet. Where the file system has no locks, or the
// lock file is another user's that can be neither read nor removed, runs go
// on without taking turns and remove no staging directory but their own.
// Whatever the way a run fails, it leaves no lock file or staging directory
// that it made.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A failure of the output layer: the system call that failed, the path it
// was given (as the user named it) and errno; what() is one line for people.
struct OutputError : std::runtime_error {
  OutputError(const std::string& message, std::string failedCall, std::string failedPath,
              int failedErrno)
      : std::runtime_error(message), call(std::move(failedCall)), path(std::move(failedPath)),
        error(failedErrno) {}
  std::string call;
  std::string path;
  int error;
};

struct StagedOutput {
  std::string outputName;  // the final name of the file committed last, as given
  std::string stagingName; // of the staging directory, inside the output's directory
  std::string writeName;   // under which a writer creates `outputName` inside it
  int directory = -1;      // the output's directory
  int staging = -1;        // the staging directory, locked while it is ours
  bool keep = false;       // holds the only copy of an earlier file
};

// How long a run tries the lock of a name that another run holds.
constexpr std::chrono::seconds nameLockWait{5};

// How a run spends a pause between two tries of a lock that another run
// holds; none sleeps through the system-call table.
using LockPause = std::function<void(std::chrono::milliseconds)>;

// Recovers the interrupted commits on `outputName` and removes the staging
// directories of runs that died; a name whose directory does not exist has
// none. It may wait for another run's commit on the name, in `pause`s.
void recoverOutput(const std::string& outputName, const LockPause& pause = {});

// Creates the staging directory of `outputName`, never waiting for another
// run. A writer creates the files through `writeName`'s directory, with
// their final base names.
StagedOutput createStagingDirectory(const std::string& outputName);

// Forces every staged file to disk.
void syncStagedFiles(const StagedOutput& output);

// Moves every staged file into place, `outputName`'s last. On failure the
// commit is rolled back before the error is thrown; what cannot be put back is
// kept in the staging directory, which the next run on the name recovers.
// The wait for the name's lock is spent in `pause`s.
void commitStagedFiles(StagedOutput& output, const LockPause& pause = {});

// Makes the directory of `writeName` unreachable for a writer still at work
// beside a stop's clean-up, which would otherwise create files in it after
// the clean-up has emptied it: the writer's next open fails, while `output`
// keeps the staging directory (and its lock) under another descriptor for
// the removal. Where that cannot be done, nothing changes.
void fenceStagedWrites(StagedOutput& output);

// Removes the staging directory and what it holds, unless a failed rollback
// left the only copy of an earlier file in it; closes its descriptors. Uses
// no new descriptor, so it works in a run that has none left.
void discardStagedOutput(StagedOutput& output);

// The size of a staged file, or -1 if there is none of that name.
std::intmax_t stagedFileSize(const StagedOutput& output, const std::string& name);

// Reads up to `size` bytes from the start of a staged file.
std::string readStagedFile(const StagedOutput& output, const std::string& name, std::size_t size);

// `text` with the staged directory replaced by the output's own.
std::string withFinalNames(const StagedOutput& output, std::string text);

// Whether `name` is one of the layer's own records in a staging directory.
bool isStagingRecord(const std::string& name);

// The hidden lock file that runs on `outputName` take turns on, in its directory.
std::string outputLockName(const std::string& outputName);

// The system calls the layer makes, called through this table so that tests
// can make any of them fail or stop the process. Only tests change it.
struct OutputSystemCalls {
  int (*openat)(int directory, const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*mkdirat)(int directory, const char* path, mode_t mode);
  int (*renameat)(int fromDirectory, const char* from, int toDirectory, const char* to);
  int (*unlinkat)(int directory, const char* path, int flags);
  int (*fsync)(int fd);
  int (*flock)(int fd, int operation);
  int (*fchmod)(int fd, mode_t mode);
  int (*fstat)(int fd, struct stat* status);
  int (*fstatat)(int directory, const char* path, struct stat* status, int flags);
  ssize_t (*write)(int fd, const void* buffer, std::size_t size);
  ssize_t (*pread)(int fd, void* buffer, std::size_t size, off_t offset);
  off_t (*lseek)(int fd, off_t offset, int whence);
  // The next entries of an open directory, as getdents64 reads them.
  ssize_t (*getdents)(int fd, void* buffer, std::size_t size);
  int (*nanosleep)(const struct timespec* request, struct timespec* remaining);
};
OutputSystemCalls& outputSystemCalls();
// The table as the layer is built with it.
const OutputSystemCalls& realOutputSystemCalls();

// The names of the entries of an open directory, but "." and "..", read
// through the descriptor itself with `calls`' lseek and getdents64: the
// clean-up of a run that has no descriptor left must still list them. The
// layer's one lister, also of the early writeback, which makes its calls
// directly (realOutputSystemCalls). Returns false, with errno and the failing
// call, if the listing failed.
bool listEntries(int directory, std::vector<std::string>& names, const char*& failedCall,
                 const OutputSystemCalls& calls = outputSystemCalls());
