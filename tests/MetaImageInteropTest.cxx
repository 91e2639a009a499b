// Another program's reader, VTK's, opens the tool's output and finds the
// values and the geometry the tool wrote.

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures.h"

namespace {

// Debian's interpreter: the one on the PATH may be another without Debian's
// Python modules.
const std::string python = "/usr/bin/python3";
const std::string vtkReader = std::string(PELMORA_SOURCE_DIR) + "/tests/readMetaImageWithVtk.py";

struct VtkView {
  std::string size;
  std::string spacing;
  std::string origin;
  std::string type;
  std::vector<double> values;
};

// Expects four description lines, in the order of the fields below, then one voxel value per line.
// A failed run is recorded but does not stop the test here, so callers must check the number of
// values before indexing them.
VtkView readWithVtk(const std::string& header) {
  const auto run = runProgram(python, {vtkReader, header}, ".");
  EXPECT_EQ(run.status, 0) << run.err;
  VtkView view;
  std::istringstream lines(run.out);
  std::string line;
  for (std::string* field : {&view.size, &view.spacing, &view.origin, &view.type}) {
    std::getline(lines, line);
    // Drops the leading label up to the first space and keeps the rest, later spaces included; a
    // line without a space is kept whole.
    const auto space = line.find(' ');
    *field = space == std::string::npos ? line : line.substr(space + 1);
  }
  while (std::getline(lines, line)) {
    // strtod also parses "inf" and "-inf", which the maps of the empty and full masks need.
    view.values.push_back(std::strtod(line.c_str(), nullptr));
  }
  return view;
}

class MetaImageInterop : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running at all.
    if (runProgram(python, {"-c", "import vtkmodules.vtkIOImage"}, ".").status != 0) {
      GTEST_SKIP() << "VTK's Python modules are not installed for " << python
                   << " (Debian package python3-vtk9; `make test` installs it)";
    }
  }

  // Runs the tool on `mask` and returns the name of the header it wrote.
  std::string distanceMapOf(MaskImage::Pointer mask, const std::string& name) {
    // The tool gets names relative to its working directory, while the returned path includes the
    // directory, because the VTK script runs elsewhere.
    writeMaskFile(m_Directory.file(name + ".mha"), mask);
    const auto run = runTool({name + ".mha", name}, m_Directory.path());
    EXPECT_EQ(run.status, 0) << run.err;
    return m_Directory.file(name + "-ddm.mhd");
  }

  TemporaryDirectory m_Directory;
};

TEST_F(MetaImageInterop, VtkReadsTheValuesAndGeometryOfAHalfSpaceMap) {
  auto mask = makeHalfSpace(makeSize(12, 12, 12), 5);
  // Spacing and origin differ on every axis, so swapped axes would show. Spacing 1.0 along x keeps
  // the distances whole numbers that float holds exactly.
  mask->SetSpacing(makeSpacing(1.0, 0.75, 2.5));
  mask->SetOrigin(makePoint(-3.5, 10.0, 0.25));

  const auto view = readWithVtk(distanceMapOf(mask, "half"));
  EXPECT_EQ(view.size, "12 12 12");
  EXPECT_EQ(view.spacing, "1.0 0.75 2.5");
  EXPECT_EQ(view.origin, "-3.5 10.0 0.25");
  EXPECT_EQ(view.type, "float 1");
  ASSERT_EQ(view.values.size(), 12u * 12u * 12u);
  const std::vector<double> firstRow(view.values.begin(), view.values.begin() + 12);
  EXPECT_EQ(firstRow, (std::vector<double>{5, 4, 3, 2, 1, 0, -1, -2, -3, -4, -5, -6}));
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < view.values.size(); ++i) {
    // x varies fastest, so i % 12 is the x index: i = 17 gives x = 5 and an expected value of 0.
    wrong += view.values[i] == 5.0 - static_cast<double>(i % 12) ? 0 : 1;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST_F(MetaImageInterop, VtkAndTheToolkitReadTheSameVoxels) {
  const auto size = makeSize(9, 7, 5);
  struct Case {
    std::string name;
    MaskImage::Pointer mask;
  };
  const std::vector<Case> cases = {
      {"random", makeRandomImage(size, 7)},
      {"empty", makeImage(size)},          // +inf everywhere
      {"full", makeImage(size, {}, 1, 1)}, // -inf everywhere
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string header = distanceMapOf(c.mask, c.name);
    const auto map = readQuietly(header);
    const auto view = readWithVtk(header);
    EXPECT_EQ(view.size, "9 7 5");
    // Must stop the test on a mismatch, as the loop below indexes the toolkit's buffer by VTK's
    // count.
    ASSERT_EQ(view.values.size(), map->GetLargestPossibleRegion().GetNumberOfPixels());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < view.values.size(); ++i) {
      // Narrowed to the map's own float type before comparing. Equality also holds between
      // infinities of one sign, where a difference would give NaN.
      differing += static_cast<float>(view.values[i]) == map->GetBufferPointer()[i] ? 0 : 1;
    }
    EXPECT_EQ(differing, 0u);
  }
}

} // namespace
