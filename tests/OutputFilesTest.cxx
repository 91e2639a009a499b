// How the tool delivers its map, on the real executable: names that readers
// read back or a clear refusal, runs racing on one output, a header that
// cannot be moved into place, interruptions and kills (and what the next run
// finds), limits on file sizes and descriptors, lock files of other users,
// and checks made before the input is read.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Fixtures.h"
#include "output/StagedOutput.h"

namespace fs = std::filesystem;

namespace {
const std::string python = "/usr/bin/python3";
const std::string vtkReader = std::string(PELMORA_SOURCE_DIR) + "/tests/readMetaImageWithVtk.py";

bool isOneErrorLine(const std::string& err) {
  return err.rfind("Exception caught : ", 0) == 0 && err.find('\n') == err.size() - 1;
}

// Every entry under `dir`, hidden ones and directories too, sorted.
std::vector<std::string> allEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(entry.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool vtkAvailable() {
  return runProgram(python, {"-c", "import vtkmodules.vtkIOImage"}, ".").status == 0;
}

// The voxel values VTK's MetaImage reader finds, one per line.
std::vector<float> readWithVtk(const std::string& header) {
  const auto run = runProgram(python, {vtkReader, header}, ".");
  EXPECT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  for (int i = 0; i < 4; ++i) {
    std::getline(lines, line);
  }
  std::vector<float> values;
  while (std::getline(lines, line)) {
    values.push_back(std::strtof(line.c_str(), nullptr));
  }
  return values;
}

std::vector<float> voxelsOf(const DistanceImage* image) {
  const auto count = image->GetLargestPossibleRegion().GetNumberOfPixels();
  return {image->GetBufferPointer(), image->GetBufferPointer() + count};
}

struct PrefixCase {
  const char* name;
  std::string prefix;
  std::string refusal; // a part of the error line, or "" if the prefix works
};

std::string repeated(char c, std::size_t count) {
  return std::string(count, c);
}

const PrefixCase prefixCases[] = {
    {"Plain", "out", ""},
    {"InADirectory", "sub/case7", ""},
    {"Space", "with space", ""},
    {"SeveralSpaces", "sub/a b  c", ""},
    {"NonAscii", "caf\xc3\xa9", ""},
    {"PercentInDirectory", "p%d/x", ""},
    {"PercentSInDirectory", "p%s%n/x", ""},
    {"BaseNameOf250Bytes", repeated('a', 250 - 8), ""},
    {"LongestBaseName", repeated('b', 255 - 8), ""},
    {"PercentD", "a%d", "contains '%', which MetaImage readers take as the start of a numbered"},
    {"PercentS", "sub/%s", "contains '%'"},
    {"PercentN", "%n", "contains '%'"},
    {"TrailingPercent", "x%", "contains '%'"},
    {"Newline", "a\nb", "contains a line break, which would end the header's ElementDataFile"},
    {"LeadingSpace", " lead", "starts with white space"},
    {"LeadingTab", "sub/\tlead", "starts with white space"},
    {"LeadingList", "LIST1", "starts with LIST"},
    {"Backslash", "a\\b", "contains a backslash"},
    {"LeadingTilde", "~x", "starts with '~'"},
    {"BaseNameTooLong", repeated('c', 250),
     repeated('c', 250) + "-ddm.mhd: the file name is too long (258 bytes; at most 255"},
};

void PrintTo(const PrefixCase& c, std::ostream* out) {
  *out << c.name;
}

class OutputPrefix : public testing::TestWithParam<PrefixCase> {};

// Either the pair reads back, by the toolkit and by VTK, as the map of a
// plain prefix, or the run is refused before anything is read and leaves no
// file at all.
TEST_P(OutputPrefix, RoundTripsOrIsRefusedWithNothingWritten) {
  const auto& c = GetParam();
  TemporaryDirectory dir;
  for (const char* sub : {"sub", "p%d", "p%s%n"}) {
    fs::create_directory(dir.path() / sub);
  }
  writeMaskFile(dir.file("m.mha"), makeRandomImage(makeSize(9, 7, 5), 3));
  const auto before = allEntries(dir.path());

  const auto run = runTool({"m.mha", c.prefix}, dir.path());
  if (!c.refusal.empty()) {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(isOneErrorLine(run.err)) << run.err;
    EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("disk"), std::string::npos) << run.err;
    EXPECT_EQ(allEntries(dir.path()), before);
    return;
  }
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const fs::path header = dir.path() / (c.prefix + "-ddm.mhd");
  const fs::path data = dir.path() / (c.prefix + "-ddm.raw");
  auto expected = before;
  expected.push_back(fs::relative(header, dir.path()).string());
  expected.push_back(fs::relative(data, dir.path()).string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(allEntries(dir.path()), expected);
  EXPECT_NE(readTextFile(header).find("ElementDataFile = " + data.filename().string() + "\n"),
            std::string::npos);

  ASSERT_EQ(runTool({"m.mha", "reference"}, dir.path()).status, 0);
  const auto reference = readQuietly(dir.file("reference-ddm.mhd"));
  const auto map = readQuietly(header.string());
  EXPECT_TRUE(sameVoxels<DistanceImage>(reference, map));
  if (vtkAvailable()) {
    EXPECT_EQ(readWithVtk(header.string()), voxelsOf(reference));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputPrefix, testing::ValuesIn(prefixCases),
                         [](const testing::TestParamInfo<PrefixCase>& param) {
                           return std::string(param.param.name);
                         });

// Two runs on one output at the same time: whichever commits last leaves
// its header with its own data, and nothing else remains. What races is the
// commits; small masks of two sizes keep each trial short and tell the two
// runs' pairs apart.
TEST(OutputRace, EveryFinalPairIsOneRunsWhole) {
  TemporaryDirectory dir;
  fs::create_directory(dir.path() / "d");
  writeMaskFile(dir.file("a.mha"), makeRandomImage(makeSize(20, 20, 20), 40));
  writeMaskFile(dir.file("b.mha"), makeRandomImage(makeSize(21, 21, 21), 41));
  struct Pair {
    std::string header;
    std::string data;
  };
  std::vector<Pair> references;
  for (const std::string mask : {"a", "b"}) {
    fs::create_directory(dir.path() / mask);
    ASSERT_EQ(runTool({mask + ".mha", mask + "/x"}, dir.path()).status, 0);
    std::string header = readTextFile(dir.file(mask + "/x-ddm.mhd"));
    header.replace(header.find("x-ddm.raw"), 1, "@");
    references.push_back({header, readTextFile(dir.file(mask + "/x-ddm.raw"))});
  }
  // Four outputs raced at once: 120 pairs of runs in all.
  const std::string tool = toolExecutable();
  const char* outputs[] = {"w", "x", "y", "z"};
  std::string script = "export ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=1; pids=''; ";
  for (const char* output : outputs) {
    for (const char* mask : {"a", "b"}) {
      script +=
          "'" + tool + "' " + mask + ".mha d/" + output + " > /dev/null & pids=\"$pids $!\"; ";
    }
  }
  script += "for pid in $pids; do wait $pid; done";
  std::size_t wins[2] = {0, 0};
  for (int trial = 0; trial < 30; ++trial) {
    const auto run = runShell(script, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(allEntries(dir.path() / "d").size(), 8u);
    for (const std::string output : outputs) {
      std::string header = readTextFile(dir.file("d/" + output + "-ddm.mhd"));
      header.replace(header.find(output + "-ddm.raw"), 1, "@");
      const std::string data = readTextFile(dir.file("d/" + output + "-ddm.raw"));
      const auto winner = header == references[0].header ? 0u : 1u;
      ASSERT_EQ(header, references[winner].header) << "trial " << trial;
      ASSERT_TRUE(data == references[winner].data) << "trial " << trial << ": mixed pair";
      ++wins[winner];
    }
  }
  EXPECT_EQ(wins[0] + wins[1], 120u);
}

// The data file is moved into place first; when the header then cannot
// follow, the earlier data file is put back, byte for byte.
TEST(OutputCommit, HeaderNameTakenByADirectoryKeepsTheEarlierDataFile) {
  TemporaryDirectory dir;
  writeMaskFile(dir.file("small.mha"), makeRandomImage(makeSize(6, 6, 6), 1));
  writeMaskFile(dir.file("large.mha"), makeRandomImage(makeSize(10, 10, 10), 2));
  ASSERT_EQ(runTool({"small.mha", "out"}, dir.path()).status, 0);
  const std::string earlier = readTextFile(dir.file("out-ddm.raw"));
  fs::remove(dir.path() / "out-ddm.mhd");
  fs::create_directory(dir.path() / "out-ddm.mhd");

  const auto run = runTool({"large.mha", "out"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(isOneErrorLine(run.err)) << run.err;
  EXPECT_NE(run.err.find("cannot move the output into place as out-ddm.mhd"), std::string::npos)
      << run.err;
  EXPECT_TRUE(readTextFile(dir.file("out-ddm.raw")) == earlier);
  EXPECT_EQ(allEntries(dir.path()),
            (std::vector<std::string>{"large.mha", "out-ddm.mhd", "out-ddm.raw", "small.mha"}));
}

// Starts the tool without waiting for it; its output goes to files in
// `capture`.
pid_t startTool(const std::vector<std::string>& args, const fs::path& workingDirectory,
                const TemporaryDirectory& capture) {
  std::vector<std::string> all = {toolExecutable()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  const std::string out = capture.file("stdout");
  const std::string err = capture.file("stderr");
  const pid_t pid = fork();
  if (pid == 0) {
    const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (outFd < 0 || errFd < 0 || chdir(workingDirectory.c_str()) != 0) {
      _exit(126);
    }
    dup2(outFd, 1);
    dup2(errFd, 2);
    alarm(120);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int waitForExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether a staging directory in `dir` holds voxel data, that is whether the
// run is between writing and committing.
bool writing(const fs::path& dir) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (entry.path().filename().string().rfind(".pelmora-", 0) != 0 || !entry.is_directory()) {
      continue;
    }
    for (const auto& staged : fs::directory_iterator(entry.path(), error)) {
      if (staged.path().extension() == ".raw") {
        return true;
      }
    }
  }
  return false;
}

// Runs the tool on `mask` and sends `signal` while it writes. Returns the
// exit status, or -1 if the run could not be caught writing: it finished
// first, or the signal came once its commit had begun, which the run then
// rightly finishes, with status 0 and its map in place.
int signalWhileWriting(const fs::path& dir, int signal, std::string& err) {
  TemporaryDirectory capture;
  const pid_t pid = startTool({"m.mha", "out"}, dir, capture);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool caught = false;
  while (!caught && std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      return -1;
    }
    caught = writing(dir);
    if (!caught) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Held still while we look again, so that the signal surely arrives
  // before the commit.
  kill(pid, SIGSTOP);
  caught = caught && writing(dir);
  kill(pid, signal);
  kill(pid, SIGCONT);
  const int status = waitForExit(pid);
  err = readTextFile(capture.file("stderr"));
  return caught && status != 0 ? status : -1;
}

class OutputInterruption : public testing::TestWithParam<int> {};

// A map large enough that its write (and forcing it to disk) takes a while;
// a half-space, so that the stages before the write, which the signal is not
// meant to catch, take little time.
MaskImage::Pointer makeLargeMask() {
  return makeHalfSpace(makeSize(160, 160, 160), 80);
}

TEST_P(OutputInterruption, RemovesTheStagingAndExitsWith128PlusTheSignal) {
  const int signal = GetParam();
  TemporaryDirectory dir;
  writeMaskFile(dir.file("m.mha"), makeLargeMask());
  std::string err;
  int status = -1;
  for (int attempt = 0; attempt < 5 && status < 0; ++attempt) {
    status = signalWhileWriting(dir.path(), signal, err);
    if (status < 0) {
      fs::remove(dir.path() / "out-ddm.mhd");
      fs::remove(dir.path() / "out-ddm.raw");
    }
  }
  ASSERT_GE(status, 0) << "never caught the run writing";
  EXPECT_EQ(status, 128 + signal);
  EXPECT_EQ(err, std::string("Exception caught : stopped by ") +
                     (signal == SIGINT    ? "SIGINT"
                      : signal == SIGTERM ? "SIGTERM"
                                          : "SIGHUP") +
                     "\n");
  EXPECT_EQ(allEntries(dir.path()), std::vector<std::string>{"m.mha"});
}

INSTANTIATE_TEST_SUITE_P(Signals, OutputInterruption, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::string(param.param == SIGINT    ? "SIGINT"
                                              : param.param == SIGTERM ? "SIGTERM"
                                                                       : "SIGHUP");
                         });

TEST(OutputInterruption, NextRunRemovesWhatAKilledRunLeft) {
  TemporaryDirectory dir;
  writeMaskFile(dir.file("m.mha"), makeLargeMask());
  std::string err;
  int status = -1;
  for (int attempt = 0; attempt < 5 && status < 0; ++attempt) {
    status = signalWhileWriting(dir.path(), SIGKILL, err);
  }
  ASSERT_EQ(status, 128 + SIGKILL);
  bool left = false;
  for (const auto& name : allEntries(dir.path())) {
    left = left || name.rfind(".pelmora-", 0) == 0;
  }
  ASSERT_TRUE(left) << "the killed run left no staging directory to test with";

  const auto run = runTool({"m.mha", "out"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(allEntries(dir.path()),
            (std::vector<std::string>{"m.mha", "out-ddm.mhd", "out-ddm.raw"}));
}

// The pair under the final names, with its header's own name blanked so
// that pairs of one mask compare equal under any name.
struct Pair {
  std::string header;
  std::string data;
  bool operator==(const Pair& other) const { return header == other.header && data == other.data; }
};

Pair pairOf(const fs::path& dir, const std::string& prefix) {
  Pair pair{readTextFile((dir / (prefix + "-ddm.mhd")).string()),
            readTextFile((dir / (prefix + "-ddm.raw")).string())};
  const std::size_t at = pair.header.find(prefix + "-ddm.raw");
  if (at != std::string::npos) {
    pair.header.replace(at, prefix.size(), "@");
  }
  return pair;
}

// Two masks whose maps tell the runs apart: the earlier pair and the new,
// and how long a whole run on the new mask takes.
struct TwoRuns {
  Pair earlier;
  Pair next;
  std::chrono::microseconds runTime;
};

TwoRuns prepareTwoRuns(const TemporaryDirectory& dir, const MaskImage::Pointer& next) {
  writeMaskFile(dir.file("earlier.mha"), makeRandomImage(makeSize(20, 20, 20), 40));
  writeMaskFile(dir.file("m.mha"), next);
  TwoRuns runs;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runTool({"m.mha", "next"}, dir.path()).status, 0);
  runs.runTime = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  runs.next = pairOf(dir.path(), "next");
  EXPECT_EQ(runTool({"earlier.mha", "out"}, dir.path()).status, 0);
  runs.earlier = pairOf(dir.path(), "out");
  fs::remove(dir.path() / "next-ddm.mhd");
  fs::remove(dir.path() / "next-ddm.raw");
  return runs;
}

std::vector<std::string> leftBesides(const fs::path& dir) {
  std::vector<std::string> left;
  for (const auto& name : allEntries(dir)) {
    if (name.rfind(".pelmora-", 0) == 0) {
      left.push_back(name);
    }
  }
  return left;
}

// Runs the tool on m.mha into `out`, sends `signal` after `delay`, and
// returns its status.
int signalAfter(const fs::path& dir, int signal, std::chrono::microseconds delay,
                std::string& err) {
  TemporaryDirectory capture;
  const pid_t pid = startTool({"m.mha", "out"}, dir, capture);
  std::this_thread::sleep_for(delay);
  kill(pid, signal);
  const int status = waitForExit(pid);
  err = readTextFile(capture.file("stderr"));
  return status;
}

// A run killed at any instant, then a run that fails at once (its input is
// missing): the pair under the final names is one run's, whole, and nothing
// else is left. Instants spread over the whole run; the commit's every step
// is covered by the output layer's own tests.
TEST(OutputInterruption, KilledAnywhereThenARunThatFailsAtOnceLeavesOneRunsPair) {
  TemporaryDirectory dir;
  const TwoRuns runs = prepareTwoRuns(dir, makeRandomImage(makeSize(40, 40, 40), 41));
  std::mt19937 engine(7);
  std::size_t outcomes[2] = {0, 0};
  for (int trial = 0; trial < 16; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    ASSERT_EQ(runTool({"earlier.mha", "out"}, dir.path()).status, 0);
    const auto delay = std::chrono::microseconds(engine() % (runs.runTime.count() + 1));
    std::string err;
    signalAfter(dir.path(), SIGKILL, delay, err);
    const auto failed = runTool({"missing.mha", "out"}, dir.path());
    EXPECT_EQ(failed.status, 1);
    const Pair pair = pairOf(dir.path(), "out");
    ASSERT_TRUE(pair == runs.earlier || pair == runs.next) << "a mixed pair";
    ++outcomes[pair == runs.next ? 1 : 0];
    EXPECT_EQ(leftBesides(dir.path()), std::vector<std::string>());
  }
  EXPECT_GT(outcomes[0], 0u);
}

// A stop at any instant, also while the output is committed: a run that ends
// with 0 has put its map in place; one that dies by the signal has left the
// earlier one, byte for byte, and nothing else.
TEST(OutputInterruption, StatusAfterSIGTERMMatchesWhatIsOnDisk) {
  TemporaryDirectory dir;
  const TwoRuns runs = prepareTwoRuns(dir, makeRandomImage(makeSize(40, 40, 40), 41));
  std::mt19937 engine(11);
  for (int trial = 0; trial < 24; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    ASSERT_EQ(runTool({"earlier.mha", "out"}, dir.path()).status, 0);
    // The second half of the run, where the write is.
    const auto delay =
        runs.runTime / 2 + std::chrono::microseconds(engine() % (runs.runTime.count() / 2 + 1));
    std::string err;
    const int status = signalAfter(dir.path(), SIGTERM, delay, err);
    ASSERT_TRUE(status == 0 || status == 128 + SIGTERM) << status;
    const Pair pair = pairOf(dir.path(), "out");
    if (status == 0) {
      EXPECT_TRUE(pair == runs.next);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(pair == runs.earlier);
      // Nothing, if the signal came before the run had started.
      EXPECT_TRUE(err == "" || err == "Exception caught : stopped by SIGTERM\n") << err;
    }
    EXPECT_EQ(leftBesides(dir.path()), std::vector<std::string>());
  }
}

// Whether process `pid` has `file` open.
bool hasOpen(pid_t pid, const fs::path& file) {
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (fs::read_symlink(fd.path(), error) == file) {
      return true;
    }
  }
  return false;
}

// The size of the largest file in a staging directory of `dir`.
std::uintmax_t largestStagedFile(const fs::path& dir) {
  std::uintmax_t largest = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (entry.path().filename().string().rfind(".pelmora-", 0) == 0 && entry.is_directory()) {
      for (const auto& staged : fs::directory_iterator(entry.path(), error)) {
        largest = std::max(largest, fs::file_size(staged.path(), error));
      }
    }
  }
  return largest;
}

// Waiting for another run's commit is not committing: a stop that comes
// while the run waits for the name's lock ends it at once, by the signal,
// and leaves nothing of it. The test holds the lock, so that the run, its
// files written and synced, waits at the start of its commit.
TEST(OutputInterruption, SIGTERMWhileWaitingForTheLockEndsTheRunAtOnce) {
  TemporaryDirectory dir;
  writeMaskFile(dir.file("m.mha"), makeLargeMask());
  const fs::path lock = dir.path() / outputLockName("out-ddm.mhd");
  const std::uintmax_t voxelBytes = 160 * 160 * 160 * sizeof(float);
  // The run's recovery takes the lock first and removes its file: it is
  // taken here once the run writes, and the commit finds it held, unless the
  // run was quicker (then it is tried again). Returns the exit status, or -1.
  TemporaryDirectory capture;
  const auto attempt = [&] {
    const pid_t pid = startTool({"m.mha", "out"}, dir.path(), capture);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!writing(dir.path()) && waitpid(pid, nullptr, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const int fd = open(lock.c_str(), O_RDONLY | O_CREAT, 0644);
    struct stat held {};
    struct stat named {};
    const bool locked = fd >= 0 && flock(fd, LOCK_EX) == 0 && fstat(fd, &held) == 0 &&
                        stat(lock.c_str(), &named) == 0 && held.st_ino == named.st_ino;
    while (locked && (largestStagedFile(dir.path()) < voxelBytes || !hasOpen(pid, lock)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool caught = locked && hasOpen(pid, lock);
    if (caught) {
      kill(pid, SIGTERM);
    }
    // Held until the run is gone: one that waited on would give up on the
    // lock after a while, with status 1.
    const int status = waitForExit(pid);
    unlink(lock.c_str());
    close(fd);
    if (!caught) {
      fs::remove(dir.path() / "out-ddm.mhd");
      fs::remove(dir.path() / "out-ddm.raw");
    }
    return caught ? status : -1;
  };
  int status = -1;
  for (int tries = 0; tries < 5 && status < 0; ++tries) {
    status = attempt();
  }
  ASSERT_GE(status, 0) << "the run was never caught waiting for the lock";
  EXPECT_EQ(status, 128 + SIGTERM);
  EXPECT_EQ(readTextFile(capture.file("stderr")), "Exception caught : stopped by SIGTERM\n");
  EXPECT_EQ(allEntries(dir.path()), std::vector<std::string>{"m.mha"});
}

// Ctrl-C in a shell loop reaches every process of the foreground group; the
// loop stops at the first run, because that run dies by the signal.
TEST(OutputInterruption, ShellLoopStopsAtTheFirstSIGINT) {
  TemporaryDirectory dir;
  writeMaskFile(dir.file("m.mha"), makeLargeMask());
  TemporaryDirectory capture;
  const std::string script = "for p in s1 s2 s3; do '" + toolExecutable() + "' m.mha $p; done";
  const pid_t shell = fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    setpgid(0, 0);
    const int out = open(capture.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || chdir(dir.path().c_str()) != 0) {
      _exit(126);
    }
    dup2(out, 1);
    dup2(out, 2);
    alarm(120);
    execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(shell, shell);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Well before the first run's commit, which a stop would wait for.
  while (readTextFile(capture.file("out")).find("Eroding pimples") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(-shell, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(shell, &status, 0), shell);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
      << "shell ended with " << status << ": " << readTextFile(capture.file("out"));
  for (const char* later : {"s1-ddm.mhd", "s2-ddm.mhd", "s3-ddm.mhd"}) {
    EXPECT_FALSE(fs::exists(dir.path() / later)) << later;
  }
  EXPECT_EQ(leftBesides(dir.path()), std::vector<std::string>());
}

// Limits the run inherits: a file-size limit is a failure with one line that
// names it, too few descriptors a failure (or a run that still fits); either
// way nothing is left but the map, whole, or nothing at all.
TEST(OutputLimits, FileSizeAndDescriptorLimitsLeaveTheMapOrNothing) {
  TemporaryDirectory dir;
  writeMaskFile(dir.file("m.mha"), makeRandomImage(makeSize(40, 40, 40), 5));
  ASSERT_EQ(runTool({"m.mha", "reference"}, dir.path()).status, 0);
  const Pair reference = pairOf(dir.path(), "reference");
  fs::remove(dir.path() / "reference-ddm.mhd");
  fs::remove(dir.path() / "reference-ddm.raw");
  struct Row {
    std::string limit;
    bool mustFail;
    const char* message;
  };
  std::vector<Row> rows = {{"ulimit -f 10", true, "(the file size limit is 10240 bytes)"}};
  // The sanitizers' runtime opens files of its own to check the instrumented
  // tool, and reports false faults when it cannot.
  const bool instrumented = std::getenv("PELMORA_TOOL") != nullptr;
  for (int files = 8; files <= 16 && !instrumented; ++files) {
    rows.push_back({"ulimit -n " + std::to_string(files), false, ""});
  }
  std::size_t failures = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.limit);
    const auto run = runProgram(
        "/bin/bash", {"-c", row.limit + "; exec '" + toolExecutable() + "' m.mha out"}, dir.path());
    if (run.status == 0) {
      EXPECT_FALSE(row.mustFail);
      EXPECT_TRUE(pairOf(dir.path(), "out") == reference);
      fs::remove(dir.path() / "out-ddm.mhd");
      fs::remove(dir.path() / "out-ddm.raw");
    } else {
      ++failures;
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(isOneErrorLine(run.err)) << run.err;
      EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    }
    EXPECT_EQ(allEntries(dir.path()), std::vector<std::string>{"m.mha"});
  }
  EXPECT_GE(failures, instrumented ? 1u : 2u);
}

// What stands at the lock's name and is no lock of this tool's (the pipe
// used to hang the run in its open for ever): the run refuses with one line
// that names it, before it reads the mask, and leaves it.
TEST(OutputDirectory, EntryAtTheLocksNameIsRefusedWithOneLine) {
  TemporaryDirectory dir;
  writeMaskFile(dir.file("m.mha"), makeRandomImage(makeSize(12, 12, 12), 6));
  const std::string lock = outputLockName("out-ddm.mhd");
  struct Row {
    const char* kind;
    std::function<void(const std::string&)> make;
  };
  const Row rows[] = {
      {"a named pipe", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
      {"a directory", [](const std::string& at) { fs::create_directory(at); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    row.make(dir.file(lock));
    const auto run = runTool({"m.mha", "out"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Exception caught : cannot lock " + lock + ": " + row.kind +
                           " has that name, not a lock file of this tool's\n");
    EXPECT_EQ(allEntries(dir.path()), (std::vector<std::string>{lock, "m.mha"}));
    fs::remove(dir.path() / lock);
  }
}

// A lock file that a run by root left, readable by root only, in a directory
// that an unprivileged user may write: that user's run is not stopped by it,
// whether it may remove the file (it does) or not (a sticky directory).
TEST(OutputDirectory, LockFileThatRootLeftDoesNotStopAnotherUser) {
  if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv, to run the tool as the user nobody";
  }
  TemporaryDirectory dir;
  fs::permissions(dir.path(), fs::perms::all);
  writeMaskFile(dir.file("m.mha"), makeRandomImage(makeSize(12, 12, 12), 6));
  fs::permissions(dir.path() / "m.mha", fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::others_read);
  const std::string lock = outputLockName("out-ddm.mhd");
  for (const bool sticky : {false, true}) {
    SCOPED_TRACE(sticky ? "sticky directory" : "plain directory");
    chmod(dir.path().c_str(), sticky ? 01777 : 0777);
    const int fd = open(dir.file(lock).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    chmod(dir.file(lock).c_str(), 0600);
    const auto run = runProgram(
        "/usr/bin/setpriv",
        {"--reuid=nobody", "--regid=nogroup", "--clear-groups", toolExecutable(), "m.mha", "out"},
        dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readTextFile(dir.file("out-ddm.mhd")).rfind("ObjectType = Image\n", 0), 0u);
    EXPECT_EQ(fs::exists(dir.path() / lock), sticky);
    fs::remove(dir.path() / lock);
    fs::remove(dir.path() / "out-ddm.mhd");
    fs::remove(dir.path() / "out-ddm.raw");
  }
}

// A reader of the progress messages that goes away costs the messages, not
// the map; a closed standard output must not end up inside the map's files.
TEST(OutputConsole, StandardOutputGoingAwayStillWritesTheMap) {
  TemporaryDirectory dir;
  writeMaskFile(dir.file("m.mha"), makeRandomImage(makeSize(20, 20, 20), 4));
  ASSERT_EQ(runTool({"m.mha", "reference"}, dir.path()).status, 0);
  const auto reference = readQuietly(dir.file("reference-ddm.mhd"));
  const std::string tool = toolExecutable();
  struct Case {
    const char* name;
    std::string script;
  };
  const Case cases[] = {
      {"pipe", "'" + tool + "' m.mha pipe | head -c 20 > /dev/null; exit ${PIPESTATUS[0]}"},
      {"closed", "exec '" + tool + "' m.mha closed >&-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = runProgram("/bin/bash", {"-c", c.script}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string header = dir.file(std::string(c.name) + "-ddm.mhd");
    EXPECT_EQ(readTextFile(header).rfind("ObjectType = Image\n", 0), 0u);
    EXPECT_TRUE(sameVoxels<DistanceImage>(reference, readQuietly(header)));
  }
}

struct OwnInputCase {
  const char* name;
  // Makes the input in the directory; returns the input and the prefix.
  std::function<std::pair<std::string, std::string>(const TemporaryDirectory&)> make;
  const char* message;
};

const OwnInputCase ownInputCases[] = {
    {"InputIsTheHeader",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("x-ddm.mhd"), makeRandomImage(makeSize(5, 5, 5), 1));
       return std::make_pair("x-ddm.mhd", "x");
     },
     "x-ddm.mhd is the input file"},
    {"InputIsTheHeaderByAnotherPath",
     [](const TemporaryDirectory& dir) {
       fs::create_directory(dir.path() / "out");
       writeMaskFile(dir.file("out/x-ddm.mhd"), makeRandomImage(makeSize(5, 5, 5), 1));
       return std::make_pair("out/x-ddm.mhd", "out/../out/x");
     },
     "is the input file"},
    {"InputDataFileIsTheDataFile",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.mhd"), makeRandomImage(makeSize(5, 5, 5), 2));
       fs::rename(dir.path() / "m.raw", dir.path() / "x-ddm.raw");
       std::string header = readTextFile(dir.file("m.mhd"));
       header.replace(header.find("m.raw"), 5, "x-ddm.raw");
       writeTextFile(dir.file("m.mhd"), header);
       return std::make_pair("m.mhd", "x");
     },
     "x-ddm.raw holds the voxel data of the input m.mhd"},
    {"InputIsTheDataFileOfALocalHeader",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("x-ddm.mha"), makeRandomImage(makeSize(5, 5, 5), 3));
       fs::rename(dir.path() / "x-ddm.mha", dir.path() / "x-ddm.raw");
       return std::make_pair("x-ddm.raw", "x");
     },
     "x-ddm.raw is the input file"},
};

void PrintTo(const OwnInputCase& c, std::ostream* out) {
  *out << c.name;
}

class OwnInput : public testing::TestWithParam<OwnInputCase> {};

TEST_P(OwnInput, IsRefusedBeforeReadingAndLeftUnchanged) {
  TemporaryDirectory dir;
  const auto [input, prefix] = GetParam().make(dir);
  std::map<std::string, std::string> before;
  for (const auto& name : allEntries(dir.path())) {
    if (fs::is_regular_file(dir.path() / name)) {
      before[name] = readTextFile(dir.file(name));
    }
  }
  const auto run = runTool({input, prefix}, dir.path());
  EXPECT_EQ(run.status, 1);
  // Found in the input's description, once its header is read.
  EXPECT_EQ(run.out, "Reading <" + input + "> ... ");
  EXPECT_TRUE(isOneErrorLine(run.err)) << run.err;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
  std::map<std::string, std::string> after;
  for (const auto& name : allEntries(dir.path())) {
    if (fs::is_regular_file(dir.path() / name)) {
      after[name] = readTextFile(dir.file(name));
    }
  }
  EXPECT_TRUE(after == before);
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnInput, testing::ValuesIn(ownInputCases),
                         [](const testing::TestParamInfo<OwnInputCase>& param) {
                           return std::string(param.param.name);
                         });

// Root writes into directories without write permission; a read-only file
// system stops everyone.
TEST(OutputDirectory, ReadOnlyDirectoryFailsBeforeReading) {
  TemporaryDirectory dir;
  const fs::path disk = dir.path() / "ro";
  fs::create_directory(disk);
  if (mount("pelmora-test", disk.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a read-only tmpfs here (" << std::strerror(errno)
                 << "); this case needs root";
  }
  writeMaskFile(dir.file("m.mha"), makeRandomImage(makeSize(5, 5, 5), 1));
  const auto run = runTool({"m.mha", "ro/out"}, dir.path());
  umount(disk.c_str());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(isOneErrorLine(run.err)) << run.err;
  EXPECT_NE(run.err.find("cannot write into ro: Read-only file system"), std::string::npos)
      << run.err;
}
} // namespace
