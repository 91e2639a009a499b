// `cmake --install` into a fresh prefix: the tool and its manual page land
// where users and `man` look for them, and both work from there; the helper
// library lands as a CMake package that a sibling tool builds against.

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <itkImageRegionConstIterator.h>

#include "Fixtures.h"
#include "ReadmeBlocks.h"
#include "morphology/BinaryMorphology.h"

namespace fs = std::filesystem;

namespace {

// Installed as the README installs it, under $HOME/.local, in a home of the
// test's own.
class Install : public ::testing::Test {
protected:
  void SetUp() override {
    const auto run = runProgram(
        CMAKE_EXECUTABLE, {"--install", PELMORA_BINARY_DIR, "--prefix", prefix()}, m_Home.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }

  std::string prefix() const { return m_Home.file(".local"); }
  std::string installed(const std::string& name) const { return prefix() + "/" + name; }

  TemporaryDirectory m_Home;
};

TEST_F(Install, PutsTheToolAndItsManualPageUnderThePrefix) {
  EXPECT_TRUE(fs::exists(installed("bin/Pelmora")));
  ASSERT_TRUE(fs::exists(installed("share/man/man1/Pelmora.1")));
  EXPECT_EQ(readTextFile(installed("share/man/man1/Pelmora.1")),
            readTextFile(std::string(PELMORA_BINARY_DIR) + "/doc/Pelmora.1"));
  // The page's header names the version the build was configured with.
  const std::string page = readTextFile(installed("share/man/man1/Pelmora.1"));
  EXPECT_EQ(page.substr(0, page.find('\n')),
            ".TH PELMORA 1 \"December 2026\" \"Pelmora " PELMORA_VERSION "\" \"User Commands\"");
}

TEST_F(Install, InstalledToolPrintsItsUsageAndComputesAMap) {
  TemporaryDirectory work;
  const auto usage = runProgram(installed("bin/Pelmora"), {}, work.path());
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.out, "Format is : \nPelmora <image> <prefix>\n");
  EXPECT_EQ(usage.err, "");

  writeMaskFile(work.file("half.mha"), makeHalfSpace(makeSize(6, 4, 3), 2));
  const auto run = runProgram(installed("bin/Pelmora"), {"half.mha", "half"}, work.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const auto map = readQuietly(work.file("half-ddm.mhd"));
  EXPECT_EQ(map->GetPixel(makeIndex(0, 0, 0)), 2.0f);
  EXPECT_EQ(map->GetPixel(makeIndex(5, 3, 2)), -3.0f);
}

TEST_F(Install, ManualPageRendersWithoutWarningsAndHasItsSections) {
  if (!commandAvailable("groff")) {
    GTEST_SKIP() << "groff is not installed (Debian package groff-base; `make test` installs it)";
  }
  // -ww turns on every warning; -P-cbou asks for plain text, free of the
  // terminal's bold and underline codes.
  const auto run = runProgram(
      "/bin/sh", {"-c", "groff -man -Tutf8 -ww -P-cbou " + installed("share/man/man1/Pelmora.1")},
      m_Home.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  for (const std::string heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "OUTPUT FILES", "CONSOLE",
                                    "EXIT STATUS", "ENVIRONMENT", "EXAMPLES"}) {
    EXPECT_NE(run.out.find("\n" + heading + "\n"), std::string::npos) << heading;
  }
  for (const std::string text :
       {"Pelmora - turn a 3-D label mask into a signed Euclidean distance map",
        "Pelmora image prefix", "prefix-ddm.mhd", "prefix-ddm.raw",
        "ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", "ITK_AUTOLOAD_PATH"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
}

TEST_F(Install, ManReadsTheInstalledPageFromTheManualPath) {
  if (!commandAvailable("man")) {
    GTEST_SKIP() << "man is not installed (Debian package man-db; `make test` installs it)";
  }
  const auto run = runProgram(
      "/bin/sh", {"-c", "MANPATH='" + installed("share/man") + "' MANWIDTH=80 man -P cat Pelmora"},
      m_Home.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("turn a 3-D label mask into a signed Euclidean distance map"),
            std::string::npos)
      << run.out;
}

// What a consumer's find_package makes of a version request, against the
// installed package only: the version it found, or the status of a failed
// configure.
struct VersionRequest {
  std::string request; // find_package's arguments after the name
  bool found;
};

class InstalledVersion : public Install, public ::testing::WithParamInterface<VersionRequest> {};

TEST_P(InstalledVersion, FindPackageTakesTheBuildsVersionAndRefusesOthers) {
  TemporaryDirectory work;
  writeTextFile(work.file("CMakeLists.txt"),
                "cmake_minimum_required(VERSION 3.16)\nproject(Consumer CXX)\n"
                "find_package(Pelmora " +
                    GetParam().request +
                    " CONFIG REQUIRED)\n"
                    "message(STATUS \"Pelmora version <${Pelmora_VERSION}>\")\n");
  const auto run =
      runProgram(CMAKE_EXECUTABLE, {"-S", ".", "-B", "build", "-DCMAKE_PREFIX_PATH=" + prefix()},
                 work.path(), {"CMAKE_PREFIX_PATH=", "CMAKE_GENERATOR="});
  if (GetParam().found) {
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Pelmora version <" PELMORA_VERSION ">"), std::string::npos) << run.out;
  } else {
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_NE(run.err.find("PelmoraConfig.cmake, version: " PELMORA_VERSION), std::string::npos)
        << run.err;
  }
}

// The build's version is 0.1.0: these requests follow it.
INSTANTIATE_TEST_SUITE_P(
    Requests, InstalledVersion,
    ::testing::Values(VersionRequest{PELMORA_VERSION " EXACT", true}, VersionRequest{"0.1", true},
                      VersionRequest{"0.1.0", true}, VersionRequest{"0.2", false},
                      VersionRequest{"1.0", false}, VersionRequest{"0.0.9 EXACT", false}),
    [](const ::testing::TestParamInfo<VersionRequest>& request) {
      std::string name = request.param.request;
      for (char& c : name) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name;
    });

// The README names the version the build was configured with.
TEST(ReadmeVersion, NamesTheBuildsVersion) {
  const std::string readme = readTextFile(std::string(PELMORA_SOURCE_DIR) + "/README.md");
  EXPECT_NE(readme.find("This is Pelmora " PELMORA_VERSION "."), std::string::npos);
}

// The installed package names what it needs by target (the toolkit's and
// zlib's, found with find_dependency), not by this machine's paths, and hands
// its consumers none of the toolkit's generated files or definitions.
TEST_F(Install, ThePackageNamesItsDependenciesByTargetOnly) {
  const fs::path package = installed("lib/cmake/Pelmora");
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(package)) {
    SCOPED_TRACE(entry.path().string());
    const std::string text = readTextFile(entry.path().string());
    ++files;
    for (const std::string foreign :
         {"/usr/", "libz", "ITKFactoryRegistration", "ITK_IO_FACTORY_REGISTER_MANAGER",
          PELMORA_BINARY_DIR, PELMORA_SOURCE_DIR}) {
      EXPECT_EQ(text.find(foreign), std::string::npos) << foreign;
    }
  }
  EXPECT_EQ(files, 4u); // the configuration, its version, the targets and their release part
  EXPECT_FALSE(fs::exists(installed("include/pelmora/ITKFactoryRegistration")));
}

// Only the library's contract is installed: every header there finds the
// headers it includes beside it, and none of them declares an internal step
// of the read or the write, or a seam that the tests set.
TEST_F(Install, InstallsTheLibrarysContractAlone) {
  const fs::path include = installed("include/pelmora");
  ASSERT_TRUE(fs::exists(include / "common.h"));
  std::size_t headers = 0;
  for (const auto& entry : fs::recursive_directory_iterator(include)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    SCOPED_TRACE(entry.path().string());
    ++headers;
    const std::string text = readTextFile(entry.path().string());
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("#include \"", 0) == 0) {
        const std::string name = line.substr(10, line.find('"', 10) - 10);
        EXPECT_TRUE(fs::exists(entry.path().parent_path() / name)) << name;
      }
    }
    for (const std::string internal : {"outputSystemCalls", "betweenHeaderAndVoxels", "readHeader(",
                                       "stageImageFiles", "readInChild", "describeInput"}) {
      EXPECT_EQ(text.find(internal), std::string::npos) << internal;
    }
  }
  EXPECT_GT(headers, 1u);
}

// A sibling that reads and writes an image type of its own, never the tool's
// own types: the library registers the toolkit's formats for it.
TEST_F(Install, ASiblingOfItsOwnTypesFindsEveryFormat) {
  TemporaryDirectory work;
  writeTextFile(work.file("CMakeLists.txt"),
                "cmake_minimum_required(VERSION 3.16)\nproject(Copy CXX)\n"
                "find_package(Pelmora " PELMORA_VERSION " EXACT CONFIG REQUIRED)\n"
                "add_executable(copyImage copyImage.cxx)\n"
                "target_link_libraries(copyImage PRIVATE Pelmora::common)\n");
  writeTextFile(work.file("copyImage.cxx"),
                "#include <iostream>\n#include <pelmora/common.h>\n"
                "using ShortImage = itk::Image<short, 3>;\n"
                "int main(int, char** argv) {\n"
                "  try {\n"
                "    writeImage<ShortImage>(readImage<ShortImage>(argv[1]), argv[2], true);\n"
                "  } catch (const itk::ExceptionObject& e) {\n"
                "    std::cerr << \"Exception caught : \" << e.GetDescription() << std::endl;\n"
                "    return 1;\n"
                "  }\n"
                "}\n");
  const auto build =
      runShell("cmake -S . -B build -DCMAKE_PREFIX_PATH='" + prefix() + "' && cmake --build build",
               work.path());
  ASSERT_EQ(build.status, 0) << build.out << build.err;
  EXPECT_EQ(build.err, "");

  const auto mask = makeHalfSpace(makeSize(5, 4, 3), 2);
  writeMaskFile(work.file("mask.nii.gz"), mask);
  const auto run =
      runProgram(work.file("build/copyImage"), {"mask.nii.gz", "copy.nrrd"}, work.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Reading <mask.nii.gz> ... done\nWriting <copy.nrrd> ... done\n");
  EXPECT_EQ(imageComponentType(work.file("copy.nrrd").c_str()), itk::IOComponentEnum::SHORT);
  const auto copy = readQuietly<MaskImage>(work.file("copy.nrrd"));
  ASSERT_EQ(copy->GetLargestPossibleRegion(), mask->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<MaskImage> want(mask, mask->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<MaskImage> got(copy, copy->GetLargestPossibleRegion());
  std::size_t wrong = 0;
  for (; !want.IsAtEnd(); ++want, ++got) {
    wrong += got.Get() == want.Get() ? 0 : 1;
  }
  EXPECT_EQ(wrong, 0u);
}

// The README's sibling tool (examples/sibling), its CMakeLists.txt as the
// README shows it, copied out of the source tree and built as the README
// builds it, against the installed package only.
TEST_F(Install, ASiblingToolBuildsAgainstTheInstalledLibraryAsTheReadmeShows) {
  const std::string section = "Using the library from another CMake project";
  const auto cmakeBlocks = readmeBlocks(section, "cmake");
  const auto shellBlocks = readmeBlocks(section);
  ASSERT_EQ(cmakeBlocks.size(), 1u);
  ASSERT_EQ(shellBlocks.size(), 1u);
  const fs::path example = fs::path(PELMORA_SOURCE_DIR) / "examples/sibling";
  std::string listFile = readTextFile((example / "CMakeLists.txt").string());
  while (listFile.rfind("#", 0) == 0) {
    listFile.erase(0, listFile.find('\n') + 1);
  }
  EXPECT_EQ(cmakeBlocks[0], listFile);

  TemporaryDirectory work;
  const fs::path sibling = work.path() / "openMask";
  fs::copy(example, sibling);
  const std::string sample = std::string(PELMORA_SOURCE_DIR) + "/examples/sphere64.mha";
  fs::copy_file(sample, sibling / "mask.mha");
  const auto run =
      runProgram("/bin/bash", {"-euo", "pipefail", "-c", shellBlocks[0]}, sibling,
                 {"HOME=" + m_Home.path().string(), "CMAKE_PREFIX_PATH=", "CMAKE_GENERATOR="});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Nothing for a sibling's developer to learn to ignore, from CMake to the run.
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("Reading <mask.mha> ... done\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Writing <opened.mha> ... done\n"), std::string::npos) << run.out;

  // Written as bytes, a type the tool itself never writes: 1 where the
  // opening keeps the object.
  const std::string output = (sibling / "opened.mha").string();
  EXPECT_EQ(imageComponentType(output.c_str()), itk::IOComponentEnum::UCHAR);
  auto mask = readQuietly<MaskImage>(sample);
  const auto opened = openImage(mask, mask->GetSpacing()[0] - 0.0001);
  const auto written = readQuietly<MaskImage>(output);
  ASSERT_EQ(written->GetLargestPossibleRegion(), opened->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<MaskImage> want(opened, opened->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<MaskImage> got(written, written->GetLargestPossibleRegion());
  std::size_t wrong = 0;
  std::size_t object = 0;
  for (; !want.IsAtEnd(); ++want, ++got) {
    wrong += got.Get() == (want.Get() == 1 ? 1 : 0) ? 0 : 1;
    object += got.Get() == 1 ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(object, 0u);

  // The library's exception, and nothing written.
  const auto missing =
      runProgram((sibling / "build/openMask").string(), {"missing.mha", "none.mha"}, sibling);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("Exception caught : ", 0), 0u) << missing.err;
  EXPECT_FALSE(fs::exists(sibling / "none.mha"));
}

} // namespace
