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

// A descriptor that nothing was written through loses nothing when its close
// fails; the descriptor is gone either way.
void closeDescriptor(int& fd) {
  if (fd >= 0) {
    const int ignored = sys().close(fd);
    (void)ignored;
    fd = -1;
  }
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

// The entries of an open directory, read through the descriptor itself: the
// clean-up of a run that has no descriptor left must still list them.
// Returns false, with the failing call, if the listing failed.
bool listEntries(int directory, std::vector<std::string>& names, const char*& failedCall) {
  names.clear();
  failedCall = "lseek";
  if (sys().lseek(directory, 0, SEEK_SET) != 0) {
    return false;
  }
  failedCall = "getdents64";
  alignas(8) char buffer[8192];
  for (;;) {
    const ssize_t got = sys().getdents(directory, buffer, sizeof buffer);
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    appendEntryNames(buffer, static_cast<std::size_t>(got), names);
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

// The lock that runs on one output hold while they commit or recover. Its
// file is removed by each holder; a waiter that then wins the lock of a
// removed file tries again on the file now under that name. The file is
// opened read-only and made readable by all, so that another user's run can
// take the lock too.
class NameLock {
public:
  NameLock(int directory, const std::string& outputName)
      : m_Directory(directory), m_Name(outputLockName(outputName)) {
    const std::string shown = shownPath(outputName, m_Name);
    const std::string directoryName = directoryOf(outputName);
    for (;;) {
      int fd = sys().openat(directory, m_Name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                            0644);
      if (fd < 0) {
        const int error = errno;
        bool exists = false;
        if (error != EACCES || !existsAt(directory, m_Name, exists) || !exists) {
          fail("cannot write into " + directoryName, "openat", shown, error);
        }
        // Another user's lock file that we may not read: runs of this tool
        // make theirs readable, so none holds it. It goes; where it may not
        // (a sticky directory), the run goes on without taking turns.
        if (sys().unlinkat(directory, m_Name.c_str(), 0) == 0 || errno == ENOENT) {
          continue;
        }
        if (errno == EACCES) {
          fail("cannot write into " + directoryName, "unlinkat", shown, errno);
        }
        return;
      }
      struct stat held {};
      if (sys().fstat(fd, &held) != 0) {
        const int error = errno;
        closeDescriptor(fd);
        fail("cannot lock " + shown, "fstat", shown, error);
      }
      if (held.st_uid == geteuid() && (held.st_mode & 0777) != 0644 &&
          sys().fchmod(fd, 0644) != 0) {
        const int error = errno;
        closeDescriptor(fd);
        fail("cannot lock " + shown, "fchmod", shown, error);
      }
      int locked;
      while ((locked = sys().flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (locked != 0) {
        const int error = errno;
        closeDescriptor(fd);
        if (!noLocksHere(error)) {
          fail("cannot lock " + shown, "flock", shown, error);
        }
        // Nobody can hold a lock here.
        if (sys().unlinkat(directory, m_Name.c_str(), 0) != 0 && errno != ENOENT) {
          fail("cannot remove " + shown, "unlinkat", shown, errno);
        }
        return;
      }
      struct stat named {};
      if (sys().fstatat(directory, m_Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
        if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
          m_Fd = fd;
          return;
        }
      } else if (errno != ENOENT) {
        const int error = errno;
        closeDescriptor(fd);
        fail("cannot lock " + shown, "fstatat", shown, error);
      }
      closeDescriptor(fd);
    }
  }
  // The file goes before the lock is let go, so that no waiter holds a lock
  // on a file that is about to disappear without knowing it.
  ~NameLock() {
    if (m_Fd >= 0) {
      const int ignored = sys().unlinkat(m_Directory, m_Name.c_str(), 0);
      (void)ignored; // a waiter that finds it still there takes it over
      closeDescriptor(m_Fd);
    }
  }
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;

  bool held() const { return m_Fd >= 0; }

private:
  int m_Directory;
  std::string m_Name;
  int m_Fd = -1;
};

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
    int staging =
        sys().openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (staging < 0) {
      if (errno == ENOENT || errno == EACCES) {
        continue; // gone already, or another user's
      }
      fail("cannot open " + shown, "openat", shown, errno);
    }
    // Another user's staging directory is left to that user's runs: what
    // its record names must not be moved with this run's rights.
    struct stat owner {};
    if (sys().fstat(staging, &owner) != 0) {
      const int error = errno;
      closeDescriptor(staging);
      fail("cannot open " + shown, "fstat", shown, error);
    }
    if (owner.st_uid != geteuid()) {
      closeDescriptor(staging);
      continue;
    }
    if (sys().flock(staging, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      closeDescriptor(staging);
      if (error == EWOULDBLOCK || noLocksHere(error)) {
        continue; // its run is alive, or nobody can tell
      }
      fail("cannot lock " + shown, "flock", shown, error);
    }
    int intent = sys().openat(staging, intentName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    const int intentError = errno;
    std::string text;
    std::vector<CommitStep> steps;
    bool interrupted = false;
    if (intent >= 0) {
      const bool read = readWhole(intent, text);
      const int readError = errno;
      closeDescriptor(intent);
      if (!read) {
        closeDescriptor(staging);
        fail("cannot read " + shown + "/" + intentName, "pread", shown, readError);
      }
      interrupted = parseIntent(text, steps);
    } else if (intentError != ENOENT) {
      closeDescriptor(staging);
      fail("cannot read " + shown + "/" + intentName, "openat", shown, intentError);
    }
    if (interrupted && !locked) {
      closeDescriptor(staging);
      continue;
    }
    const char* call = "";
    int error = 0;
    if (interrupted && !rollBack(directory, staging, steps, call, error)) {
      closeDescriptor(staging);
      fail("cannot put back the earlier output that an interrupted run left in " + shown, call,
           shown, error);
    }
    const bool removed = removeStagingAt(directory, name, staging, call);
    const int removeError = errno;
    closeDescriptor(staging);
    if (!removed) {
      fail("cannot remove " + shown, call, shown, removeError);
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
  int fd = sys().openat(output.staging, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    fail(shown + ": the data did not reach the disk", "openat", shown, errno);
  }
  if (sys().fsync(fd) != 0) {
    const int error = errno;
    closeDescriptor(fd);
    fail(shown + ": the data did not reach the disk", "fsync", shown, error);
  }
  closeDescriptor(fd);
}

void writeIntent(const StagedOutput& output, const std::vector<CommitStep>& steps) {
  const std::string shown = shownPath(output.outputName, output.stagingName) + "/" + intentName;
  const std::string message = "cannot record the commit in " + shown;
  int fd = sys().openat(output.staging, intentName,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail(message, "openat", shown, errno);
  }
  const std::string text = intentText(steps);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = sys().write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      const int error = wrote < 0 ? errno : EIO;
      closeDescriptor(fd);
      fail(message, "write", shown, error);
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (sys().fsync(fd) != 0) {
    const int error = errno;
    closeDescriptor(fd);
    fail(message, "fsync", shown, error);
  }
  if (sys().close(fd) != 0) {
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

OutputSystemCalls& outputSystemCalls() {
  return currentCalls;
}

const OutputSystemCalls& realOutputSystemCalls() {
  return realCalls;
}

std::string outputLockName(const std::string& outputName) {
  return std::string(stagingPrefix) + outputKey(outputName) + ".lock";
}

void recoverOutput(const std::string& outputName) {
  int directory = openDirectory(outputName);
  if (directory < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return;
    }
    fail("cannot write into " + directoryOf(outputName), "openat", directoryOf(outputName), errno);
  }
  try {
    const NameLock lock(directory, outputName);
    recoverStale(directory, outputName, lock.held(), "");
  } catch (...) {
    closeDescriptor(directory);
    throw;
  }
  closeDescriptor(directory);
}

StagedOutput createStagingDirectory(const std::string& outputName) {
  StagedOutput output;
  output.outputName = outputName;
  const std::string directoryName = directoryOf(outputName);
  output.directory = openDirectory(outputName);
  if (output.directory < 0) {
    fail("cannot write into " + directoryName, "openat", directoryName, errno);
  }
  const std::string prefix = std::string(stagingPrefix) + outputKey(outputName) + "-";
  try {
    for (;;) {
      const std::string name = prefix + randomSuffix();
      if (sys().mkdirat(output.directory, name.c_str(), 0700) != 0) {
        if (errno == EEXIST) {
          continue;
        }
        fail("cannot write into " + directoryName, "mkdirat", directoryName, errno);
      }
      output.stagingName = name;
      const std::string shown = shownPath(outputName, name);
      int staging = sys().openat(output.directory, name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
      if (staging < 0) {
        if (errno == ENOENT) {
          continue; // a recovery took it for a dead run's
        }
        const int error = errno;
        const int ignored = sys().unlinkat(output.directory, name.c_str(), AT_REMOVEDIR);
        (void)ignored; // empty; a later run removes it
        fail("cannot write into " + directoryName, "openat", shown, error);
      }
      // Until it is locked, a recovery may take the new directory for a dead
      // run's and remove it; the lock is ours only if the name still holds it.
      if (sys().flock(staging, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
          closeDescriptor(staging);
          continue;
        }
        if (!noLocksHere(error)) {
          closeDescriptor(staging);
          const int ignored = sys().unlinkat(output.directory, name.c_str(), AT_REMOVEDIR);
          (void)ignored;
          fail("cannot lock " + shown, "flock", shown, error);
        }
      }
      struct stat held {};
      struct stat named {};
      const char* call = "fstat";
      bool known = sys().fstat(staging, &held) == 0;
      if (known) {
        call = "fstatat";
        known = sys().fstatat(output.directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 ||
                errno == ENOENT;
      }
      if (!known) {
        const int error = errno;
        closeDescriptor(staging);
        fail("cannot write into " + directoryName, call, shown, error);
      }
      if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        closeDescriptor(staging);
        continue;
      }
      output.staging = staging;
      break;
    }
  } catch (...) {
    closeDescriptor(output.directory);
    throw;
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

void commitStagedFiles(StagedOutput& output) {
  const std::string last = baseOf(output.outputName);
  if (isStagingRecord(last)) {
    throw OutputError(output.outputName + ": the name is reserved for the commit's records", "",
                      output.outputName, 0);
  }
  const NameLock lock(output.directory, output.outputName);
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
  const int kept = fcntl(output.staging, F_DUPFD_CLOEXEC, 0);
  const int null = kept < 0 ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0 && dup3(null, output.staging, O_CLOEXEC) >= 0) {
    output.staging = kept;
  } else if (kept >= 0) {
    close(kept);
  }
  if (null >= 0) {
    close(null);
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
  closeDescriptor(output.staging);
  closeDescriptor(output.directory);
}

std::intmax_t stagedFileSize(const StagedOutput& output, const std::string& name) {
  struct stat status {};
  return sys().fstatat(output.staging, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
             ? status.st_size
             : -1;
}

std::string readStagedFile(const StagedOutput& output, const std::string& name, std::size_t size) {
  const std::string shown = shownPath(output.outputName, name);
  int fd = sys().openat(output.staging, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    fail("cannot read back " + shown, "openat", shown, errno);
  }
  std::string text(size, '\0');
  const ssize_t got = sys().pread(fd, text.data(), size, 0);
  const int error = errno;
  closeDescriptor(fd);
  if (got < 0) {
    fail("cannot read back " + shown, "pread", shown, error);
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
