#include "StagedOutput.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "Descriptor.h"

namespace fs = std::filesystem;

namespace {
OutputSystemCalls makeRealCalls() {
  OutputSystemCalls calls{};
  calls.openat = [](int directory, const char* path, int flags, mode_t mode) {
    return ::openat(directory, path, flags, mode);
  };
  calls.close = ::close;
  calls.mkdirat = ::mkdirat;
  calls.renameat = ::renameat;
  calls.unlinkat = ::unlinkat;
  calls.fsync = ::fsync;
  calls.flock = ::flock;
  calls.fchmod = ::fchmod;
  calls.fstat = ::fstat;
  calls.fstatat = ::fstatat;
  calls.write = ::write;
  calls.pread = ::pread;
  calls.lseek = ::lseek;
  calls.getdents = [](int fd, void* buffer, std::size_t size) {
    return static_cast<ssize_t>(syscall(SYS_getdents64, fd, buffer, size));
  };
  calls.nanosleep = ::nanosleep;
  return calls;
}

const OutputSystemCalls realCalls = makeRealCalls();
OutputSystemCalls currentCalls = realCalls;

const OutputSystemCalls& sys() {
  return currentCalls;
}

constexpr const char* stagingPrefix = ".pelmora-";
// The layer's own records inside a staging directory; no output file is
// named so (every name the layer is given is checked against them).
constexpr const char* intentName = ".pelmora-intent";
constexpr const char* earlierPrefix = ".pelmora-earlier-";
constexpr const char* intentHeading = "pelmora commit 1\n";
constexpr const char* intentEnd = "end\n";
constexpr std::size_t suffixLength = 6;
// Draws of a staging directory's name: each is taken only by a name clash
// (one in 62^6) or a recovery that raced with it.
constexpr int stagingTries = 100;

std::string directoryOf(const std::string& fileName) {
  const fs::path parent = fs::path(fileName).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::string baseOf(const std::string& fileName) {
  return fs::path(fileName).filename().string();
}

// The name as the user would write it: beside the output.
std::string shownPath(const std::string& outputName, const std::string& name) {
  return (fs::path(outputName).parent_path() / name).string();
}

[[noreturn]] void fail(const std::string& message, const char* call, const std::string& path,
                       int error) {
  throw OutputError(message + ": " + std::strerror(error), call, path, error);
}

bool noLocksHere(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

// Staging directories and the lock of one output are found by a short key of
// its name, so that their own names stay short whatever the output's length.
std::string outputKey(const std::string& fileName) {
  std::uint64_t hash = 14695981039346656037ull; // 64-bit FNV-1a
  for (const char c : baseOf(fileName)) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  constexpr const char* digits = "0123456789abcdef";
  std::string key(16, '0');
  for (auto& digit : key) {
    digit = digits[hash & 15];
    hash >>= 4;
  }
  return key;
}

// Appends to `names` the names of the entries that getdents64 put in the
// first `size` bytes of `buffer`, but "." and "..".
void appendEntryNames(const char* buffer, std::size_t size, std::vector<std::string>& names) {
  for (std::size_t at = 0; at < size;) {
    // struct linux_dirent64: inode, offset, record length, type, name.
    unsigned short length = 0;
    std::memcpy(&length, buffer + at + 16, sizeof length);
    const std::string name = buffer + at + 19;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
    at += length;
  }
}

std::vector<std::string> entriesOrFail(int directory, const std::string& shown) {
  std::vector<std::string> names;
  const char* call = "";
  if (!listEntries(directory, names, call)) {
    fail("cannot list " + shown, call, shown, errno);
  }
  return names;
}

// Removes a staging directory (it holds plain files only) through `staging`,
// an open descriptor of it. Returns false, with errno, if something is left.
bool removeStagingAt(int directory, const std::string& name, int staging, const char*& call) {
  std::vector<std::string> entries;
  if (!listEntries(staging, entries, call)) {
    // A directory removed while it was open lists as ENOENT: its run removed
    // it before letting go of its lock.
    return errno == ENOENT;
  }
  // The intent record goes last: until then, a clean-up cut short is
  // recovered as it was.
  std::stable_partition(entries.begin(), entries.end(),
                        [](const std::string& entry) { return entry != intentName; });
  call = "unlinkat";
  for (const auto& entry : entries) {
    if (sys().unlinkat(staging, entry.c_str(), 0) != 0 && errno != ENOENT) {
      return false;
    }
  }
  return sys().unlinkat(directory, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// One file of a commit: its name, and whether an earlier file had its final
// name when the commit began.
struct CommitStep {
  std::string name;
  bool earlier = false;
};

std::string earlierName(std::size_t index) {
  return earlierPrefix + std::to_string(index);
}

std::string intentText(const std::vector<CommitStep>& steps) {
  std::string text = intentHeading;
  for (const auto& step : steps) {
    text += std::string(step.earlier ? "1 " : "0 ") + std::to_string(step.name.size()) + " " +
            step.name + "\n";
  }
  return text + intentEnd;
}

// The steps of a whole intent record; false if it is not one (cut short
// while it was written, so that no file had yet been moved).
bool parseIntent(const std::string& text, std::vector<CommitStep>& steps) {
  steps.clear();
  const std::string heading = intentHeading;
  if (text.compare(0, heading.size(), heading) != 0) {
    return false;
  }
  std::size_t at = heading.size();
  while (at < text.size() && text.compare(at, std::string::npos, intentEnd) != 0) {
    if (text.size() < at + 4 || (text[at] != '0' && text[at] != '1') || text[at + 1] != ' ') {
      return false;
    }
    const std::size_t space = text.find(' ', at + 2);
    if (space == std::string::npos) {
      return false;
    }
    const std::string digits = text.substr(at + 2, space - at - 2);
    if (digits.empty() || digits.size() > 6 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const std::size_t length = std::stoul(digits);
    if (text.size() < space + 1 + length + 1 || text[space + 1 + length] != '\n') {
      return false;
    }
    const std::string name = text.substr(space + 1, length);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || isStagingRecord(name)) {
      return false; // no name a commit moves
    }
    steps.push_back({name, text[at] == '1'});
    at = space + 1 + length + 1;
  }
  return at < text.size();
}

bool readWhole(int fd, std::string& text) {
  text.clear();
  char buffer[4096];
  for (off_t offset = 0;;) {
    const ssize_t got = sys().pread(fd, buffer, sizeof buffer, offset);
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

bool existsAt(int directory, const std::string& name, bool& exists) {
  struct stat status {};
  if (sys().fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    exists = true;
    return true;
  }
  exists = false;
  return errno == ENOENT;
}

// Puts the final names back as they were before the commit of `steps`, from
// whatever prefix of its moves was made: an earlier file still aside goes
// back over its name; a new file that had no earlier one is removed once it
// has left the staging directory. Safe to repeat. Returns false, with the
// failing call and errno, if a final name could not be put back.
bool rollBack(int directory, int staging, const std::vector<CommitStep>& steps,
              const char*& failedCall, int& error) {
  bool whole = true;
  const auto failed = [&](const char* call) {
    if (whole) {
      failedCall = call;
      error = errno;
    }
    whole = false;
  };
  for (std::size_t i = steps.size(); i-- > 0;) {
    const char* name = steps[i].name.c_str();
    if (steps[i].earlier) {
      if (sys().renameat(staging, earlierName(i).c_str(), directory, name) != 0 &&
          errno != ENOENT) {
        failed("renameat");
      }
      continue;
    }
    bool staged = true;
    if (!existsAt(staging, steps[i].name, staged)) {
      failed("fstatat");
    } else if (!staged && sys().unlinkat(directory, name, 0) != 0 && errno != ENOENT) {
      failed("unlinkat");
    }
  }
  if (sys().fsync(directory) != 0) {
    failed("fsync");
  }
  return whole;
}

// Removes `name` (unlinkat `flags`) unless it is known to be another entry
// than the one open as `fd`, then closes `fd`: what a run made is taken back,
// and nothing that replaced it meanwhile. The close comes after the removal:
// a lock is let go only once its file is gone.
void removeOwnEntry(int directory, const std::string& name, Descriptor& fd, int flags) {
  struct stat held {};
  struct stat named {};
  const bool replaced = sys().fstat(fd.get(), &held) == 0 &&
                        sys().fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                        (held.st_dev != named.st_dev || held.st_ino != named.st_ino);
  if (!replaced) {
    const int ignored = sys().unlinkat(directory, name.c_str(), flags);
    (void)ignored; // a later run takes it over, as a lock file or a dead run's
  }
  fd.reset();
}

// What an entry at a lock's name is, if it is not a lock file that a run of
// this tool made (a plain file of one link); "" if it is one.
std::string foreignKind(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) {
    return "a directory";
  }
  if (S_ISLNK(status.st_mode)) {
    return "a symbolic link";
  }
  if (S_ISFIFO(status.st_mode)) {
    return "a named pipe";
  }
  if (S_ISSOCK(status.st_mode)) {
    return "a socket";
  }
  if (!S_ISREG(status.st_mode)) {
    return "a device";
  }
  if (status.st_nlink != 1) {
    return "a file of " + std::to_string(status.st_nlink) + " links";
  }
  return "";
}

[[noreturn]] void refuseLock(const std::string& shown, const std::string& kind) {
  throw OutputError("cannot lock " + shown + ": " + kind +
                        " has that name, not a lock file of this tool's",
                    "fstatat", shown, EEXIST);
}

constexpr std::chrono::milliseconds lockPause{10};
constexpr int lockTries = static_cast<int>(
    std::chrono::duration_cast<std::chrono::milliseconds>(nameLockWait) / lockPause);
constexpr int lockTurns = 100 * lockTries;

void pauseFor(const LockPause& pause) {
  if (pause) {
    pause(lockPause);
    return;
  }
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(lockPause).count();
  const struct timespec request = {0, static_cast<long>(nanoseconds)};
  const int ignored = sys().nanosleep(&request, nullptr);
  (void)ignored; // a pause cut short by a signal is a shorter pause
}

enum class LockFile { Opened, Gone, Shared };

// Opens the lock file at `name`, creating it if there is none (`created`).
// Gone: the name changed while it was looked at (a holder removed the file);
// try again. Shared: another user's file that may be neither read nor
// removed; the runs go on without taking turns.
LockFile openLockFile(int directory, const std::string& name, const std::string& shown,
                      const std::string& directoryName, Descriptor& fd, bool& created) {
  created = false;
  fd.reset(sys().openat(directory, name.c_str(),
                        O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() >= 0) {
    created = true;
    // The umask may have taken bits off; the file is the run's own, made
    // just now, and other users' runs must be able to read it.
    struct stat status {};
    const char* call = "fstat";
    bool shared = sys().fstat(fd.get(), &status) == 0;
    if (shared && (status.st_mode & 0777) != 0644) {
      call = "fchmod";
      shared = sys().fchmod(fd.get(), 0644) == 0;
    }
    if (!shared) {
      const int error = errno;
      removeOwnEntry(directory, name, fd, 0);
      fail("cannot lock " + shown, call, shown, error);
    }
    return LockFile::Opened;
  }
  if (errno != EEXIST) {
    fail("cannot write into " + directoryName, "openat", shown, errno);
  }
  // Looked at before it is opened, so that no pipe or device is opened at all.
  struct stat found {};
  if (sys().fstatat(directory, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return LockFile::Gone;
    }
    fail("cannot lock " + shown, "fstatat", shown, errno);
  }
  // A holder that lets go removes the file: where that lands between the
  // look-up of the name and the reading of its attributes, the file has no
  // link left. Gone, not foreign.
  if (found.st_nlink == 0) {
    return LockFile::Gone;
  }
  const std::string kind = foreignKind(found);
  if (!kind.empty()) {
    refuseLock(shown, kind);
  }
  fd.reset(sys().openat(directory, name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ENOENT) {
      return LockFile::Gone;
    }
    if (error != EACCES) {
      fail("cannot lock " + shown, "openat", shown, error);
    }
    // Another user's lock file that we may not read: runs of this tool
    // make theirs readable, so none holds it. It goes; where it may not
    // (a sticky directory), the run goes on without taking turns.
    if (sys().unlinkat(directory, name.c_str(), 0) == 0 || errno == ENOENT) {
      return LockFile::Gone;
    }
    if (errno == EACCES) {
      fail("cannot write into " + directoryName, "unlinkat", shown, errno);
    }
    return LockFile::Shared;
  }
  struct stat opened {};
  if (sys().fstat(fd.get(), &opened) != 0) {
    fail("cannot lock " + shown, "fstat", shown, errno);
  }
  // Removed by its holder, or replaced, since it was looked at: the next
  // turn looks again.
  if (opened.st_nlink == 0 || opened.st_dev != found.st_dev || opened.st_ino != found.st_ino) {
    fd.reset();
    return LockFile::Gone;
  }
  return LockFile::Opened;
}

// The lock that runs on one output hold while they commit or recover. Its
// file is removed by each holder; a waiter that then wins the lock of a
// removed file tries again on the file now under that name.
class NameLock {
public:
  NameLock(int directory, const std::string& outputName, const LockPause& pause)
      : m_Directory(directory), m_Name(outputLockName(outputName)) {
    const std::string shown = shownPath(outputName, m_Name);
    const std::string directoryName = directoryOf(outputName);
    Descriptor fd;
    bool created = false;
    // Every turn opens the file, tries its lock or pauses. The pauses make
    // the wait; the turns without one (a holder let go and removed the file)
    // are bounded too, however often holders come and go.
    int paused = 0;
    for (int turns = 0;; ++turns) {
      if (paused == lockTries || turns == lockTurns) {
        throw OutputError("cannot lock " + shown + ": " +
                              (paused == lockTries
                                   ? "another run has held it for over " +
                                         std::to_string(nameLockWait.count()) + " seconds"
                                   : std::string("it changed hands more than ") +
                                         std::to_string(lockTurns) +
                                         " times while this run waited"),
                          "flock", shown, EWOULDBLOCK);
      }
      if (fd.get() < 0) {
        const LockFile opened = openLockFile(directory, m_Name, shown, directoryName, fd, created);
        if (opened == LockFile::Shared) {
          return;
        }
        if (opened == LockFile::Gone) {
          continue;
        }
      }
      // A file that this run made goes with any failure; another is left.
      const auto abandon = [&](const char* call, int error) {
        if (created) {
          removeOwnEntry(directory, m_Name, fd, 0);
        }
        fail("cannot lock " + shown, call, shown, error);
      };
      if (sys().flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
          pauseFor(pause);
          ++paused;
          continue;
        }
        if (error == EINTR) {
          continue;
        }
        if (!noLocksHere(error)) {
          abandon("flock", error);
        }
        // Nobody can hold a lock here; the file goes as a holder's would.
        removeOwnEntry(directory, m_Name, fd, 0);
        return;
      }
      struct stat held {};
      struct stat named {};
      if (sys().fstat(fd.get(), &held) != 0) {
        abandon("fstat", errno);
      }
      if (sys().fstatat(directory, m_Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
        if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
          m_Fd = std::move(fd);
          return;
        }
      } else if (errno != ENOENT) {
        abandon("fstatat", errno);
      }
      fd.reset(); // its holder removed it: the name holds another file, or none
    }
  }
  // The file goes before the lock is let go, so that no waiter holds a lock
  // on a file that is about to disappear without knowing it.
  ~NameLock() {
    if (m_Fd.get() >= 0) {
      removeOwnEntry(m_Directory, m_Name, m_Fd, 0);
    }
  }
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;

  bool held() const { return m_Fd.get() >= 0; }

private:
  int m_Directory;
  std::string m_Name;
  Descriptor m_Fd;
};

// Reads the intent record of the staging directory open as `staging`, if it
// has one (else false).
bool readIntentRecord(int staging, const std::string& shown, std::string& text) {
  const Descriptor intent(sys().openat(staging, intentName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (intent.get() < 0) {
    if (errno == ENOENT) {
      return false;
    }
    fail("cannot read " + shown + "/" + intentName, "openat", shown, errno);
  }
  if (!readWhole(intent.get(), text)) {
    fail("cannot read " + shown + "/" + intentName, "pread", shown, errno);
  }
  return true;
}

// Recovers every staging directory of the output whose run is gone (see the
// header), but `own`. Without the name's lock, an interrupted commit cannot
// be rolled back safely (another run may be committing): only directories
// without an intent record are removed then.
void recoverStale(int directory, const std::string& outputName, bool locked,
                  const std::string& own) {
  const std::string directoryName = directoryOf(outputName);
  const std::string prefix = std::string(stagingPrefix) + outputKey(outputName) + "-";
  for (const auto& name : entriesOrFail(directory, directoryName)) {
    if (name == own || name.size() != prefix.size() + suffixLength || name.rfind(prefix, 0) != 0) {
      continue;
    }
    const std::string shown = shownPath(outputName, name);
    const Descriptor staging(sys().openat(
        directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (staging.get() < 0) {
      // Gone already, another user's, or no directory at all (a file, a
      // link, a pipe): not a staging directory of this run's user.
      if (errno == ENOENT || errno == EACCES || errno == ENOTDIR || errno == ELOOP) {
        continue;
      }
      fail("cannot open " + shown, "openat", shown, errno);
    }
    // Another user's staging directory is left to that user's runs: what
    // its record names must not be moved with this run's rights.
    struct stat owner {};
    if (sys().fstat(staging.get(), &owner) != 0) {
      fail("cannot open " + shown, "fstat", shown, errno);
    }
    if (owner.st_uid != geteuid()) {
      continue;
    }
    if (sys().flock(staging.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK || noLocksHere(errno)) {
        continue; // its run is alive, or nobody can tell
      }
      fail("cannot lock " + shown, "flock", shown, errno);
    }
    std::string text;
    std::vector<CommitStep> steps;
    const bool interrupted =
        readIntentRecord(staging.get(), shown, text) && parseIntent(text, steps);
    if (interrupted && !locked) {
      continue;
    }
    const char* call = "";
    int error = 0;
    if (interrupted && !rollBack(directory, staging.get(), steps, call, error)) {
      fail("cannot put back the earlier output that an interrupted run left in " + shown, call,
           shown, error);
    }
    if (!removeStagingAt(directory, name, staging.get(), call)) {
      fail("cannot remove " + shown, call, shown, errno);
    }
  }
}

std::string randomSuffix() {
  static std::mt19937_64 engine(
      std::random_device{}() ^ static_cast<std::uint64_t>(getpid()) ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  constexpr const char* letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix(suffixLength, 'x');
  for (auto& c : suffix) {
    c = letters[engine() % 62];
  }
  return suffix;
}

int openDirectory(const std::string& outputName) {
  return sys().openat(AT_FDCWD, directoryOf(outputName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC,
                      0);
}

std::vector<std::string> stagedNames(const StagedOutput& output) {
  std::vector<std::string> names;
  for (const auto& name :
       entriesOrFail(output.staging, shownPath(output.outputName, output.stagingName))) {
    if (!isStagingRecord(name)) {
      names.push_back(name);
    }
  }
  return names;
}

void syncFileAt(const StagedOutput& output, const std::string& name) {
  const std::string shown = shownPath(output.outputName, name);
  const Descriptor fd(
      sys().openat(output.staging, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (fd.get() < 0) {
    fail(shown + ": the data did not reach the disk", "openat", shown, errno);
  }
  if (sys().fsync(fd.get()) != 0) {
    fail(shown + ": the data did not reach the disk", "fsync", shown, errno);
  }
}

void writeIntent(const StagedOutput& output, const std::vector<CommitStep>& steps) {
  const std::string shown = shownPath(output.outputName, output.stagingName) + "/" + intentName;
  const std::string message = "cannot record the commit in " + shown;
  Descriptor fd(sys().openat(output.staging, intentName,
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    fail(message, "openat", shown, errno);
  }
  const std::string text = intentText(steps);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = sys().write(fd.get(), text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      fail(message, "write", shown, wrote < 0 ? errno : EIO);
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (sys().fsync(fd.get()) != 0) {
    fail(message, "fsync", shown, errno);
  }
  // A failed close is a failed write of the record.
  if (fd.close() != 0) {
    fail(message, "close", shown, errno);
  }
  if (sys().fsync(output.staging) != 0) {
    fail(message, "fsync", shown, errno);
  }
}
} // namespace

bool isStagingRecord(const std::string& name) {
  return name == intentName || name.rfind(earlierPrefix, 0) == 0;
}

bool listEntries(int directory, std::vector<std::string>& names, const char*& failedCall,
                 const OutputSystemCalls& calls) {
  names.clear();
  failedCall = "lseek";
  if (calls.lseek(directory, 0, SEEK_SET) != 0) {
    return false;
  }
  failedCall = "getdents64";
  alignas(8) char buffer[8192];
  for (;;) {
    const ssize_t got = calls.getdents(directory, buffer, sizeof buffer);
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    appendEntryNames(buffer, static_cast<std::size_t>(got), names);
  }
}

OutputSystemCalls& outputSystemCalls() {
  return currentCalls;
}

const OutputSystemCalls& realOutputSystemCalls() {
  return realCalls;
}

std::string outputLockName(const std::string& outputName) {
  return std::string(stagingPrefix) + outputKey(outputName) + ".lock";
}

void recoverOutput(const std::string& outputName, const LockPause& pause) {
  const Descriptor directory(openDirectory(outputName));
  if (directory.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return;
    }
    fail("cannot write into " + directoryOf(outputName), "openat", directoryOf(outputName), errno);
  }
  const NameLock lock(directory.get(), outputName, pause);
  recoverStale(directory.get(), outputName, lock.held(), "");
}

StagedOutput createStagingDirectory(const std::string& outputName) {
  StagedOutput output;
  output.outputName = outputName;
  const std::string directoryName = directoryOf(outputName);
  Descriptor directory(openDirectory(outputName));
  if (directory.get() < 0) {
    fail("cannot write into " + directoryName, "openat", directoryName, errno);
  }
  const std::string prefix = std::string(stagingPrefix) + outputKey(outputName) + "-";
  // Each turn draws a name; a name taken by any entry is gone round, and a
  // directory that a recovery took before it was locked is given up.
  int error = 0;
  for (int tries = 0;; ++tries) {
    if (tries == stagingTries) {
      fail("cannot write into " + directoryName + ": no staging directory could be made in " +
               std::to_string(stagingTries) + " tries",
           "mkdirat", directoryName, error);
    }
    const std::string name = prefix + randomSuffix();
    if (sys().mkdirat(directory.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) {
        error = errno;
        continue;
      }
      fail("cannot write into " + directoryName, "mkdirat", directoryName, errno);
    }
    output.stagingName = name;
    const std::string shown = shownPath(outputName, name);
    Descriptor staging(sys().openat(directory.get(), name.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (staging.get() < 0) {
      if (errno == ENOENT) {
        error = errno;
        continue; // a recovery took it for a dead run's
      }
      error = errno;
      const int ignored = sys().unlinkat(directory.get(), name.c_str(), AT_REMOVEDIR);
      (void)ignored; // empty; a later run removes it
      fail("cannot write into " + directoryName, "openat", shown, error);
    }
    // Until it is locked, a recovery may take the new directory for a dead
    // run's and remove it; the lock is ours only if the name still holds it.
    if (sys().flock(staging.get(), LOCK_EX | LOCK_NB) != 0) {
      error = errno;
      if (error == EWOULDBLOCK) {
        // A recovery holds it, or something else does: it is empty, and
        // goes here too rather than being left behind by this turn.
        removeOwnEntry(directory.get(), name, staging, AT_REMOVEDIR);
        continue;
      }
      if (!noLocksHere(error)) {
        staging.reset();
        const int ignored = sys().unlinkat(directory.get(), name.c_str(), AT_REMOVEDIR);
        (void)ignored;
        fail("cannot lock " + shown, "flock", shown, error);
      }
    }
    struct stat held {};
    struct stat named {};
    const char* call = "fstat";
    bool known = sys().fstat(staging.get(), &held) == 0;
    if (known) {
      call = "fstatat";
      known = sys().fstatat(directory.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 ||
              errno == ENOENT;
    }
    if (!known) {
      error = errno;
      removeOwnEntry(directory.get(), name, staging, AT_REMOVEDIR);
      fail("cannot write into " + directoryName, call, shown, error);
    }
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      continue;
    }
    // From here on, the output's own; discardStagedOutput closes them.
    output.staging = staging.release();
    output.directory = directory.release();
    break;
  }

  // The writer is given a name with no part of the output's directory in it:
  // the toolkit's MetaImage writer takes a '%' anywhere in the path of the
  // data file as a numbered-file pattern.
  const std::string base = baseOf(outputName);
  if (access("/proc/self/fd", F_OK) == 0) {
    output.writeName = "/proc/self/fd/" + std::to_string(output.staging) + "/" + base;
  } else {
    output.writeName = (fs::path(directoryName) / output.stagingName / base).string();
  }
  return output;
}

void syncStagedFiles(const StagedOutput& output) {
  const std::string last = baseOf(output.outputName);
  for (const auto& name : stagedNames(output)) {
    if (name != last) {
      syncFileAt(output, name);
    }
  }
  syncFileAt(output, last);
}

void commitStagedFiles(StagedOutput& output, const LockPause& pause) {
  const std::string last = baseOf(output.outputName);
  if (isStagingRecord(last)) {
    throw OutputError(output.outputName + ": the name is reserved for the commit's records", "",
                      output.outputName, 0);
  }
  const NameLock lock(output.directory, output.outputName, pause);
  recoverStale(output.directory, output.outputName, lock.held(), output.stagingName);

  std::vector<CommitStep> steps;
  bool lastStaged = false;
  for (const auto& name : stagedNames(output)) {
    if (name == last) {
      lastStaged = true;
    } else {
      steps.push_back({name, false});
    }
  }
  if (!lastStaged) {
    throw OutputError(output.outputName + ": the writer made no such file", "", output.outputName,
                      ENOENT);
  }
  std::sort(steps.begin(), steps.end(),
            [](const CommitStep& a, const CommitStep& b) { return a.name < b.name; });
  steps.push_back({last, false});
  // What the final names hold now; a directory in the way stops the commit
  // before anything is moved.
  for (auto& step : steps) {
    const std::string shown = shownPath(output.outputName, step.name);
    struct stat status {};
    if (sys().fstatat(output.directory, step.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(status.st_mode)) {
        throw OutputError("cannot move the output into place as " + shown +
                              ": a directory has that name",
                          "fstatat", shown, EISDIR);
      }
      step.earlier = true;
    } else if (errno != ENOENT) {
      fail("cannot move the output into place as " + shown, "fstatat", shown, errno);
    }
  }

  writeIntent(output, steps);
  const auto failAndRollBack = [&](const std::string& name, const char* call, int error) {
    const std::string shown = shownPath(output.outputName, name);
    std::string message =
        "cannot move the output into place as " + shown + ": " + std::strerror(error);
    const char* rollbackCall = "";
    int rollbackError = 0;
    if (rollBack(output.directory, output.staging, steps, rollbackCall, rollbackError)) {
      if (sys().unlinkat(output.staging, intentName, 0) != 0 && errno != ENOENT) {
        output.keep = true; // a later run rolls back once more: no harm
      }
    } else {
      output.keep = true;
      message += "; the earlier output could not be put back (" + std::string(rollbackCall) + ": " +
                 std::strerror(rollbackError) + "), it is kept in " +
                 shownPath(output.outputName, output.stagingName) +
                 " and the next run on this name puts it back";
    }
    throw OutputError(message, call, shown, error);
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const char* name = steps[i].name.c_str();
    if (steps[i].earlier &&
        sys().renameat(output.directory, name, output.staging, earlierName(i).c_str()) != 0) {
      failAndRollBack(steps[i].name, "renameat", errno);
    }
    if (sys().renameat(output.staging, name, output.directory, name) != 0) {
      failAndRollBack(steps[i].name, "renameat", errno);
    }
  }
  if (sys().fsync(output.directory) != 0) {
    failAndRollBack(last, "fsync", errno);
  }
  // The commit point: with the intent record gone, the new files stay.
  if (sys().unlinkat(output.staging, intentName, 0) != 0) {
    failAndRollBack(last, "unlinkat", errno);
  }
  if (sys().fsync(output.staging) != 0) {
    failAndRollBack(last, "fsync", errno);
  }
}

void fenceStagedWrites(StagedOutput& output) {
  if (output.staging < 0 || output.writeName.rfind("/proc/self/fd/", 0) != 0) {
    return;
  }
  // The writer reaches the directory through /proc/self/fd/<staging>: that
  // descriptor is made /dev/null's, under which no file can be created.
  // Made directly, as the table has no fcntl or dup3; so are their closes.
  Descriptor kept(fcntl(output.staging, F_DUPFD_CLOEXEC, 0), realOutputSystemCalls());
  const Descriptor null(kept.get() < 0 ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC),
                        realOutputSystemCalls());
  if (null.get() >= 0 && dup3(null.get(), output.staging, O_CLOEXEC) >= 0) {
    output.staging = kept.release();
  }
}

void discardStagedOutput(StagedOutput& output) {
  if (output.directory >= 0 && output.staging >= 0 && !output.keep) {
    // What cannot be removed now is a dead run's once this one ends, and the
    // next run on the name removes it.
    const char* call = "";
    const bool removed =
        removeStagingAt(output.directory, output.stagingName, output.staging, call);
    (void)removed;
  }
  // The output's descriptors end here, the staging directory's first.
  Descriptor(std::exchange(output.staging, -1)).reset();
  Descriptor(std::exchange(output.directory, -1)).reset();
}

std::intmax_t stagedFileSize(const StagedOutput& output, const std::string& name) {
  struct stat status {};
  return sys().fstatat(output.staging, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
             ? status.st_size
             : -1;
}

std::string readStagedFile(const StagedOutput& output, const std::string& name, std::size_t size) {
  const std::string shown = shownPath(output.outputName, name);
  const Descriptor fd(
      sys().openat(output.staging, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (fd.get() < 0) {
    fail("cannot read back " + shown, "openat", shown, errno);
  }
  std::string text(size, '\0');
  const ssize_t got = sys().pread(fd.get(), text.data(), size, 0);
  if (got < 0) {
    fail("cannot read back " + shown, "pread", shown, errno);
  }
  text.resize(static_cast<std::size_t>(got));
  return text;
}

std::string withFinalNames(const StagedOutput& output, std::string text) {
  const std::string staged = fs::path(output.writeName).parent_path().string() + "/";
  const std::string final = directoryOf(output.outputName) + "/";
  for (std::size_t at = text.find(staged); !staged.empty() && at != std::string::npos;
       at = text.find(staged, at + final.size())) {
    text.replace(at, staged.size(), final);
  }
  return text;
}
