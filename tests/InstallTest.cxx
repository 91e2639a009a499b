// `cmake --install` into a fresh prefix: the tool and its manual page land
// where users and `man` look for them, and both work from there; the helper
// library lands as a CMake package that a sibling tool builds against.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <itkImageRegionConstIterator.h>

#include "BinaryMorphology.h"
#include "Fixtures.h"

namespace fs = std::filesystem;

namespace {

class Install : public ::testing::Test {
protected:
  void SetUp() override {
    const auto run = runProgram(
        CMAKE_EXECUTABLE, {"--install", PELMORA_BINARY_DIR, "--prefix", m_Prefix.path().string()},
        m_Prefix.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }

  std::string installed(const std::string& name) const { return m_Prefix.file(name); }

  TemporaryDirectory m_Prefix;
};

TEST_F(Install, PutsTheToolAndItsManualPageUnderThePrefix) {
  EXPECT_TRUE(fs::exists(installed("bin/Pelmora")));
  ASSERT_TRUE(fs::exists(installed("share/man/man1/Pelmora.1")));
  EXPECT_EQ(readTextFile(installed("share/man/man1/Pelmora.1")),
            readTextFile(std::string(PELMORA_SOURCE_DIR) + "/doc/Pelmora.1"));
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
      m_Prefix.path());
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
      m_Prefix.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("turn a 3-D label mask into a signed Euclidean distance map"),
            std::string::npos)
      << run.out;
}

// The sibling tool of examples/sibling, copied out of the source tree and
// built against the installed package only.
TEST_F(Install, ASiblingToolBuildsAgainstTheInstalledLibraryAndOpensAMask) {
  TemporaryDirectory work;
  const fs::path source = work.path() / "openMask";
  fs::copy(fs::path(PELMORA_SOURCE_DIR) / "examples/sibling", source);
  const std::string build = (work.path() / "build").string();
  const auto configure = runProgram(CMAKE_EXECUTABLE,
                                    {"-S", source.string(), "-B", build, "-G", "Ninja",
                                     "-DCMAKE_PREFIX_PATH=" + m_Prefix.path().string(),
                                     "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF"},
                                    work.path());
  ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
  // Nothing for its developer to learn to ignore.
  EXPECT_EQ(configure.err, "");
  const auto compile = runProgram(CMAKE_EXECUTABLE, {"--build", build}, work.path());
  ASSERT_EQ(compile.status, 0) << compile.out << compile.err;

  const std::string tool = build + "/openMask";
  const std::string sample = std::string(PELMORA_SOURCE_DIR) + "/examples/sphere64.mha";
  const auto run = runProgram(tool, {sample, "opened.mha"}, work.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.rfind("Reading <" + sample + "> ... done\n", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("Writing <opened.mha> ... done\n"), std::string::npos) << run.out;

  // Written as bytes, a type the tool itself never writes: 1 where the
  // opening keeps the object.
  EXPECT_EQ(imageComponentType(work.file("opened.mha").c_str()), itk::IOComponentEnum::UCHAR);
  auto mask = readQuietly<MaskImage>(sample);
  const auto opened = openImage(mask, mask->GetSpacing()[0] - 0.0001);
  const auto written = readQuietly<MaskImage>(work.file("opened.mha"));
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
  const auto missing = runProgram(tool, {"missing.mha", "none.mha"}, work.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("Exception caught : ", 0), 0u) << missing.err;
  EXPECT_FALSE(fs::exists(work.file("none.mha")));
}

} // namespace
