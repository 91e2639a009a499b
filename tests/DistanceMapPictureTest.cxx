// The program that draws a mask and its distance map: inside and outside in
// their own hues whatever the map holds, infinite maps included, and a clear
// failure when the two images do not belong together.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <itkRGBPixel.h>

#include "Fixtures.h"
#include "input/ReadImage.h"
#include "output/WriteImage.h"

namespace fs = std::filesystem;

namespace {

using RGBPixel = itk::RGBPixel<unsigned char>;
using PictureImage = itk::Image<RGBPixel, 2>;

struct Hues {
  std::size_t blue = 0;
  std::size_t orange = 0;
  std::size_t other = 0; // neither grey nor of the two sides' hues
};

Hues countHues(const PictureImage* picture) {
  Hues hues;
  const std::size_t count = picture->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < count; ++i) {
    const RGBPixel& p = picture->GetBufferPointer()[i];
    const int r = p[0];
    const int g = p[1];
    const int b = p[2];
    if (b > r + 40 && g < b) {
      ++hues.blue;
    } else if (r > b + 40 && g < r) {
      ++hues.orange;
    } else if (std::abs(r - g) > 8 || std::abs(g - b) > 8) {
      ++hues.other;
    }
  }
  return hues;
}

class DistanceMapPicture : public ::testing::Test {
protected:
  ToolRun draw(const std::vector<std::string>& args) {
    return runProgram(DRAW_EXECUTABLE, args, m_Directory.path());
  }

  // Writes `mask`, has the tool compute its map, and draws both.
  ToolRun drawMapOf(MaskImage::Pointer mask, const std::string& name) {
    writeMaskFile(m_Directory.file(name + ".mha"), mask);
    const auto tool = runTool({name + ".mha", name}, m_Directory.path());
    EXPECT_EQ(tool.status, 0) << tool.err;
    return draw({name + ".mha", name + "-ddm.mhd", name + ".png"});
  }

  TemporaryDirectory m_Directory;
};

TEST_F(DistanceMapPicture, DrawsEachSideInItsOwnHue) {
  struct Case {
    std::string name;
    MaskImage::Pointer mask;
    bool inside;
    bool outside;
  };
  // Not cubic, so the three slices differ in shape.
  const auto size = makeSize(20, 9, 6);
  const std::vector<Case> cases = {
      {"halfSpace", makeHalfSpace(size, 8), true, true},
      {"empty", makeImage(size), false, true},          // +inf everywhere
      {"full", makeImage(size, {}, 1, 1), true, false}, // -inf everywhere
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = drawMapOf(c.mask, c.name);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const auto picture = readQuietly<PictureImage>(m_Directory.file(c.name + ".png"));
    const Hues hues = countHues(picture);
    EXPECT_EQ(hues.blue > 0, c.inside) << hues.blue << " blue pixels";
    EXPECT_EQ(hues.orange > 0, c.outside) << hues.orange << " orange pixels";
    EXPECT_EQ(hues.other, 0u);
  }
}

TEST_F(DistanceMapPicture, RefusesAMapOfAnotherSize) {
  writeMaskFile(m_Directory.file("small.mha"), makeImage(makeSize(4, 4, 4)));
  writeMaskFile(m_Directory.file("large.mha"), makeHalfSpace(makeSize(8, 4, 4), 3));
  ASSERT_EQ(runTool({"large.mha", "large"}, m_Directory.path()).status, 0);

  const auto run = draw({"small.mha", "large-ddm.mhd", "picture.png"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("Exception caught : ", 0), 0u) << run.err;
  EXPECT_FALSE(fs::exists(m_Directory.file("picture.png")));
}

TEST_F(DistanceMapPicture, WrongArgumentCountPrintsUsageAndFails) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"a.mha", "b.mhd"}}) {
    const auto run = draw(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Format is : \ndrawDistanceMap <mask> <distance map> <output.png>\n");
  }
}

} // namespace
