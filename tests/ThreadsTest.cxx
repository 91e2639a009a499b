// Runs whose threads cannot all be created: the tool works on those it could
// create, down to the calling thread alone, and writes the map a run with
// every thread writes; or it fails with one line and leaves nothing behind.
// Never a crash. Thread creation fails in two ways here: a preloaded library
// (tests/FailingThreads.c) that makes pthread_create fail after a number of
// threads, and a real pids cgroup where the machine lets the tests make one.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Fixtures.h"

namespace fs = std::filesystem;

namespace {
// Far more threads than any row below lets the run create, on any machine.
const std::string WantedThreads = "ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=8";

// What a run printed and wrote.
struct Outcome {
  ToolRun run;
  std::string header;
  std::string data;
  std::vector<std::string> files;
};

// A noisy mask, so that every stage has work to share: the clean-up flips
// voxels, the closing fills slits, the map has distances of every kind.
MaskImage::Pointer noisyMask() {
  return makeRandomImage(makeSize(70, 23, 31), 11, {0, 1}, 0.55);
}

Outcome runOn(MaskImage::Pointer mask, const std::vector<std::string>& environment) {
  TemporaryDirectory dir;
  writeMaskFile(dir.file("in.mha"), mask);
  Outcome outcome;
  outcome.run = runTool({"in.mha", "out"}, dir.path(), environment);
  outcome.header = readTextFile(dir.file("out-ddm.mhd"));
  outcome.data = readTextFile(dir.file("out-ddm.raw"));
  outcome.files = listFiles(dir.path());
  return outcome;
}

// The environment of a run whose thread creation fails after `threads`
// threads. The address sanitizer wants to come first among the libraries;
// the preloaded one comes before it, and calls it.
std::vector<std::string> failingAfter(int threads) {
  return {WantedThreads, "LD_PRELOAD=" FAILING_THREADS_LIBRARY,
          "PELMORA_THREADS_BEFORE_FAILURE=" + std::to_string(threads),
          "ASAN_OPTIONS=verify_asan_link_order=0"};
}

void expectWholeMap(const Outcome& outcome, const Outcome& normal) {
  ASSERT_EQ(outcome.run.status, 0) << outcome.run.err;
  EXPECT_EQ(outcome.run.err, "");
  EXPECT_EQ(outcome.run.out, normal.run.out);
  EXPECT_EQ(outcome.header, normal.header);
  EXPECT_TRUE(outcome.data == normal.data);
}
} // namespace

// The toolkit's pool gets the threads that can be had, or the run goes on the
// calling thread alone: from the start (none, or only the interruption
// handler's), after the pool's first thread, and after a few. Before, a pool
// that could not start its threads ended the run with std::terminate (134),
// and one that could not start its first with SIGSEGV at exit (139).
TEST(Threads, RunsOnTheThreadsThatCanBeCreated) {
  const auto mask = noisyMask();
  const Outcome normal = runOn(mask, {WantedThreads});
  ASSERT_EQ(normal.run.status, 0) << normal.run.err;
  ASSERT_EQ(normal.data.size(), 70u * 23 * 31 * sizeof(DistancePixel));
  for (const int threads : {0, 1, 2, 3, 5}) {
    SCOPED_TRACE(testing::Message() << "thread creation fails after " << threads << " threads");
    expectWholeMap(runOn(mask, failingAfter(threads)), normal);
  }
}

// The platform threader starts its threads at each parallel step: the run
// fits its count to the threads that can be had before the work. Here they
// cannot be had again once the first ones have ended: with none to be had
// from the start the run goes on the calling thread alone; with a few, the
// first step finds none, and the run fails with one line that says so.
TEST(Threads, PlatformThreaderRunsOnTheCallingThreadOrFailsInOneLine) {
  const auto mask = noisyMask();
  const Outcome normal = runOn(mask, {WantedThreads});
  ASSERT_EQ(normal.run.status, 0) << normal.run.err;
  auto environment = failingAfter(0);
  environment.push_back("ITK_GLOBAL_DEFAULT_THREADER=Platform");
  expectWholeMap(runOn(mask, environment), normal);

  environment = failingAfter(3);
  environment.push_back("ITK_GLOBAL_DEFAULT_THREADER=Platform");
  const Outcome failed = runOn(mask, environment);
  EXPECT_EQ(failed.run.status, 1);
  EXPECT_EQ(failed.run.err,
            "Exception caught : no thread could be created for the toolkit's parallel steps: the "
            "limit of processes and threads (a pids cgroup's pids.max, ulimit -u) is reached, or "
            "there is no memory for a thread's stack\n");
  EXPECT_EQ(failed.run.out.rfind("Reading <in.mha> ... done\n", 0), 0u) << failed.run.out;
  EXPECT_EQ(failed.files, std::vector<std::string>{"in.mha"});
}

namespace {
// A pids cgroup of its own for a test, removed with it: under cgroup v1's
// pids hierarchy, or under cgroup v2's root where it hands out the pids
// controller. Empty where the machine allows neither (no such hierarchy, or
// no right to make a group in it).
class PidsGroup {
public:
  PidsGroup() {
    const std::string name = "pelmora-test-" + std::to_string(getpid());
    for (const fs::path root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      if (!fs::exists(root / "cgroup.procs") || fs::exists(root / "pids.max")) {
        continue; // no hierarchy, or a group that is not the root
      }
      if (mkdir((root / name).c_str(), 0755) == 0) {
        if (fs::exists(root / name / "pids.max")) {
          m_Path = root / name;
          return;
        }
        rmdir((root / name).c_str());
      }
    }
  }
  ~PidsGroup() {
    if (!m_Path.empty()) {
      rmdir(m_Path.c_str());
    }
  }
  PidsGroup(const PidsGroup&) = delete;
  PidsGroup& operator=(const PidsGroup&) = delete;

  const fs::path& path() const { return m_Path; }
  bool limit(int tasks) const {
    std::ofstream out(m_Path / "pids.max");
    out << tasks << std::endl;
    return static_cast<bool>(out);
  }

private:
  fs::path m_Path;
};
} // namespace

// A real pids limit: the tool's process alone (no thread of its own to be
// had), and the tool with two threads more.
TEST(Threads, RunsUnderAPidsLimit) {
  const PidsGroup group;
  if (group.path().empty()) {
    GTEST_SKIP() << "no pids cgroup can be made on this machine";
  }
  const auto mask = noisyMask();
  const Outcome normal = runOn(mask, {WantedThreads});
  ASSERT_EQ(normal.run.status, 0) << normal.run.err;
  for (const int tasks : {1, 3}) {
    SCOPED_TRACE(testing::Message() << "pids.max " << tasks);
    ASSERT_TRUE(group.limit(tasks));
    // The shell joins the group and becomes the tool. The leak sanitizer
    // needs a task of its own to look for leaks at exit, which the limit
    // does not leave it.
    const std::string script =
        "echo $$ > " + (group.path() / "cgroup.procs").string() + " && exec \"$0\" \"$@\"";
    TemporaryDirectory dir;
    writeMaskFile(dir.file("in.mha"), mask);
    Outcome outcome;
    outcome.run = runProgram("/bin/sh", {"-c", script, toolExecutable(), "in.mha", "out"},
                             dir.path(), {WantedThreads, "ASAN_OPTIONS=detect_leaks=0"});
    outcome.header = readTextFile(dir.file("out-ddm.mhd"));
    outcome.data = readTextFile(dir.file("out-ddm.raw"));
    expectWholeMap(outcome, normal);
  }
}
