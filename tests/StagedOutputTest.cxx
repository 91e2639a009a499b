// The output layer on its own: every system call of a write (recovery,
// staging, commit, rollback, clean-up) made to fail in turn, or the process
// killed before it; then the final names must hold the earlier files byte for
// byte or the new ones whole, and once the next run has recovered, nothing
// else.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/StagedOutput.h"

namespace fs = std::filesystem;

namespace {
using Files = std::map<std::string, std::string>; // relative name -> contents

class Directory {
public:
  Directory() {
    std::string pattern = (fs::temp_directory_path() / "pelmora-output-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary directory");
    }
    m_Path = pattern;
  }
  ~Directory() {
    std::error_code ignored;
    fs::remove_all(m_Path, ignored);
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  const fs::path& path() const { return m_Path; }

private:
  fs::path m_Path;
};

void writeFile(const fs::path& name, const std::string& contents) {
  std::ofstream out(name, std::ios::binary);
  out << contents;
}

// Everything under `dir`, hidden entries and directories too.
Files contentsOf(const fs::path& dir) {
  Files files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (entry.is_directory()) {
      files[name + "/"] = "";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      files[name] = text.str();
    }
  }
  return files;
}

std::string describe(const Files& files) {
  std::string text;
  for (const auto& [name, contents] : files) {
    text += name + " (" + std::to_string(contents.size()) + " bytes)\n";
  }
  return text;
}

// A header that names its data file, as a MetaImage pair.
const Files earlierPair = {{"a.dat", std::string(3000, 'e')}, {"a.hdr", "earlier header"}};
const Files newPair = {{"a.dat", std::string(5000, 'n')}, {"a.hdr", "new header"}};

// What one run does: recover, stage, write, sync, commit, clean up.
void writeOutput(const fs::path& dir) {
  const std::string name = (dir / "a.hdr").string();
  recoverOutput(name);
  StagedOutput output = createStagingDirectory(name);
  try {
    for (const auto& [file, contents] : newPair) {
      writeFile(dir / output.stagingName / file, contents);
    }
    syncStagedFiles(output);
    commitStagedFiles(output);
  } catch (...) {
    discardStagedOutput(output);
    throw;
  }
  discardStagedOutput(output);
}

// The seam: every call through the table is counted; the one numbered
// `failAt` fails with EIO (and, if `persistent`, every later call of the
// same kind), or kills the process first if `crash`.
struct Injection {
  int failAt = 0;
  bool crash = false;
  bool persistent = false;
  int count = 0;
  std::string failedCall;
  std::vector<std::pair<std::string, std::string>> seen; // call, path
};
Injection injection;

bool injected(const char* call, const char* path = "") {
  ++injection.count;
  injection.seen.emplace_back(call, path);
  const bool again = injection.persistent && injection.failedCall == call;
  if (injection.count != injection.failAt && !again) {
    return false;
  }
  if (injection.crash) {
    kill(getpid(), SIGKILL);
  }
  if (injection.failedCall.empty()) {
    injection.failedCall = call;
  }
  errno = EIO;
  return true;
}

const OutputSystemCalls& real() {
  return realOutputSystemCalls();
}

OutputSystemCalls countingCalls() {
  OutputSystemCalls calls{};
  calls.openat = [](int d, const char* p, int f, mode_t m) {
    return injected("openat", p) ? -1 : real().openat(d, p, f, m);
  };
  // A close that fails has let go of the descriptor all the same (close(2)).
  calls.close = [](int fd) {
    const bool failed = injected("close");
    const int closed = real().close(fd);
    if (failed) {
      errno = EIO;
    }
    return failed ? -1 : closed;
  };
  calls.mkdirat = [](int d, const char* p, mode_t m) {
    return injected("mkdirat", p) ? -1 : real().mkdirat(d, p, m);
  };
  calls.renameat = [](int fd, const char* f, int td, const char* t) {
    return injected("renameat", f) ? -1 : real().renameat(fd, f, td, t);
  };
  calls.unlinkat = [](int d, const char* p, int f) {
    return injected("unlinkat", p) ? -1 : real().unlinkat(d, p, f);
  };
  calls.fsync = [](int fd) { return injected("fsync") ? -1 : real().fsync(fd); };
  calls.flock = [](int fd, int op) { return injected("flock") ? -1 : real().flock(fd, op); };
  calls.fchmod = [](int fd, mode_t m) { return injected("fchmod") ? -1 : real().fchmod(fd, m); };
  calls.fstat = [](int fd, struct stat* s) { return injected("fstat") ? -1 : real().fstat(fd, s); };
  calls.fstatat = [](int d, const char* p, struct stat* s, int f) {
    return injected("fstatat", p) ? -1 : real().fstatat(d, p, s, f);
  };
  calls.write = [](int fd, const void* b, std::size_t n) {
    return injected("write") ? ssize_t(-1) : real().write(fd, b, n);
  };
  calls.pread = [](int fd, void* b, std::size_t n, off_t o) {
    return injected("pread") ? ssize_t(-1) : real().pread(fd, b, n, o);
  };
  calls.lseek = [](int fd, off_t o, int w) {
    return injected("lseek") ? off_t(-1) : real().lseek(fd, o, w);
  };
  calls.getdents = [](int fd, void* b, std::size_t n) {
    return injected("getdents64") ? ssize_t(-1) : real().getdents(fd, b, n);
  };
  calls.nanosleep = real().nanosleep; // a run that nothing disturbs never pauses
  return calls;
}

class OutputFaults : public testing::TestWithParam<bool> {
protected:
  void SetUp() override { injection = Injection(); }
  void TearDown() override { outputSystemCalls() = real(); }

  // The directory as the run finds it: the earlier pair, or nothing.
  Files before() const { return GetParam() ? earlierPair : Files(); }
  void prepare(const Directory& dir) const {
    for (const auto& [name, contents] : before()) {
      writeFile(dir.path() / name, contents);
    }
  }

  // Injects `setup` and runs one write; returns whether it failed.
  bool failingRun(const Directory& dir, const Injection& setup, std::string& message) {
    injection = setup;
    outputSystemCalls() = countingCalls();
    bool failed = false;
    try {
      writeOutput(dir.path());
    } catch (const OutputError& e) {
      failed = true;
      message = e.what();
      EXPECT_EQ(e.error, EIO) << e.what();
      EXPECT_EQ(e.call, injection.failedCall) << e.what();
    }
    outputSystemCalls() = real();
    return failed;
  }

  // The calls of a run that nothing disturbs.
  std::vector<std::pair<std::string, std::string>> callsOfAWholeRun() {
    const Directory dir;
    prepare(dir);
    std::string message;
    EXPECT_FALSE(failingRun(dir, Injection(), message)) << message;
    EXPECT_EQ(contentsOf(dir.path()), newPair);
    return injection.seen;
  }
};

// How many descriptors the process has open.
std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// The final names as a run left them, and what it left besides, which the
// next run must clear.
Files finalNames(const fs::path& dir) {
  Files files;
  for (const auto& [name, contents] : contentsOf(dir)) {
    if (name == "a.dat" || name == "a.hdr") {
      files[name] = contents;
    }
  }
  return files;
}

// A run in a child process, killed before its call number `k`.
void killedRun(const Directory& dir, int k) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    injection = Injection();
    injection.failAt = k;
    injection.crash = true;
    outputSystemCalls() = countingCalls();
    try {
      writeOutput(dir.path());
    } catch (...) {
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_P(OutputFaults, EachFailingCallLeavesTheEarlierFilesOrTheNewOnes) {
  const auto calls = callsOfAWholeRun();
  ASSERT_GT(calls.size(), 20u);
  for (int k = 1; k <= static_cast<int>(calls.size()); ++k) {
    SCOPED_TRACE("call " + std::to_string(k) + ": " + calls[k - 1].first + " " +
                 calls[k - 1].second);
    const Directory dir;
    prepare(dir);
    Injection setup;
    setup.failAt = k;
    std::string message;
    const std::size_t descriptors = openDescriptors();
    const bool failed = failingRun(dir, setup, message);
    // A run that reports a failure delivered nothing; one that does not
    // delivered the new pair. Either way it has closed what it opened.
    EXPECT_EQ(finalNames(dir.path()), failed ? before() : newPair) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos);
    EXPECT_EQ(openDescriptors(), descriptors) << message;
    recoverOutput((dir.path() / "a.hdr").string());
    EXPECT_EQ(contentsOf(dir.path()), failed ? before() : newPair)
        << describe(contentsOf(dir.path()));
  }
}

// A move that fails, and every move after it (so that the rollback fails
// too): the earlier files are kept in the staging directory, and the next run
// puts them back.
TEST_P(OutputFaults, FailedRollbackKeepsTheEarlierFilesForTheNextRun) {
  const auto calls = callsOfAWholeRun();
  int moves = 0;
  for (int k = 1; k <= static_cast<int>(calls.size()); ++k) {
    if (calls[k - 1].first != "renameat") {
      continue;
    }
    ++moves;
    SCOPED_TRACE("move " + std::to_string(moves) + ": " + calls[k - 1].second);
    const Directory dir;
    prepare(dir);
    Injection setup;
    setup.failAt = k;
    setup.persistent = true;
    std::string message;
    ASSERT_TRUE(failingRun(dir, setup, message));
    // Nothing earlier is lost: each earlier file is under its name or kept.
    const Files left = contentsOf(dir.path());
    for (const auto& [name, contents] : before()) {
      bool found = false;
      for (const auto& [leftName, leftContents] : left) {
        found = found || leftContents == contents;
      }
      EXPECT_TRUE(found) << name << " lost; left:\n" << describe(left);
    }
    recoverOutput((dir.path() / "a.hdr").string());
    EXPECT_EQ(contentsOf(dir.path()), before()) << describe(contentsOf(dir.path()));
  }
  EXPECT_GE(moves, GetParam() ? 4 : 2);
}

// Whatever call fails, a failed run leaves no lock file of the name: one it
// made goes with it. (A removal of the lock file that fails is the one call
// that leaves it, for the next run to take over.)
TEST_P(OutputFaults, EachFailingCallLeavesNoLockFile) {
  const auto calls = callsOfAWholeRun();
  const std::string lock = outputLockName("a.hdr");
  for (int k = 1; k <= static_cast<int>(calls.size()); ++k) {
    if (calls[k - 1] == std::make_pair(std::string("unlinkat"), lock)) {
      continue;
    }
    SCOPED_TRACE("call " + std::to_string(k) + ": " + calls[k - 1].first + " " +
                 calls[k - 1].second);
    const Directory dir;
    prepare(dir);
    Injection setup;
    setup.failAt = k;
    std::string message;
    failingRun(dir, setup, message);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / lock))) << message;
  }
}

// The process killed before each call of a run in turn; then a run that goes
// no further than its recovery (as one that fails at once): the pair is the
// earlier one if the kill came before the commit point, else the new one.
TEST_P(OutputFaults, KillBeforeAnyCallThenTheNextRunFindsOneRunsPair) {
  const auto calls = callsOfAWholeRun();
  int commitPoint = 0;
  for (int k = 1; k <= static_cast<int>(calls.size()); ++k) {
    if (calls[k - 1] == std::make_pair(std::string("unlinkat"), std::string(".pelmora-intent"))) {
      commitPoint = k;
    }
  }
  ASSERT_GT(commitPoint, 0);
  for (int k = 1; k <= static_cast<int>(calls.size()); ++k) {
    SCOPED_TRACE("killed before call " + std::to_string(k) + ": " + calls[k - 1].first + " " +
                 calls[k - 1].second);
    const Directory dir;
    prepare(dir);
    killedRun(dir, k);
    recoverOutput((dir.path() / "a.hdr").string());
    EXPECT_EQ(contentsOf(dir.path()), k <= commitPoint ? before() : newPair)
        << describe(contentsOf(dir.path()));
  }
}

// A commit killed half way (the data file in place, the header not), then a
// recovery that fails at each of its calls in turn: whatever it managed, the
// recovery after it restores the earlier pair.
TEST_P(OutputFaults, EachFailingCallOfARecoveryIsRecoveredByTheNext) {
  const auto calls = callsOfAWholeRun();
  int halfWay = 0;
  for (int k = 1; k <= static_cast<int>(calls.size()) && halfWay == 0; ++k) {
    if (calls[k - 1] == std::make_pair(std::string("renameat"), std::string("a.hdr"))) {
      halfWay = k;
    }
  }
  ASSERT_GT(halfWay, 0);
  for (int k = 1;; ++k) {
    SCOPED_TRACE("recovery call " + std::to_string(k));
    const Directory dir;
    prepare(dir);
    killedRun(dir, halfWay);
    ASSERT_EQ(finalNames(dir.path()).at("a.dat"), newPair.at("a.dat"));

    injection = Injection();
    injection.failAt = k;
    outputSystemCalls() = countingCalls();
    const std::size_t descriptors = openDescriptors();
    bool failed = false;
    try {
      recoverOutput((dir.path() / "a.hdr").string());
    } catch (const OutputError& e) {
      failed = true;
      EXPECT_EQ(e.error, EIO) << e.what();
    }
    outputSystemCalls() = real();
    EXPECT_EQ(openDescriptors(), descriptors);
    recoverOutput((dir.path() / "a.hdr").string());
    EXPECT_EQ(contentsOf(dir.path()), before()) << describe(contentsOf(dir.path()));
    if (!failed && injection.count < k) {
      break; // every call of the recovery has failed once
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Earlier, OutputFaults, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "OverAnEarlierPair" : "FirstWrite");
                         });

// A staging directory whose run is alive stays; once the run is gone, the
// next recovery removes it.
TEST(OutputRecovery, LeavesALiveRunsStagingAndRemovesADeadOnes) {
  const Directory dir;
  const std::string name = (dir.path() / "a.hdr").string();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    StagedOutput output = createStagingDirectory(name);
    writeFile(dir.path() / output.stagingName / "a.dat", "staged");
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) {
      _exit(1);
    }
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  recoverOutput(name);
  EXPECT_EQ(contentsOf(dir.path()).size(), 2u) << describe(contentsOf(dir.path()));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  recoverOutput(name);
  EXPECT_EQ(contentsOf(dir.path()), Files());
  close(ready[0]);
  close(ready[1]);
}

// A stop's clean-up runs beside a writer still at work: once the staging
// directory is fenced, the writer can create nothing more through its write
// name, and the clean-up still removes the directory whole.
TEST(OutputStop, FencedStagingTakesNoNewFileAndIsRemovedWhole) {
  const Directory dir;
  StagedOutput output = createStagingDirectory((dir.path() / "a.hdr").string());
  const fs::path writeDirectory = fs::path(output.writeName).parent_path();
  writeFile(writeDirectory / "a.dat", "written before the stop");
  fenceStagedWrites(output);
  EXPECT_FALSE(std::ofstream(writeDirectory / "a.hdr").is_open());
  discardStagedOutput(output);
  EXPECT_EQ(contentsOf(dir.path()), Files());
}

// A failure names the call, the path and errno; a directory in the way of a
// final name stops the commit before anything moves.
TEST(OutputCommit, DirectoryInTheWayIsRefusedBeforeAnythingMoves) {
  const Directory dir;
  writeFile(dir.path() / "a.dat", earlierPair.at("a.dat"));
  fs::create_directory(dir.path() / "a.hdr");
  try {
    writeOutput(dir.path());
    FAIL() << "the commit went through";
  } catch (const OutputError& e) {
    EXPECT_EQ(e.call, "fstatat");
    EXPECT_EQ(e.error, EISDIR);
    EXPECT_EQ(e.path, (dir.path() / "a.hdr").string());
    EXPECT_NE(std::string(e.what()).find("a directory has that name"), std::string::npos);
  }
  EXPECT_EQ(contentsOf(dir.path()), (Files{{"a.dat", earlierPair.at("a.dat")}, {"a.hdr/", ""}}));
}

TEST(OutputCommit, MissingDirectoryIsNamedWithItsErrno) {
  const Directory dir;
  const std::string name = (dir.path() / "none" / "a.hdr").string();
  EXPECT_NO_THROW(recoverOutput(name));
  try {
    createStagingDirectory(name);
    FAIL() << "staged into a missing directory";
  } catch (const OutputError& e) {
    EXPECT_EQ(e.error, ENOENT);
    EXPECT_EQ(std::string(e.what()), "cannot write into " + (dir.path() / "none").string() +
                                         ": No such file or directory");
  }
}
// What a run must leave as it found it: an entry's kind and mode, owner,
// links, and a file's content (not a pipe's: nothing reads one here).
struct EntryState {
  mode_t mode = 0;
  uid_t owner = 0;
  nlink_t links = 0;
  std::string content;
  bool operator==(const EntryState& other) const {
    return mode == other.mode && owner == other.owner && links == other.links &&
           content == other.content;
  }
};

void PrintTo(const EntryState& state, std::ostream* out) {
  *out << "mode " << std::oct << state.mode << std::dec << ", owner " << state.owner << ", "
       << state.links << " links, " << state.content.size() << " bytes";
}

EntryState stateOf(const fs::path& entry) {
  struct stat status {};
  if (lstat(entry.c_str(), &status) != 0) {
    return {};
  }
  EntryState state{status.st_mode, status.st_uid, status.st_nlink, ""};
  if (S_ISREG(status.st_mode)) {
    std::ifstream in(entry, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    state.content = text.str();
  }
  return state;
}

// The names in `dir`, without reading any entry.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

constexpr uid_t nobody = 65534;

// Entries that another user may put at a name that runs predict: the name's
// lock, or a staging directory's. `secret` is a file of the run's own user,
// readable by it alone.
struct Squatter {
  const char* what;
  void (*make)(const fs::path& at, const fs::path& secret);
  const char* kind; // as a refusal names it
};

const Squatter squatters[] = {
    {"a hard link to a private file",
     [](const fs::path& at, const fs::path& secret) { fs::create_hard_link(secret, at); },
     "a file of 2 links"},
    {"a named pipe", [](const fs::path& at, const fs::path&) { mkfifo(at.c_str(), 0666); },
     "a named pipe"},
    // Another user's: a directory of the run's own user at a staging name is
    // a dead run's staging directory.
    {"a directory",
     [](const fs::path& at, const fs::path&) {
       fs::create_directory(at);
       if (geteuid() == 0 && chown(at.c_str(), nobody, nobody) != 0) {
         ADD_FAILURE() << "cannot give " << at << " to nobody";
       }
     },
     "a directory"},
    {"a symbolic link to a private file",
     [](const fs::path& at, const fs::path& secret) { fs::create_symlink(secret, at); },
     "a symbolic link"},
};

std::string stagingNameOf(const std::string& outputName, const std::string& suffix) {
  std::string name = outputLockName(outputName);
  return name.replace(name.size() - 5, 5, "-" + suffix);
}

// The seam's pauses: none is slept, each is added up.
std::chrono::nanoseconds paused{0};
OutputSystemCalls pausingCalls() {
  OutputSystemCalls calls = real();
  calls.nanosleep = [](const struct timespec* request, struct timespec*) {
    paused += std::chrono::seconds(request->tv_sec) + std::chrono::nanoseconds(request->tv_nsec);
    return 0;
  };
  return calls;
}

// A file that only its owner may read, for a squatter to point at.
fs::path privateFileIn(const Directory& home) {
  const fs::path secret = home.path() / "secret";
  writeFile(secret, "private");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  return secret;
}

class PredictableNames : public testing::Test {
protected:
  void SetUp() override {
    paused = std::chrono::nanoseconds(0);
    outputSystemCalls() = pausingCalls();
  }
  void TearDown() override { outputSystemCalls() = real(); }
};

// At the lock's name, each is not a lock of this tool's: the run refuses
// with one line that names it, before anything is staged, and leaves it as it
// was (a chmod would make the private file readable by all; an open of the
// pipe would wait for ever).
TEST_F(PredictableNames, EntryAtTheLocksNameIsRefusedAndLeftAsItWas) {
  const std::string lock = outputLockName("a.hdr");
  for (const auto& squatter : squatters) {
    SCOPED_TRACE(squatter.what);
    const Directory dir;
    const Directory home;
    const fs::path secret = privateFileIn(home);
    squatter.make(dir.path() / lock, secret);
    const EntryState entry = stateOf(dir.path() / lock);
    const EntryState secretBefore = stateOf(secret);
    try {
      writeOutput(dir.path());
      ADD_FAILURE() << "the run went through";
    } catch (const OutputError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot lock " + (dir.path() / lock).string() + ": " +
                                           squatter.kind +
                                           " has that name, not a lock file of this tool's");
    }
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{lock});
    EXPECT_EQ(stateOf(dir.path() / lock), entry);
    EXPECT_EQ(stateOf(secret), secretBefore);
  }
}

// At a staging name, each is someone else's, and the run commits beside it.
TEST_F(PredictableNames, EntryAtAStagingNameIsLeftAndTheRunCommits) {
  const std::string squatted = stagingNameOf("a.hdr", "squat0");
  for (const auto& squatter : squatters) {
    SCOPED_TRACE(squatter.what);
    if (geteuid() != 0 && std::string(squatter.what) == "a directory") {
      continue; // only root can make a directory that is another user's
    }
    const Directory dir;
    const Directory home;
    const fs::path secret = privateFileIn(home);
    squatter.make(dir.path() / squatted, secret);
    const EntryState entry = stateOf(dir.path() / squatted);
    const EntryState secretBefore = stateOf(secret);
    EXPECT_NO_THROW(writeOutput(dir.path()));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{squatted, "a.dat", "a.hdr"}));
    EXPECT_EQ(stateOf(dir.path() / "a.hdr").content, newPair.at("a.hdr"));
    EXPECT_EQ(stateOf(dir.path() / squatted), entry);
    EXPECT_EQ(stateOf(secret), secretBefore);
  }
}

// A lock that another run holds for ever: the run tries for `nameLockWait`
// (the seam's pauses add up to it) and gives up with one line, the lock file
// left to its holder.
TEST_F(PredictableNames, LockHeldForEverEndsTheRunWithinTheBound) {
  const Directory dir;
  const fs::path lock = dir.path() / outputLockName("a.hdr");
  const int held = open(lock.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const EntryState entry = stateOf(lock);
  try {
    writeOutput(dir.path());
    ADD_FAILURE() << "the run went through";
  } catch (const OutputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot lock " + lock.string() + ": another run has held it for over 5 seconds");
    EXPECT_EQ(e.call, "flock");
  }
  EXPECT_EQ(paused, nameLockWait);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{lock.filename().string()});
  EXPECT_EQ(stateOf(lock), entry);
  close(held);
}

// A lock file that its holder removes as this run looks at it: stat then
// finds the file's last link gone (st_nlink 0), which is a lock let go, not a
// stranger's file; the run takes a lock file of its own and commits.
TEST_F(PredictableNames, LockFileRemovedWhileLookedAtIsTakenAfresh) {
  static int looks = 0;
  looks = 0;
  OutputSystemCalls calls = pausingCalls();
  calls.fstatat = [](int directory, const char* path, struct stat* status, int flags) {
    const int found = real().fstatat(directory, path, status, flags);
    if (found == 0 && std::string(path) == outputLockName("a.hdr") && looks++ == 0) {
      unlinkat(directory, path, 0);
      status->st_nlink = 0;
    }
    return found;
  };
  outputSystemCalls() = calls;
  const Directory dir;
  const int other = open((dir.path() / outputLockName("a.hdr")).c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(other, 0);
  EXPECT_NO_THROW(writeOutput(dir.path()));
  close(other);
  EXPECT_GE(looks, 2); // and looked again
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"a.dat", "a.hdr"}));
}

// The lock file a run makes is readable by every user's runs, whatever the
// umask; seen while the run holds it.
TEST_F(PredictableNames, LockFileThatARunMakesIsReadableByAll) {
  static std::vector<mode_t> modes;
  modes.clear();
  OutputSystemCalls calls = pausingCalls();
  calls.flock = [](int fd, int operation) {
    const int locked = real().flock(fd, operation);
    struct stat status {};
    if (locked == 0 && (operation & LOCK_EX) != 0 && fstat(fd, &status) == 0 &&
        S_ISREG(status.st_mode)) {
      modes.push_back(status.st_mode & 07777);
    }
    return locked;
  };
  outputSystemCalls() = calls;
  const Directory dir;
  const mode_t umaskBefore = umask(077);
  EXPECT_NO_THROW(writeOutput(dir.path()));
  umask(umaskBefore);
  EXPECT_EQ(modes, (std::vector<mode_t>{0644, 0644})); // the recovery's lock, the commit's
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"a.dat", "a.hdr"}));
}

// A file system whose every LOCK_NB fails: each wait is bounded, and no
// turn leaves a staging directory behind.
TEST_F(PredictableNames, LocksThatNeverSucceedEndWithinTheBoundAndLeaveNoStaging) {
  static int made = 0;
  made = 0;
  OutputSystemCalls calls = pausingCalls();
  calls.flock = [](int fd, int operation) {
    if ((operation & LOCK_NB) != 0) {
      errno = EWOULDBLOCK;
      return -1;
    }
    return real().flock(fd, operation);
  };
  // Enough for any bound; a loop without one ends here instead of filling the disk.
  calls.mkdirat = [](int directory, const char* path, mode_t mode) {
    if (++made > 10000) {
      errno = EMLINK;
      return -1;
    }
    return real().mkdirat(directory, path, mode);
  };
  outputSystemCalls() = calls;
  const Directory dir;
  const std::string name = (dir.path() / "a.hdr").string();
  EXPECT_THROW(recoverOutput(name), OutputError);
  EXPECT_EQ(paused, nameLockWait);
  try {
    createStagingDirectory(name);
    ADD_FAILURE() << "a staging directory without its lock";
  } catch (const OutputError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot write into " + dir.path().string() +
                                              ": no staging directory could be made",
                                          0),
              0u)
        << e.what();
  }
  EXPECT_LE(made, 100);
  for (const auto& left : namesIn(dir.path())) {
    EXPECT_EQ(left, outputLockName("a.hdr")); // made, never locked: the next run takes it over
  }
}
} // namespace
