// The README's recipes for processing a cohort, run exactly as the README
// shows them, on a cohort of small masks whose maps are known.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <itkImageRegionConstIteratorWithIndex.h>

#include "Fixtures.h"

namespace fs = std::filesystem;

namespace {

// The fenced shell blocks of the README section titled `title`, in order.
std::vector<std::string> readmeBlocks(const std::string& title) {
  std::ifstream readme(std::string(PELMORA_SOURCE_DIR) + "/README.md");
  std::vector<std::string> blocks;
  std::string line;
  bool inSection = false;
  bool inBlock = false;
  while (std::getline(readme, line)) {
    if (inBlock) {
      if (line == "```") {
        inBlock = false;
      } else {
        blocks.back() += line + "\n";
      }
    } else if (line.rfind("## ", 0) == 0) {
      inSection = line == "## " + title;
    } else if (inSection && line == "```sh") {
      inBlock = true;
      blocks.emplace_back();
    }
  }
  return blocks;
}

struct Recipe {
  std::string name;
  std::string command; // the program the README's block runs
  std::string package; // the Debian package that has it
};

void PrintTo(const Recipe& recipe, std::ostream* out) {
  *out << recipe.name;
}

// The one block of the section that runs `command`.
std::string recipeBlock(const Recipe& recipe) {
  std::string found;
  for (const auto& block : readmeBlocks("Processing many masks")) {
    if (block.find(recipe.command + " ") != std::string::npos) {
      EXPECT_TRUE(found.empty()) << "more than one README block runs " << recipe.command;
      found = block;
    }
  }
  return found;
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

class CohortRecipe : public ::testing::TestWithParam<Recipe> {
protected:
  void SetUp() override {
    if (!commandAvailable(GetParam().command)) {
      GTEST_SKIP() << GetParam().command << " is not installed (Debian package "
                   << GetParam().package << "; `make test` installs it)";
    }
    fs::create_directory(m_Cohort.path() / "masks");
    for (const auto& c : cohort) {
      writeMaskFile(m_Cohort.file("masks/" + c.name + ".mha"),
                    makeHalfSpace(c.size, c.firstObjectColumn));
    }
    if (GetParam().command == "snakemake") {
      // As the README asks: the rule is copied into the cohort's directory.
      fs::copy_file(fs::path(PELMORA_SOURCE_DIR) / "examples/cohort/Snakefile",
                    m_Cohort.path() / "Snakefile");
    }
  }

  ToolRun runRecipe() {
    const std::string block = recipeBlock(GetParam());
    EXPECT_FALSE(block.empty()) << "no README block runs " << GetParam().command;
    const std::string toolDirectory = fs::path(toolExecutable()).parent_path().string();
    return runShell("export PATH='" + toolDirectory + "':\"$PATH\"\n" + block, m_Cohort.path());
  }

  void expectEveryMapOfTheCohort() {
    for (const auto& c : cohort) {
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

TEST_P(CohortRecipe, WritesTheMapOfEveryMask) {
  const auto run = runRecipe();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  expectEveryMapOfTheCohort();
  EXPECT_EQ(writtenHeaders(),
            (std::vector<std::string>{"case1-ddm.mhd", "case2-ddm.mhd", "case3-ddm.mhd"}));
}

TEST_P(CohortRecipe, FailsWhenAMaskCannotBeReadAndStillWritesTheOthers) {
  writeTextFile(m_Cohort.file("masks/case0.mha"), "not an image\n");
  const auto run = runRecipe();
  EXPECT_NE(run.status, 0) << run.out << run.err;
  expectEveryMapOfTheCohort();
  EXPECT_FALSE(fs::exists(m_Cohort.file("results/case0-ddm.mhd")));
  EXPECT_FALSE(fs::exists(m_Cohort.file("results/case0-ddm.raw")));
}

INSTANTIATE_TEST_SUITE_P(Readme, CohortRecipe,
                         ::testing::Values(Recipe{"GnuParallel", "parallel", "parallel"},
                                           Recipe{"Xargs", "xargs", "findutils"},
                                           Recipe{"Snakemake", "snakemake", "snakemake"}),
                         [](const ::testing::TestParamInfo<Recipe>& recipe) {
                           return recipe.param.name;
                         });

} // namespace
