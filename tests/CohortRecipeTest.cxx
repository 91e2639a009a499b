// The README's recipes for processing a cohort, run exactly as the README
// shows them, on a cohort of small masks whose maps are known: on this
// machine, and through SLURM on a one-machine cluster of the test's own.

#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <itkImageRegionConstIteratorWithIndex.h>

#include "Fixtures.h"
#include "ReadmeBlocks.h"

namespace fs = std::filesystem;

namespace {

struct Recipe {
  std::string name;
  std::string command;   // the program the README's block runs
  std::string package;   // the Debian package that has it
  std::string extension; // of the masks it runs on: its block names masks/*<extension>
};

void PrintTo(const Recipe& recipe, std::ostream* out) {
  *out << recipe.name;
}

// The one block of the README section titled `section` that runs `command`
// and names `masks` (any masks, when empty).
std::string blockRunning(const std::string& section, const std::string& command,
                         const std::string& masks = "") {
  std::string found;
  for (const auto& block : readmeBlocks(section)) {
    if (block.find(command + " ") != std::string::npos && block.find(masks) != std::string::npos) {
      EXPECT_TRUE(found.empty()) << "more than one README block runs " << command << " " << masks;
      found = block;
    }
  }
  return found;
}

std::string recipeBlock(const Recipe& recipe) {
  // The Snakefile's rule names its masks itself.
  const std::string masks = recipe.command == "snakemake" ? "" : "masks/*" + recipe.extension;
  return blockRunning("Processing many masks", recipe.command, masks);
}

struct CohortCase {
  std::string name;
  itk::Size<3> size;
  itk::IndexValueType firstObjectColumn;
};

// Sizes and half-spaces differ from case to case, so that a map written under
// the wrong name, or only partly, shows.
const std::vector<CohortCase> cohort = {
    {"case1", makeSize(10, 6, 4), 3},
    {"case2", makeSize(12, 5, 3), 5},
    {"case3", makeSize(7, 8, 6), 2},
};

// A cohort of the masks above in a directory of its own, and what is checked
// of the maps a recipe wrote there.
class Cohort : public ::testing::Test {
protected:
  void makeCohort(bool withSnakefile, const std::string& extension = ".mha") {
    fs::create_directory(m_Cohort.path() / "masks");
    for (const auto& c : cohort) {
      writeMaskFile(m_Cohort.file("masks/" + c.name + extension),
                    makeHalfSpace(c.size, c.firstObjectColumn));
    }
    // As the README asks: the count of runs (and the rule) copied into the
    // cohort's directory.
    const fs::path recipes = fs::path(PELMORA_SOURCE_DIR) / "examples/cohort";
    fs::copy_file(recipes / "runMemory.py", m_Cohort.path() / "runMemory.py");
    if (withSnakefile) {
      fs::copy_file(recipes / "Snakefile", m_Cohort.path() / "Snakefile");
    }
  }

  void expectEveryMapOfTheCohort(const std::vector<CohortCase>& cases = cohort) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string header = m_Cohort.file("results/" + c.name + "-ddm.mhd");
      ASSERT_TRUE(fs::exists(header));
      ASSERT_TRUE(fs::exists(m_Cohort.file("results/" + c.name + "-ddm.raw")));
      const auto map = readQuietly(header);
      ASSERT_EQ(map->GetLargestPossibleRegion().GetSize(), c.size);
      itk::ImageRegionConstIteratorWithIndex<DistanceImage> it(map,
                                                               map->GetLargestPossibleRegion());
      std::size_t wrong = 0;
      for (; !it.IsAtEnd(); ++it) {
        wrong += it.Get() == static_cast<float>(c.firstObjectColumn - it.GetIndex()[0]) ? 0 : 1;
      }
      EXPECT_EQ(wrong, 0u);
    }
  }

  std::vector<std::string> writtenHeaders() {
    std::vector<std::string> headers;
    for (const auto& name : listFiles(m_Cohort.path() / "results")) {
      if (name.size() > 8 && name.compare(name.size() - 8, 8, "-ddm.mhd") == 0) {
        headers.push_back(name);
      }
    }
    return headers;
  }

  TemporaryDirectory m_Cohort;
};

class CohortRecipe : public Cohort, public ::testing::WithParamInterface<Recipe> {
protected:
  void SetUp() override {
    if (!commandAvailable(GetParam().command)) {
      GTEST_SKIP() << GetParam().command << " is not installed (Debian package "
                   << GetParam().package << "; `make test` installs it)";
    }
    makeCohort(GetParam().command == "snakemake", GetParam().extension);
  }

  // The README's block, its shell first moved into `cgroup` (a directory of
  // cgroup.procs) when one is given.
  ToolRun runRecipe(const std::string& cgroup = "") {
    const std::string block = recipeBlock(GetParam());
    EXPECT_FALSE(block.empty()) << "no README block runs " << GetParam().command;
    const std::string toolDirectory = fs::path(toolExecutable()).parent_path().string();
    const std::string join = cgroup.empty() ? "" : "echo $$ > '" + cgroup + "/cgroup.procs'\n";
    return runShell(join + "export PATH='" + toolDirectory + "':\"$PATH\"\n" + block,
                    m_Cohort.path());
  }
};

TEST_P(CohortRecipe, WritesTheMapOfEveryMask) {
  const auto run = runRecipe();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  expectEveryMapOfTheCohort();
  EXPECT_EQ(writtenHeaders(),
            (std::vector<std::string>{"case1-ddm.mhd", "case2-ddm.mhd", "case3-ddm.mhd"}));
}

TEST_P(CohortRecipe, FailsWhenAMaskCannotBeReadAndStillWritesTheOthers) {
  writeTextFile(m_Cohort.file("masks/case0" + GetParam().extension), "not an image\n");
  const auto run = runRecipe();
  EXPECT_NE(run.status, 0) << run.out << run.err;
  expectEveryMapOfTheCohort();
  EXPECT_FALSE(fs::exists(m_Cohort.file("results/case0-ddm.mhd")));
  EXPECT_FALSE(fs::exists(m_Cohort.file("results/case0-ddm.raw")));
}

// Names a shell would split, expand or take for an option, were they not
// quoted: each recipe hands every one to the tool as it stands.
const std::vector<CohortCase> awkwardNames = {
    {"case 8", makeSize(6, 3, 2), 1},    {"two  spaces", makeSize(5, 4, 2), 2},
    {"it's", makeSize(7, 3, 3), 3},      {"say \"when\"", makeSize(4, 5, 2), 1},
    {"-dash", makeSize(6, 4, 3), 4},     {"--help", makeSize(5, 5, 2), 2},
    {"a;b&c|d", makeSize(4, 3, 4), 3},   {"$HOME `id` $(id)", makeSize(6, 2, 2), 5},
    {"star*?[x]", makeSize(3, 4, 5), 1},
};

TEST_P(CohortRecipe, WritesTheMapOfMasksWhoseNamesHoldSpacesQuotesAndDashes) {
  for (const auto& c : awkwardNames) {
    writeMaskFile(m_Cohort.file("masks/" + c.name + GetParam().extension),
                  makeHalfSpace(c.size, c.firstObjectColumn));
  }
  const auto run = runRecipe();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  expectEveryMapOfTheCohort();
  expectEveryMapOfTheCohort(awkwardNames);
  std::vector<std::string> expected = {"case1-ddm.mhd", "case2-ddm.mhd", "case3-ddm.mhd"};
  for (const auto& c : awkwardNames) {
    expected.push_back(c.name + "-ddm.mhd");
  }
  std::sort(expected.begin(), expected.end());
  auto written = writtenHeaders();
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, expected);
  // Nothing beside the maps and their logs: no stray file of a split name.
  for (const auto& name : listFiles(m_Cohort.path() / "results")) {
    const bool map = name.size() > 8 && (name.compare(name.size() - 8, 8, "-ddm.mhd") == 0 ||
                                         name.compare(name.size() - 8, 8, "-ddm.raw") == 0);
    const bool log = name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0;
    EXPECT_TRUE(map || log) << name;
  }
}

// A memory cgroup of the test's own, a child of the one this process is in,
// limited to `bytes` (swap included, where the kernel counts it); removed
// again when it goes. `reason` says why there is none, where cgroups cannot
// be made here.
class MemoryCgroup {
public:
  explicit MemoryCgroup(std::uintmax_t bytes) {
    std::string v1Mount;
    std::string v2Mount;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream words(line);
      std::vector<std::string> fields;
      for (std::string word; words >> word;) {
        fields.push_back(word);
      }
      const auto dash = std::find(fields.begin(), fields.end(), "-");
      if (fields.size() < 5 || fields.end() - dash < 4) {
        continue;
      }
      if (dash[1] == "cgroup2" && v2Mount.empty()) {
        v2Mount = fields[4];
      } else if (dash[1] == "cgroup" &&
                 ("," + dash[3] + ",").find(",memory,") != std::string::npos && v1Mount.empty()) {
        v1Mount = fields[4];
      }
    }
    std::ifstream groups("/proc/self/cgroup");
    std::string parent;
    bool v1 = false;
    for (std::string line; std::getline(groups, line);) {
      const auto first = line.find(':');
      const auto second = line.find(':', first + 1);
      const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
      const std::string path = line.substr(second + 1);
      if (controllers.find(",memory,") != std::string::npos && !v1Mount.empty()) {
        parent = v1Mount + path;
        v1 = true;
        break;
      }
      if (controllers == ",," && !v2Mount.empty() &&
          readTextFile(v2Mount + path + "/cgroup.subtree_control").find("memory") !=
              std::string::npos) {
        parent = v2Mount + path;
      }
    }
    if (parent.empty()) {
      m_Reason = "no memory cgroup to make a child of (no cgroup v1 memory hierarchy, and no "
                 "cgroup v2 one that delegates the memory controller)";
      return;
    }
    const std::string name = parent + "/pelmora-test-" + std::to_string(getpid());
    std::error_code error;
    if (!fs::create_directory(name, error) || error) {
      m_Reason = "cannot make a cgroup under " + parent + " (" + error.message() + ")";
      return;
    }
    m_Path = name;
    const std::string limit = std::to_string(bytes);
    const bool limited =
        v1 ? writeControl("memory.limit_in_bytes", limit) : writeControl("memory.max", limit);
    if (!limited) {
      m_Reason = "cannot limit the memory of the cgroup " + m_Path;
      return;
    }
    // Swap would only slow the runs that do not fit instead of ending them.
    if (v1) {
      writeControl("memory.memsw.limit_in_bytes", limit);
    } else {
      writeControl("memory.swap.max", "0");
    }
  }

  ~MemoryCgroup() {
    // Its last processes may take a moment to be gone.
    for (int attempt = 0; !m_Path.empty() && attempt < 50; ++attempt) {
      if (rmdir(m_Path.c_str()) == 0 || errno == ENOENT) {
        break;
      }
      usleep(100000);
    }
  }

  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  const std::string& path() const { return m_Path; }
  const std::string& reason() const { return m_Reason; }

private:
  bool writeControl(const std::string& file, const std::string& value) {
    std::ofstream control(m_Path + "/" + file);
    control << value << std::flush;
    return static_cast<bool>(control);
  }

  std::string m_Path;
  std::string m_Reason;
};

// Masks of 320³: one run holds about 165 MB beyond the page cache, and the
// recipes' figure is 419 MB a run (runMemory.py). In a cgroup of one run's
// figure and 100 MB, the runs one per two cores of a machine of six cores or
// more do not fit at once and are killed; the README's recipes start them one
// at a time.
TEST_P(CohortRecipe, StartsNoMoreRunsThanTheMemoryHolds) {
  std::vector<CohortCase> large;
  for (int i = 0; i < 6; ++i) {
    large.push_back({"large" + std::to_string(i), makeSize(320 - 2 * i, 320, 320), 60 + 20 * i});
  }
  for (const auto& c : large) {
    writeMaskFile(m_Cohort.file("masks/" + c.name + GetParam().extension),
                  makeHalfSpace(c.size, c.firstObjectColumn));
  }
  const MemoryCgroup cgroup((419u + 100u) << 20);
  if (!cgroup.reason().empty()) {
    GTEST_SKIP() << cgroup.reason() << ": run the tests as root where cgroups can be made";
  }
  const auto run = runRecipe(cgroup.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  expectEveryMapOfTheCohort();
  expectEveryMapOfTheCohort(large);
  // In the cgroup, the count the recipes start with is one.
  const auto count = runShell("echo $$ > '" + cgroup.path() +
                                  "/cgroup.procs'\npython3 runMemory.py jobs --threads 1 masks/*",
                              m_Cohort.path());
  EXPECT_EQ(count.out, "1\n") << count.err;
}

// SLURM's record of every job, as the cluster prints it when it stops: the
// job's name mapped to its state and exit code.
std::map<std::string, std::string> jobRecords(const std::string& output) {
  std::map<std::string, std::string> records;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string job, id, name, state, exit, code;
    if (line.rfind("  job ", 0) == 0 && words >> job >> id >> name >> state >> exit >> code) {
      records[name] = state + " " + exit + " " + code;
    }
  }
  return records;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The README's cluster command, run on a one-machine SLURM cluster of its own
// (examples/cohort/slurm/cluster.sh), as `make slurm-demo` runs it.
class CohortOnSlurm : public Cohort {
protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "the one-machine SLURM cluster's daemons (munged, slurmctld, slurmd) "
                      "must run as root: run the tests as root to include the cluster";
    }
    for (const char* command : {"snakemake", "sbatch", "slurmctld", "slurmd", "munged"}) {
      if (!commandAvailable(command)) {
        GTEST_SKIP() << command << " is not installed (Debian packages snakemake, slurm-wlm "
                     << "and munge; `make test` installs them)";
      }
    }
    makeCohort(true);
  }

  static std::string clusterCommand() {
    const std::string block = blockRunning("Processing a cohort on a SLURM cluster", "snakemake");
    EXPECT_FALSE(block.empty()) << "no README block of the cluster section runs snakemake";
    return block;
  }

  // Runs `script` on the cluster in the cohort's directory. CI=true makes
  // Snakemake look at its running jobs every second rather than every ten.
  ToolRun runOnCluster(const std::string& script) {
    const std::string toolDirectory = fs::path(toolExecutable()).parent_path().string();
    return runProgram("/bin/bash",
                      {std::string(PELMORA_SOURCE_DIR) + "/examples/cohort/slurm/cluster.sh",
                       "/bin/bash", "-euo", "pipefail", "-c",
                       "export PATH='" + toolDirectory + "':\"$PATH\"\n" + script},
                      m_Cohort.path(), {"CI=true"});
  }

  // Every map is the one the tool writes when run directly on the same mask.
  void expectTheMapsOfADirectRun() {
    fs::create_directory(m_Cohort.path() / "direct");
    for (const auto& c : cohort) {
      SCOPED_TRACE(c.name);
      const auto run = runTool({"masks/" + c.name + ".mha", "direct/" + c.name}, m_Cohort.path());
      ASSERT_EQ(run.status, 0) << run.err;
      for (const std::string suffix : {"-ddm.mhd", "-ddm.raw"}) {
        EXPECT_TRUE(readTextFile(m_Cohort.file("results/" + c.name + suffix)) ==
                    readTextFile(m_Cohort.file("direct/" + c.name + suffix)))
            << c.name << suffix << " differs from the direct run's";
      }
    }
  }

  // What Snakemake reported for the failed job of `mask`: its error block
  // names the mask as the input.
  static bool namesTheFailedMask(const ToolRun& run, const std::string& mask) {
    const std::string output = run.out + run.err;
    for (auto at = output.find("Error in rule distance_map:"); at != std::string::npos;
         at = output.find("Error in rule distance_map:", at + 1)) {
      const auto input = output.find("input: ", at);
      if (input != std::string::npos &&
          output.compare(input, 7 + mask.size() + 1, "input: " + mask + "\n") == 0) {
        return true;
      }
    }
    return false;
  }

  // What Snakemake reports when `sbatch --wait` took the cancelled job of
  // `mask` for one that ended well (it can, while the cancel is still under
  // way): the job's outputs are missing, and the job is the one of `mask`.
  static bool reportsTheMissingMapsOf(const ToolRun& run, const std::string& mask,
                                      const std::string& map) {
    const std::string output = run.out + run.err;
    const auto missing = output.find("completed successfully, but some output files are missing");
    return missing != std::string::npos && output.find("input: " + mask + "\n") < missing &&
           output.find("\n" + map + "\n", missing) != std::string::npos;
  }

  // Every entry of results/, hidden ones included, at any depth.
  std::vector<std::string> resultEntries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(m_Cohort.path() / "results")) {
      names.push_back(fs::relative(entry.path(), m_Cohort.path() / "results").string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(CohortOnSlurm, RunsOneJobPerMaskAndWritesTheMapsOfADirectRun) {
  const auto run = runOnCluster(clusterCommand());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(occurrences(run.out, "Submitted batch job "), cohort.size()) << run.out;
  EXPECT_EQ(jobRecords(run.out),
            (std::map<std::string, std::string>{{"ddm-case1", "COMPLETED exit 0:0"},
                                                {"ddm-case2", "COMPLETED exit 0:0"},
                                                {"ddm-case3", "COMPLETED exit 0:0"}}))
      << run.out;
  expectEveryMapOfTheCohort();
  EXPECT_EQ(writtenHeaders(),
            (std::vector<std::string>{"case1-ddm.mhd", "case2-ddm.mhd", "case3-ddm.mhd"}));
  expectTheMapsOfADirectRun();
}

TEST_F(CohortOnSlurm, FailsTheJobOfAMaskThatCannotBeReadAndStillWritesTheOthers) {
  writeTextFile(m_Cohort.file("masks/case0.mha"), "not an image\n");
  const auto run = runOnCluster(clusterCommand());
  EXPECT_NE(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(namesTheFailedMask(run, "masks/case0.mha")) << run.err;
  EXPECT_EQ(jobRecords(run.out),
            (std::map<std::string, std::string>{{"ddm-case0", "FAILED exit 1:0"},
                                                {"ddm-case1", "COMPLETED exit 0:0"},
                                                {"ddm-case2", "COMPLETED exit 0:0"},
                                                {"ddm-case3", "COMPLETED exit 0:0"}}))
      << run.out;
  expectEveryMapOfTheCohort();
  EXPECT_FALSE(fs::exists(m_Cohort.file("results/case0-ddm.mhd")));
  EXPECT_FALSE(fs::exists(m_Cohort.file("results/case0-ddm.raw")));
}

// The job is cancelled once the tool has read its mask. The tool is held
// still first (SIGSTOP; SLURM wakes it with SIGCONT before it sends SIGTERM),
// so that on a fast machine the job cannot finish before the cancel lands.
TEST_F(CohortOnSlurm, ACancelledJobLeavesNoMapBehind) {
  writeMaskFile(m_Cohort.file("masks/large.mha"), makeHalfSpace(makeSize(384, 384, 384), 100));
  const auto run =
      runOnCluster("(\n" + clusterCommand() +
                   ") &\n"
                   "recipe=$!\n"
                   "for i in $(seq 1200); do\n"
                   "  grep -qs 'Finding all boundary voxels' results/large.log && break\n"
                   "  sleep 0.05\n"
                   "done\n"
                   "for pid in $(pgrep -x Pelmora); do\n"
                   "  if [ \"$(readlink /proc/$pid/cwd)\" = \"$PWD\" ] &&\n"
                   "     grep -qa large.mha /proc/$pid/cmdline; then kill -STOP $pid; fi\n"
                   "done\n"
                   "scancel --name=ddm-large\n"
                   "wait $recipe\n");
  EXPECT_NE(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(namesTheFailedMask(run, "masks/large.mha") ||
              reportsTheMissingMapsOf(run, "masks/large.mha", "results/large-ddm.mhd"))
      << run.err;
  const auto records = jobRecords(run.out);
  ASSERT_EQ(records.count("ddm-large"), 1u) << run.out;
  EXPECT_EQ(records.at("ddm-large").rfind("CANCELLED", 0), 0u) << run.out;
  // SLURM ends the job with SIGTERM, which the tool reports before it exits.
  const std::string log = readTextFile(m_Cohort.file("results/large.log"));
  EXPECT_NE(log.find("Exception caught : stopped by SIGTERM\n"), std::string::npos) << log;
  expectEveryMapOfTheCohort();
  // Nothing of the cancelled run's output, finished or not, hidden or not.
  EXPECT_EQ(resultEntries(),
            (std::vector<std::string>{"case1-ddm.mhd", "case1-ddm.raw", "case1.log",
                                      "case2-ddm.mhd", "case2-ddm.raw", "case2.log",
                                      "case3-ddm.mhd", "case3-ddm.raw", "case3.log", "large.log"}));
}

INSTANTIATE_TEST_SUITE_P(
    Readme, CohortRecipe,
    ::testing::Values(Recipe{"GnuParallel", "parallel", "parallel", ".mha"},
                      Recipe{"GnuParallelNifti", "parallel", "parallel", ".nii.gz"},
                      Recipe{"Xargs", "xargs", "findutils", ".mha"},
                      Recipe{"XargsNifti", "xargs", "findutils", ".nii.gz"},
                      Recipe{"Snakemake", "snakemake", "snakemake", ".mha"}),
    [](const ::testing::TestParamInfo<Recipe>& recipe) { return recipe.param.name; });

} // namespace
