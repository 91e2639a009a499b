/*
 * Checks the closing and opening helpers, their ball kernels and their radius rules against small
 * hand-computed masks and against plain reference implementations. The fixed tests come first and
 * pin down one rule each: radius rounding, refused inputs, border handling, buffer ownership and
 * console text. After them a parameterized test builds a random mask per table row, computes the
 * plain result once, and runs each implementation in the `morphologies` table that has the row's
 * operation. Helpers that print are mostly run through `quietly`, and inputs are copied beforehand
 * so that a write to them shows up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <itkBinaryDilateImageFilter.h>
#include <itkBinaryErodeImageFilter.h>
#include <itkConstantPadImageFilter.h>
#include <itkRegionOfInterestImageFilter.h>

#include "ByteFlagMorphology.h"
#include "PlainOracles.h"
#include "TestImages.h"
#include "morphology/BinaryMorphology.h"

using namespace plain;

namespace {

using Voxels = std::vector<std::pair<itk::Index<3>, MaskPixel>>;

// Voxels are set in list order, so an index listed twice ends with its last value. The opening
// cases rely on this: a slab of 1s followed by {(2, 2, 2), 7} gives a slab with a 7 inside it.
MaskImage::Pointer makeVoxels(const itk::Size<3>& size, const Voxels& voxels) {
  auto image = makeImage(size);
  for (const auto& [index, value] : voxels) {
    image->SetPixel(index, value);
  }
  return image;
}

// Stream formatting keeps six significant digits, so a spacing of 1/36 reads 0.0277778 and a tiny
// one such as 1e-300 does not collapse to zero as it would with std::to_string.
std::string spacingText(const MaskImage::SpacingType& s) {
  std::ostringstream text;
  text << "[" << s[0] << ", " << s[1] << ", " << s[2] << "]";
  return text.str();
}

// Runs `step` with standard output captured, so that the tests' own log stays
// readable; returns what it wrote.
std::string quietly(const std::function<void()>& step) {
  // googletest allows one stdout capture at a time, so `step` must not start another one or call
  // `quietly` itself.
  testing::internal::CaptureStdout();
  step();
  return testing::internal::GetCapturedStdout();
}

// Compares voxel by voxel and reports the number of differences with the position and values of
// the first, instead of one failure per voxel. Sizes are compared first because the loops below
// index both masks with the expected size; two empty masks of equal size match.
testing::AssertionResult matches(const MaskImage* image, const PlainMask& expected) {
  const auto actual = toPlain(image);
  if (actual.size != expected.size) {
    return testing::AssertionFailure() << "sizes differ";
  }
  // In the condition below, the counter goes up only when the values differ, and the text is
  // written only while it was still 0. So each mismatch is counted but just the first one is
  // described.
  std::size_t mismatches = 0;
  std::ostringstream first;
  for (Coordinate z = 0; z < expected.size[2]; ++z)
    for (Coordinate y = 0; y < expected.size[1]; ++y)
      for (Coordinate x = 0; x < expected.size[0]; ++x)
        if (actual.at(x, y, z) != expected.at(x, y, z) && mismatches++ == 0) {
          first << "first at (" << x << ", " << y << ", " << z << "): got " << actual.at(x, y, z)
                << ", expected " << expected.at(x, y, z);
        }
  if (mismatches == 0) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << mismatches << " voxels differ, " << first.str();
}

// The buffered region is held against the expected largest region, so the result must be fully in
// memory and not just claim the right extent.
void expectSameGeometry(const MaskImage* actual, const MaskImage* expected) {
  EXPECT_EQ(actual->GetLargestPossibleRegion(), expected->GetLargestPossibleRegion());
  EXPECT_EQ(actual->GetBufferedRegion(), expected->GetLargestPossibleRegion());
  EXPECT_EQ(actual->GetSpacing(), expected->GetSpacing());
  EXPECT_EQ(actual->GetOrigin(), expected->GetOrigin());
  EXPECT_EQ(actual->GetDirection(), expected->GetDirection());
}

// A spacing, origin and rotated direction that no filter would keep by accident.
void setOddGeometry(MaskImage* image, const MaskImage::SpacingType& spacing) {
  image->SetSpacing(spacing);
  // These coordinates are exact in binary (eighths at the finest), so storing them rounds nothing
  // and exact comparison is fair.
  image->SetOrigin(makePoint(-3.5, 12.25, 0.125));
  image->SetDirection(makeQuarterTurn());
}

// ---------------------------------------------------------------------------
// The helpers as the toolkit's filters do them: pad, dilate, erode, crop. They
// are held to the same rules as the fast kernels below, since a toolkit
// upgrade could change those rules under us.

MaskImage::Pointer dilateWithTheToolkit(MaskImage::Pointer image, const BallKernel& kernel) {
  using DilateType = itk::BinaryDilateImageFilter<MaskImage, MaskImage, BallKernel>;
  // Pixels equal to the foreground value are the ones spread; a ball cell that falls outside the
  // image is simply dropped, so a 1 in a corner of a 3D image with radius 1 marks 7 voxels.
  auto dilate = DilateType::New();
  dilate->SetInput(image);
  dilate->SetKernel(kernel);
  // The filter's default foreground is the largest pixel value, not our label.
  dilate->SetForegroundValue(1);
  dilate->Update();
  return dilate->GetOutput();
}

// Outside the image counts as foreground here, so a full mask keeps its faces. That is the right
// rule for an opening, but a closing has to pad first.
MaskImage::Pointer erodeWithTheToolkit(MaskImage::Pointer image, const BallKernel& kernel) {
  using ErodeType = itk::BinaryErodeImageFilter<MaskImage, MaskImage, BallKernel>;
  auto erode = ErodeType::New();
  erode->SetInput(image);
  erode->SetKernel(kernel);
  // Must be the same label as in the dilation, or the two steps of a closing or opening would work
  // on different voxels.
  erode->SetForegroundValue(1);
  erode->Update();
  return erode->GetOutput();
}

// Pads with zeros, dilates, erodes and crops back. Without the padding, the erosion would see
// foreground beyond the faces: a lone 1 at x = 1 dilates to x = 0..2, and x = 0 would then survive
// because x = -1 counts as set. With padding x = -1 is a real 0 and x = 0 is eroded again.
MaskImage::Pointer closeWithTheToolkit(MaskImage::Pointer image, double radius) {
  using PadType = itk::ConstantPadImageFilter<MaskImage, MaskImage>;
  using CropType = itk::RegionOfInterestImageFilter<MaskImage, MaskImage>;
  const auto radii = kernelRadius(image->GetSpacing(), radius);
  MaskImage::SizeType bound;
  // One margin serves all three axes, the largest radius plus one: radii [1, 1, 4] pad each side
  // by 5, so 13 voxels along an axis become 23.
  bound.Fill(closingMargin(radii));
  const auto kernel = createBall(radii);

  auto pad = PadType::New();
  pad->SetInput(image);
  pad->SetConstant(0);
  pad->SetPadLowerBound(bound);
  pad->SetPadUpperBound(bound);
  pad->Update();

  // The order makes it a closing; eroding first would give an opening.
  const auto dilated = dilateWithTheToolkit(pad->GetOutput(), kernel);
  const auto eroded = erodeWithTheToolkit(dilated, kernel);

  auto crop = CropType::New();
  crop->SetInput(eroded);
  // Padding extends the region towards lower indices and leaves the original voxels at their own
  // indices, so the input's region still selects exactly them. The cropped image starts at index
  // 0, with its origin moved to the first voxel kept.
  crop->SetRegionOfInterest(image->GetLargestPossibleRegion());
  crop->Update();
  return crop->GetOutput();
}

// No padding here: the erosion's foreground border is what lets a thin part touching a face
// survive, while the same part in the interior is removed.
MaskImage::Pointer openWithTheToolkit(MaskImage::Pointer image, double radius) {
  const auto kernel = createBall(kernelRadius(image->GetSpacing(), radius));
  const auto eroded = erodeWithTheToolkit(image, kernel);
  return dilateWithTheToolkit(eroded, kernel);
}

// The tool's kernels, the byte-flag ones they replaced and the toolkit's
// filters doing the same; an operation one of them lacks is null. The tool
// does a dilation and an erosion only inside its closing and opening.
struct Morphology {
  const char* name;
  // These two take a finished ball in voxels. The closing and opening below take a radius in
  // physical units and work out the ball from the image's spacing, so the spacing must be set
  // before they are called.
  MaskImage::Pointer (*dilate)(MaskImage::Pointer, const BallKernel&);
  MaskImage::Pointer (*erode)(MaskImage::Pointer, const BallKernel&);
  MaskImage::Pointer (*close)(MaskImage::Pointer, double);
  MaskImage::Pointer (*open)(MaskImage::Pointer, double);
  // Turns on the ownership checks in the table test: the result must be a different image from the
  // input, with no other reference to it.
  bool fast;
};
// Each entry gives both `dilate` and `erode` or neither, which the border test relies on when it
// tests just `dilate` for null. The closing and the opening are checked for null separately, since
// "byte flags" has one and not the other.
const Morphology morphologies[] = {
    {"toolkit", dilateWithTheToolkit, erodeWithTheToolkit, closeWithTheToolkit, openWithTheToolkit,
     false},
    {"byte flags", byteFlag::dilateImage, byteFlag::erodeImage, nullptr, byteFlag::openImage, true},
    {"tool", nullptr, nullptr, closeImage, openImage, true}};

// Same region, spacing, origin and direction, bit for bit.
void expectIdenticalGeometry(const MaskImage* actual, const MaskImage* expected) {
  // Unlike `expectSameGeometry`, this compares the raw bytes of spacing, origin and direction, so
  // even 0.0 against -0.0 counts as a difference. The buffered regions are compared with each
  // other.
  EXPECT_EQ(actual->GetLargestPossibleRegion(), expected->GetLargestPossibleRegion());
  EXPECT_EQ(actual->GetBufferedRegion(), expected->GetBufferedRegion());
  EXPECT_EQ(
      std::memcmp(&actual->GetSpacing(), &expected->GetSpacing(), sizeof(MaskImage::SpacingType)),
      0);
  EXPECT_EQ(std::memcmp(&actual->GetOrigin(), &expected->GetOrigin(), sizeof(MaskImage::PointType)),
            0);
  EXPECT_EQ(std::memcmp(&actual->GetDirection(), &expected->GetDirection(),
                        sizeof(MaskImage::DirectionType)),
            0);
}

} // namespace

// ---------------------------------------------------------------------------
// Kernel radius and margin

TEST(BinaryMorphology, KernelRadiusRoundsTheQuotientUpPerAxis) {
  // The kernel is ceil(radius / spacing) on each axis, with negative results raised to 0, and the
  // margin is the largest of the three plus 1.
  struct Case {
    std::array<double, 3> spacing;
    double radius;
    std::array<MaskImage::SizeValueType, 3> kernel;
    MaskImage::SizeValueType margin;
  };
  // For spacing {2, 2, 0.5} and radius 1.9999 the quotients are 0.99995, 0.99995 and 3.9998, which
  // round up to {1, 1, 4}, margin 5. For {1, 2, 4} and radius 3 they are 3, 1.5 and 0.75, giving
  // {3, 2, 1}. Radius -1.9999 on spacing 2 gives -0.99995, which rounds up to zero and is still
  // accepted.
  const Case cases[] = {
      {{1, 1, 1}, 1 - 0.0001, {1, 1, 1}, 2},
      {{0.5, 0.5, 2}, 0.5 - 0.0001, {1, 1, 1}, 2},
      {{2, 2, 0.5}, 2 - 0.0001, {1, 1, 4}, 5},
      {{1, 1, 1}, 2, {2, 2, 2}, 3},
      {{1, 2, 4}, 3, {3, 2, 1}, 4},
      {{1, 1, 1}, 0, {0, 0, 0}, 1},
      {{1, 1, 1}, -0.0, {0, 0, 0}, 1},
      {{1, 1, 1}, -0.5, {0, 0, 0}, 1},
      {{2, 2, 2}, -1.9999, {0, 0, 0}, 1},
      {{1, 3, 1}, 1.5, {2, 1, 2}, 3},
  };
  for (const auto& c : cases) {
    const auto spacing = makeSpacing(c.spacing[0], c.spacing[1], c.spacing[2]);
    SCOPED_TRACE("radius " + std::to_string(c.radius) + " spacing " + spacingText(spacing));
    const auto kernel = kernelRadius(spacing, c.radius);
    EXPECT_EQ(kernel[0], c.kernel[0]);
    EXPECT_EQ(kernel[1], c.kernel[1]);
    EXPECT_EQ(kernel[2], c.kernel[2]);
    EXPECT_EQ(closingMargin(kernel), c.margin);
  }
}

// A refused radius must raise an exception whose text names the radius, the spacing and the
// reason, so that a user can tell which input to change.
TEST(BinaryMorphology, RejectsRadiiThatMakeNoKernel) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::array<double, 3> spacing;
    double radius;
    // The trailing blank ends the number: without it, "radius 1" would also be found in "radius
    // 1e+20" or "radius 10000000".
    const char* radiusText;
    const char* spacingText;
    // Identifies which check refused the input. With spacing {-1, -1, -1} and radius 0 each
    // quotient is a harmless zero, so that row passes only if the spacing is checked for itself.
    const char* reason;
  };
  // In the last three rows the kernel is too large in different ways: 1e300 / 1e-300 is infinite,
  // 1e20 is finite but beyond a 64-bit integer, and 1e7 fits on each axis while its box of (2e7 +
  // 1) cubed, about 8e21 cells, exceeds the 1.8e19 a 64-bit count can hold.
  const Case cases[] = {
      {{1, 0, 1}, 1, "radius 1 ", "spacing [1, 0, 1]", "positive and finite"},
      {{1, 1, -1}, 0.5, "radius 0.5 ", "spacing [1, 1, -1]", "positive and finite"},
      {{-1, -1, -1}, 0, "radius 0 ", "spacing [-1, -1, -1]", "positive and finite"},
      {{inf, 1, 1}, 1, "radius 1 ", "spacing [inf, 1, 1]", "positive and finite"},
      {{1, nan, 1}, 1, "radius 1 ", "spacing [1, nan, 1]", "positive and finite"},
      {{1, 1, 1}, nan, "radius nan ", "spacing [1, 1, 1]", "radius must be finite"},
      {{1, 1, 1}, inf, "radius inf ", "spacing [1, 1, 1]", "radius must be finite"},
      {{1, 1, 1}, -inf, "radius -inf ", "spacing [1, 1, 1]", "radius must be finite"},
      // A quotient of exactly -1 already has no kernel; one axis is enough.
      {{1, 1, 1}, -1, "radius -1 ", "spacing [1, 1, 1]", "above -1"},
      {{2, 2, 0.5}, -0.75, "radius -0.75 ", "spacing [2, 2, 0.5]", "above -1"},
      // The quotient overflows to infinity.
      {{1, 1, 1e-300}, 1e300, "radius 1e+300 ", "spacing [1, 1, 1e-300]", "too large"},
      {{1, 1, 1}, 1e20, "radius 1e+20 ", "spacing [1, 1, 1]", "too large"},
      // Each axis alone is fine, but the box of cells cannot be addressed.
      {{1, 1, 1}, 1e7, "radius 10000000 ", "spacing [1, 1, 1]", "too large"},
  };
  for (const auto& c : cases) {
    const auto spacing = makeSpacing(c.spacing[0], c.spacing[1], c.spacing[2]);
    SCOPED_TRACE(std::string(c.radiusText) + c.spacingText);
    try {
      kernelRadius(spacing, c.radius);
      // Reached when nothing was thrown; without it such a case would pass unnoticed, as the
      // checks are in the catch block.
      ADD_FAILURE() << "no exception";
    } catch (const itk::ExceptionObject& e) {
      const std::string description = e.GetDescription();
      EXPECT_NE(description.find(c.radiusText), std::string::npos) << description;
      EXPECT_NE(description.find(c.spacingText), std::string::npos) << description;
      EXPECT_NE(description.find(c.reason), std::string::npos) << description;
    }
  }
}

TEST(BinaryMorphology, HelpersRejectBeforeWritingOrBuildingAnything) {
  // An image can carry a negative spacing (the toolkit only warns), and a
  // quotient of -1 or less is reachable on any spacing.
  struct Case {
    MaskImage::SpacingType spacing;
    double radius;
  };
  // For the third case only the quotients on x and y are out of range: -0.6 / 0.5 is -1.2, while
  // -0.6 / 2 is -0.3. One such axis is enough.
  const Case cases[] = {
      {makeSpacing(1, -1, 1), 0.9999},
      {makeSpacing(1, 1, 1), -1},
      {makeSpacing(0.5, 0.5, 2), -0.6},
      {makeSpacing(1, 1, 1), 1e7},
  };
  // The warning switch is global to the toolkit, so its earlier state is kept and put back after
  // the loop; otherwise later tests would run without warnings.
  const auto previousWarnings = itk::Object::GetGlobalWarningDisplay();
  itk::Object::GlobalWarningDisplayOff();
  for (const auto& c : cases) {
    SCOPED_TRACE("radius " + std::to_string(c.radius) + " spacing " + spacingText(c.spacing));
    auto image = makeImage(makeSize(4, 4, 4), {makeIndex(1, 1, 1)});
    image->SetSpacing(c.spacing);
    // The capture spans both calls and must stay empty, which shows that the radius is checked
    // before the first step is announced.
    testing::internal::CaptureStdout();
    EXPECT_THROW(closeImage(image, c.radius), itk::ExceptionObject);
    EXPECT_THROW(openImage(image, c.radius), itk::ExceptionObject);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The image's one labelled voxel is still there, so neither refused call cleared or spread it.
    EXPECT_EQ(countValue(image.GetPointer(), 1), 1u);
  }
  itk::Object::SetGlobalWarningDisplay(previousWarnings);
}

// The limit is on the box of the kernel, the product of 2r + 1 over the axes, and not on the cells
// inside the ball or on any single radius.
TEST(BinaryMorphology, RefusesAKernelWhoseBoxExceedsTheLimit) {
  struct Case {
    std::array<double, 3> spacing;
    double radius;
    std::array<MaskImage::SizeValueType, 3> kernel;
    bool accepted;
  };
  // The first pairs sit just on either side of the limit of 16384. Spacing 1/36 with radius 0.9999
  // gives the quotient 35.9964, so radius 36 and 73 cells across; spacing 1/37 gives 37 and 75.
  // Radius 20 on unit spacing already makes 41 x 41 x 41 = 68921 cells.
  const Case cases[] = {
      // 3 x 73 x 73 = 15987 cells, and 3 x 75 x 75 = 16875.
      {{1, 1.0 / 36, 1.0 / 36}, 0.9999, {1, 36, 36}, true},
      {{1, 1.0 / 37, 1.0 / 37}, 0.9999, {1, 37, 37}, false},
      // A long thin kernel: 3 x 1819 x 3 = 16371 cells, and 3 x 1821 x 3.
      {{1e9, 1, 1e9}, 909, {1, 909, 1}, true},
      {{1e9, 1, 1e9}, 910, {1, 910, 1}, false},
      {{1, 1, 1}, 20, {20, 20, 20}, false},
      // The slow cases once seen: a thousandth of the first spacing, and a
      // first spacing a hundred times the others.
      {{1, 0.001, 0.001}, 0.9999, {1, 1000, 1000}, false},
      {{100, 1, 1}, 99.9999, {1, 100, 100}, false},
  };
  for (const auto& c : cases) {
    const auto spacing = makeSpacing(c.spacing[0], c.spacing[1], c.spacing[2]);
    SCOPED_TRACE("radius " + std::to_string(c.radius) + " spacing " + spacingText(spacing));
    // An accepted kernel is only computed, not applied, so this branch stays quick even with
    // nearly 16384 cells.
    if (c.accepted) {
      const auto kernel = kernelRadius(spacing, c.radius);
      EXPECT_EQ(kernel, makeSize(c.kernel[0], c.kernel[1], c.kernel[2]));
      continue;
    }
    // A tiny image is enough, because the refusal depends on the kernel alone.
    auto image = makeImage(makeSize(2, 2, 2));
    image->SetSpacing(spacing);
    testing::internal::CaptureStdout();
    try {
      closeImage(image, c.radius);
      ADD_FAILURE() << "no exception";
    } catch (const itk::ExceptionObject& e) {
      const std::string description = e.GetDescription();
      // The rows with a first radius of 1 also check that the message names the kernel. The [20,
      // 20, 20] row does not fit the text built here and is checked for the limit only.
      if (c.kernel[0] == 1) {
        const std::string kernel = "the kernel [1, " + std::to_string(c.kernel[1]) + ", " +
                                   std::to_string(c.kernel[2]) + "]";
        EXPECT_NE(description.find(kernel), std::string::npos) << description;
      }
      EXPECT_NE(description.find("more than the 16384 a closing takes"), std::string::npos)
          << description;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

// Runs all 125 radii from 0 to 4 per axis plus a few large or lopsided ones, where rounding at the
// edge of the ellipsoid is most likely to differ.
TEST(BinaryMorphology, BallIsCellForCellTheToolkitsBall) {
  std::vector<MaskImage::SizeType> radii;
  for (MaskImage::SizeValueType x = 0; x <= 4; ++x)
    for (MaskImage::SizeValueType y = 0; y <= 4; ++y)
      for (MaskImage::SizeValueType z = 0; z <= 4; ++z) {
        radii.push_back(makeSize(x, y, z));
      }
  for (const auto& r : {makeSize(1, 36, 36), makeSize(1, 909, 1), makeSize(12, 7, 19),
                        makeSize(0, 61, 44), makeSize(1, 1, 800)}) {
    radii.push_back(r);
  }
  for (const auto& radius : radii) {
    SCOPED_TRACE(std::to_string(radius[0]) + ", " + std::to_string(radius[1]) + ", " +
                 std::to_string(radius[2]));
    BallKernel toolkit;
    toolkit.SetRadius(radius);
    toolkit.CreateStructuringElement();
    BallKernel ours;
    quietly([&] { ours = createBall(radius); });
    // Has to stop the test on failure: std::equal below walks the toolkit's cells by the length of
    // ours and would run past the end if ours had more.
    ASSERT_EQ(ours.Size(), toolkit.Size());
    EXPECT_TRUE(std::equal(ours.Begin(), ours.End(), toolkit.Begin()));
  }
}

// ---------------------------------------------------------------------------
// The toolkit's ball, dilation and erosion: the contract the helpers rely on

TEST(BinaryMorphology, BallCellsFollowTheEllipsoidRule) {
  struct Case {
    std::array<MaskImage::SizeValueType, 3> radius;
    std::size_t cells;
  };
  // The counts fit an ellipsoid with half axes of r + 0.5. For {1, 1, 1} the edge cell (1, 1, 0)
  // gives 2 / 2.25 = 0.89 and is in, while the corner gives 3 / 2.25 = 1.33 and is out: 27 - 8 =
  // 19. For {1, 1, 2} the layers from z = -2 to 2 hold 1, 5, 9, 5 and 1 cells, 21 in all.
  const Case cases[] = {
      {{0, 0, 0}, 1},  {{1, 1, 0}, 9},   {{1, 1, 1}, 19}, {{1, 1, 2}, 21}, {{1, 1, 4}, 49},
      {{2, 2, 2}, 81}, {{3, 3, 3}, 179}, {{0, 2, 1}, 11}, {{4, 1, 0}, 23}, {{2, 3, 1}, 61},
  };
  for (const auto& c : cases) {
    const auto radius = makeSize(c.radius[0], c.radius[1], c.radius[2]);
    SCOPED_TRACE(std::to_string(c.radius[0]) + ", " + std::to_string(c.radius[1]) + ", " +
                 std::to_string(c.radius[2]));
    BallKernel kernel;
    quietly([&] { kernel = createBall(radius); });
    ASSERT_EQ(kernel.GetRadius(), radius);
    const MaskImage::SizeValueType box =
        (2 * c.radius[0] + 1) * (2 * c.radius[1] + 1) * (2 * c.radius[2] + 1);
    ASSERT_EQ(static_cast<MaskImage::SizeValueType>(kernel.Size()), box);
    std::size_t cells = 0;
    // Each cell is held against the plain rule at its own offset, so a wrong cell is reported by
    // position and two errors cannot cancel out in the total.
    for (unsigned int i = 0; i < kernel.Size(); ++i) {
      const auto offset = kernel.GetOffset(i);
      const bool expected = inBall(toArray(radius), {offset[0], offset[1], offset[2]});
      EXPECT_EQ(kernel[i], expected ? 1 : 0)
          << "cell (" << offset[0] << ", " << offset[1] << ", " << offset[2] << ")";
      cells += kernel[i] != 0 ? 1 : 0;
    }
    EXPECT_EQ(cells, c.cells);
    // The plain implementation's list of offsets must agree as well, since the table test takes
    // its expected results from it.
    EXPECT_EQ(ballOffsets(toArray(radius)).size(), c.cells);
  }
}

TEST(BinaryMorphology, BorderCountsAsBackgroundForDilationAndForegroundForErosion) {
  // A ball of radius 1 is the 3 x 3 x 3 box without its 8 corners. At an image corner 8 box cells
  // lie inside, one of them a corner of the box, which leaves the 7 expected below.
  const auto radius = makeSize(1, 1, 1);
  // A 1 in a corner reaches only the 7 in-image cells of its ball.
  auto corner = makeImage(makeSize(4, 4, 4), {makeIndex(0, 0, 0)});
  // A full image loses nothing to its border.
  auto full = makeImage(makeSize(4, 4, 4), {}, 0, 1);
  // A single 0 in a corner of a full image takes its 7 in-image ball cells.
  auto hole = makeImage(makeSize(4, 4, 4), {makeIndex(3, 3, 3)}, 0, 1);
  // All implementations share the same three inputs, so one that wrote to its input would disturb
  // the checks of those after it.
  for (const auto& morphology : morphologies) {
    if (morphology.dilate == nullptr) {
      continue;
    }
    SCOPED_TRACE(morphology.name);
    MaskImage::Pointer dilatedCorner;
    MaskImage::Pointer erodedFull;
    MaskImage::Pointer erodedHole;
    quietly([&] {
      const auto kernel = createBall(radius);
      dilatedCorner = morphology.dilate(corner, kernel);
      erodedFull = morphology.erode(full, kernel);
      erodedHole = morphology.erode(hole, kernel);
    });
    EXPECT_EQ(countValue(dilatedCorner.GetPointer(), 1), 7u);
    EXPECT_EQ(dilatedCorner->GetPixel(makeIndex(1, 1, 0)), 1);
    // The diagonal neighbour is a corner of the box and not part of the ball, so it stays 0; (2,
    // 2, 2) below stays 1 for the same reason.
    EXPECT_EQ(dilatedCorner->GetPixel(makeIndex(1, 1, 1)), 0);
    EXPECT_EQ(countValue(erodedFull.GetPointer(), 1), 64u);
    EXPECT_EQ(countValue(erodedHole.GetPointer(), 0), 7u);
    EXPECT_EQ(erodedHole->GetPixel(makeIndex(2, 2, 2)), 1);
  }
}

// ---------------------------------------------------------------------------
// closeImage

TEST(BinaryMorphology, ClosingFillsSlitsAndCavitiesButBridgesNoGap) {
  struct Case {
    const char* name;
    itk::Size<3> size;
    Voxels input;
    // Voxels where the expected result differs from the input; an empty list means the closing
    // must change nothing.
    Voxels changes;
  };
  Voxels planes;
  Voxels filledGap;
  for (Coordinate z = 0; z < 5; ++z) {
    for (Coordinate y = 0; y < 5; ++y) {
      planes.push_back({makeIndex(0, y, z), 1});
      planes.push_back({makeIndex(2, y, z), 1});
      // At (1, 0, 0) the erosion looks at (1, -1, -1), which is diagonal to the nearest plane
      // voxels and so was never dilated. The four corners of the gap therefore stay open and 21 of
      // its 25 voxels are filled.
      const bool corner = (y == 0 || y == 4) && (z == 0 || z == 4);
      if (!corner) {
        filledGap.push_back({makeIndex(1, y, z), 1});
      }
    }
  }
  // The hollow block is a 3 x 3 x 3 cube without its centre, 26 voxels; the ring is just its
  // middle layer, 8 voxels. In both, the dilation covers the whole ball around the centre, so the
  // erosion leaves the centre set.
  Voxels hollowBlock;
  Voxels ring;
  for (Coordinate z = 1; z <= 3; ++z) {
    for (Coordinate y = 1; y <= 3; ++y) {
      for (Coordinate x = 1; x <= 3; ++x) {
        if (x != 2 || y != 2 || z != 2) {
          hollowBlock.push_back({makeIndex(x, y, z), 1});
        }
        if (z == 2 && (x != 2 || y != 2)) {
          ring.push_back({makeIndex(x, y, z), 1});
        }
      }
    }
  }
  // A 2 that the dilation reaches loses its label for good. The one at (1, 2, 2) lies where the
  // gap is filled and becomes 1; the one at (1, 0, 0) becomes 1, is eroded again and ends as 0,
  // not as 2.
  Voxels planesWithTwos = planes;
  planesWithTwos.push_back({makeIndex(1, 2, 2), 2});
  planesWithTwos.push_back({makeIndex(1, 0, 0), 2});
  Voxels gapWithTwos = filledGap;
  gapWithTwos.push_back({makeIndex(1, 0, 0), 0});

  // Two single voxels one apart stay separate: keeping (2, 1, 1) would need (2, 2, 2) dilated, and
  // that is diagonal to both of them. The twos at (6, 6, 6) and (5, 6, 6) are out of reach of the
  // only 1 and keep their label.
  const Case cases[] = {
      {"two single voxels one apart",
       makeSize(5, 3, 3),
       {{makeIndex(1, 1, 1), 1}, {makeIndex(3, 1, 1), 1}},
       {}},
      {"two planes one apart", makeSize(5, 5, 5), planes, filledGap},
      {"hollow block", makeSize(5, 5, 5), hollowBlock, {{makeIndex(2, 2, 2), 1}}},
      {"ring of eight", makeSize(5, 5, 5), ring, {{makeIndex(2, 2, 2), 1}}},
      {"twos near and far from a 1",
       makeSize(7, 7, 7),
       {{makeIndex(2, 2, 2), 1},
        {makeIndex(3, 2, 2), 2},
        {makeIndex(6, 6, 6), 2},
        {makeIndex(5, 6, 6), 2}},
       {{makeIndex(3, 2, 2), 0}}},
      {"twos in the gap between planes", makeSize(5, 5, 5), planesWithTwos, gapWithTwos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = makeVoxels(c.size, c.input);
    auto expected = makeVoxels(c.size, c.input);
    for (const auto& [index, value] : c.changes) {
      expected->SetPixel(index, value);
    }
    MaskImage::Pointer closed;
    quietly([&] { closed = closeImage(image, 1 - 0.0001); });
    EXPECT_TRUE(matches(closed, toPlain(expected)));
  }
}

TEST(BinaryMorphology, ClosingKeepsOnesGeometryAndInput) {
  const MaskImage::SpacingType spacings[] = {makeSpacing(1, 1, 1), makeSpacing(0.5, 0.5, 2),
                                             makeSpacing(2, 2, 0.5)};
  unsigned int seed = 3;
  for (const auto& spacing : spacings) {
    SCOPED_TRACE(spacingText(spacing));
    // Ones against every face, so the border cannot wear them away either.
    auto image = makeRandomImage(makeSize(7, 6, 5), seed++, {0, 1, 1, 2});
    setOddGeometry(image, spacing);
    const auto before = copyImage(image.GetPointer());
    MaskImage::Pointer closed;
    // Just under the first spacing gives a first radius of 1. The other axes follow from their own
    // spacing, so {2, 2, 0.5} gives [1, 1, 4].
    quietly([&] { closed = closeImage(image, spacing[0] - 0.0001); });

    // `image` is still held here, so the closing may not work in place; the comparisons with
    // `before` depend on a separate result.
    ASSERT_NE(closed.GetPointer(), image.GetPointer());
    expectSameGeometry(closed, before);
    EXPECT_EQ(closed->GetLargestPossibleRegion().GetIndex(), makeIndex(0, 0, 0));
    expectSameGeometry(image, before);
    EXPECT_TRUE(sameVoxels(image.GetPointer(), before.GetPointer()));
    const auto* in = before->GetBufferPointer();
    const auto* out = closed->GetBufferPointer();
    for (std::size_t i = 0; i < before->GetLargestPossibleRegion().GetNumberOfPixels(); ++i) {
      if (in[i] == 1) {
        // A closing may add 1s but never remove one. Other labels are left out of this check
        // because they can change.
        EXPECT_EQ(out[i], 1) << "voxel " << i;
      }
    }
    // The result belongs to the caller alone and nothing inside the helper, such as a filter,
    // still refers to it.
    EXPECT_EQ(closed->GetReferenceCount(), 1);
  }
}

TEST(BinaryMorphology, ClosingOfARegionNotStartingAtZeroKeepsPhysicalPositions) {
  auto atZero = makeRandomImage(makeSize(6, 5, 4), 7, {0, 1, 1, 2});
  auto shifted = copyImage(atZero.GetPointer());
  MaskImage::RegionType region(makeIndex(2, -1, 3), makeSize(6, 5, 4));
  // Changes only the indices of the voxels, not the buffer: the same values now start at (2, -1,
  // 3), so both images must close to the same voxels.
  shifted->SetRegions(region);
  MaskImage::Pointer closedAtZero;
  MaskImage::Pointer closedShifted;
  quietly([&] {
    closedAtZero = closeImage(atZero, 0.9999);
    closedShifted = closeImage(shifted, 0.9999);
  });
  EXPECT_TRUE(sameVoxels(closedShifted.GetPointer(), closedAtZero.GetPointer()));
  MaskImage::PointType firstVoxel;
  // The result starts at index 0, so its origin has to move to where index (2, -1, 3) lay in
  // space; keeping the old origin would shift the mask.
  shifted->TransformIndexToPhysicalPoint(region.GetIndex(), firstVoxel);
  EXPECT_EQ(closedShifted->GetOrigin(), firstVoxel);
  EXPECT_EQ(closedShifted->GetLargestPossibleRegion().GetSize(), region.GetSize());
}

TEST(BinaryMorphology, ClosingTakesOverOnlyAnImageNothingElseSees) {
  // Handed over with a region away from index 0: the closing lands in the
  // image's own buffer, which now starts at 0 with every voxel where it was.
  auto original = makeRandomImage(makeSize(70, 5, 4), 5, {0, 1, 1, 2});
  setOddGeometry(original, makeSpacing(1, 1, 1));
  const MaskImage::RegionType region(makeIndex(2, -1, 3), makeSize(70, 5, 4));
  original->SetRegions(region);
  MaskImage::Pointer expected;
  // `original` is passed as a copy of the pointer and stays referenced here, so this result comes
  // from the path that must use a buffer of its own.
  quietly([&] { expected = closeImage(original, 0.9999); });

  auto handed = copyImage(original.GetPointer());
  // Taken before the move, since `handed` no longer refers to the image afterwards. An equal
  // address below shows that the closing reused the memory.
  const MaskPixel* buffer = handed->GetBufferPointer();
  MaskImage::Pointer closed;
  quietly([&] { closed = closeImage(std::move(handed), 0.9999); });
  EXPECT_EQ(closed->GetBufferPointer(), buffer);
  EXPECT_EQ(closed->GetReferenceCount(), 1);
  expectIdenticalGeometry(closed, expected);
  EXPECT_TRUE(sameVoxels(closed.GetPointer(), expected.GetPointer()));

  // An image whose buffer another image shares is left alone, however it is
  // handed over.
  auto sharing = MaskImage::New();
  sharing->CopyInformation(original);
  sharing->SetRegions(original->GetLargestPossibleRegion());
  // The image itself has a single reference, but its pixel container has two owners. Checking only
  // the image's reference count would let the closing overwrite `original`.
  sharing->SetPixelContainer(original->GetPixelContainer());
  const auto before = copyImage(original.GetPointer());
  quietly([&] { closed = closeImage(std::move(sharing), 0.9999); });
  EXPECT_NE(closed->GetBufferPointer(), original->GetBufferPointer());
  EXPECT_TRUE(sameVoxels(original.GetPointer(), before.GetPointer()));
  EXPECT_TRUE(sameVoxels(closed.GetPointer(), expected.GetPointer()));
}

// Memory a caller lent an image (imported, not managed by it) stays the
// caller's however the image is handed over: neither helper writes it, and
// each result is what an image of its own gives.
TEST(BinaryMorphology, HelpersNeverWriteMemoryACallerLent) {
  using Helper = MaskImage::Pointer (*)(MaskImage::Pointer, double);
  const struct {
    const char* name;
    Helper helper;
  } helpers[] = {{"closeImage", closeImage}, {"openImage", openImage}};
  // Slits and cavities for the closing to fill, thin parts for the opening
  // to take.
  const auto mask = makeRandomImage(makeSize(70, 9, 8), 11, {0, 1, 1, 2});
  const auto count = mask->GetLargestPossibleRegion().GetNumberOfPixels();
  for (const auto& h : helpers) {
    SCOPED_TRACE(h.name);
    MaskImage::Pointer expected;
    quietly([&] { expected = h.helper(copyImage(mask.GetPointer()), 0.9999); });

    // Declared before the image that borrows it, so the memory outlives the borrower.
    std::vector<MaskPixel> lent(mask->GetBufferPointer(), mask->GetBufferPointer() + count);
    auto borrower = MaskImage::New();
    borrower->CopyInformation(mask);
    borrower->SetRegions(mask->GetLargestPossibleRegion());
    // The false leaves the memory under the caller's control, so the container does not free it.
    // The image is then the only holder of its container, and just this flag tells that the voxels
    // are someone else's.
    borrower->GetPixelContainer()->SetImportPointer(lent.data(), count, false);
    MaskImage::Pointer result;
    quietly([&] { result = h.helper(std::move(borrower), 0.9999); });

    EXPECT_EQ(std::memcmp(lent.data(), mask->GetBufferPointer(), count * sizeof(MaskPixel)), 0);
    // A result still pointing into the lent memory would dangle once the caller frees it, even if
    // nothing had been written.
    EXPECT_NE(result->GetBufferPointer(), lent.data());
    EXPECT_TRUE(sameVoxels(result.GetPointer(), expected.GetPointer()));
    expectIdenticalGeometry(result, expected);
  }
}

// One axis of length zero at a time, with the image both kept and handed over. The steps are still
// announced, so the console text does not depend on the image having voxels.
TEST(BinaryMorphology, ClosingOfAnImageWithoutVoxelsIsEmptyToo) {
  for (const auto& size : {makeSize(0, 3, 3), makeSize(70, 0, 2), makeSize(3, 3, 0)}) {
    SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]) + "x" +
                 std::to_string(size[2]));
    for (const bool handOver : {false, true}) {
      auto image = makeImage(size);
      MaskImage::Pointer closed;
      const auto console = quietly([&] {
        closed = handOver ? closeImage(std::move(image), 0.9999) : closeImage(image, 0.9999);
      });
      EXPECT_EQ(console,
                "Creating structuring element [1, 1, 1] ... done\nDilating ... done\nEroding ... "
                "done\n");
      EXPECT_EQ(closed->GetLargestPossibleRegion().GetSize(), size);
    }
  }
}

// ---------------------------------------------------------------------------
// openImage

TEST(BinaryMorphology, OpeningRemovesThinPartsExceptAgainstTheBorder) {
  struct Case {
    const char* name;
    Voxels input;
    Voxels changes;
  };
  // Spans the full y and z extent of the 6 x 5 x 5 image, so only the two x faces of the slab can
  // be worn away; its other sides lie on the border, which counts as foreground.
  const auto slab = [](Coordinate from, Coordinate to) {
    Voxels voxels;
    for (Coordinate z = 0; z < 5; ++z)
      for (Coordinate y = 0; y < 5; ++y)
        for (Coordinate x = from; x <= to; ++x)
          voxels.push_back({makeIndex(x, y, z), 1});
    return voxels;
  };
  const auto cleared = [](Voxels voxels) {
    for (auto& voxel : voxels) {
      voxel.second = 0;
    }
    return voxels;
  };
  const auto with = [](Voxels voxels, const Voxels& more) {
    voxels.insert(voxels.end(), more.begin(), more.end());
    return voxels;
  };
  // With radius 1, voxels at x = 2 and 3 each have a 0 beside them, so nothing survives the
  // erosion. Against the face, x = 0 survives because x = -1 counts as set, and the dilation
  // restores x = 1. Three thick keeps x = 2 and grows back to 1..3. A 7 is background to the
  // erosion and keeps its value.
  const Case cases[] = {
      {"single voxel, a 7 beside it",
       {{makeIndex(2, 2, 2), 1}, {makeIndex(3, 2, 2), 7}},
       {{makeIndex(2, 2, 2), 0}}},
      {"two thick inside", slab(2, 3), cleared(slab(2, 3))},
      {"two thick against a face", slab(0, 1), {}},
      {"two thick against the far face", slab(4, 5), {}},
      {"three thick inside, 7s beside it", with(slab(1, 3), {{makeIndex(4, 2, 2), 7}}), {}},
      {"two thick inside, a 7 within", with(slab(2, 3), {{makeIndex(2, 2, 2), 7}}),
       with(cleared(slab(2, 3)), {{makeIndex(2, 2, 2), 7}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = makeVoxels(makeSize(6, 5, 5), c.input);
    auto expected = makeVoxels(makeSize(6, 5, 5), c.input);
    for (const auto& [index, value] : c.changes) {
      expected->SetPixel(index, value);
    }
    MaskImage::Pointer opened;
    quietly([&] { opened = openImage(image, 0.9999); });
    EXPECT_TRUE(matches(opened, toPlain(expected)));
  }
}

// ---------------------------------------------------------------------------
// Against the plain implementation: every operation, on random masks of many
// sizes and label mixes, with many kernels and numbers of threads, done by the
// fast kernels and by the toolkit's filters. Both must give the plain result
// voxel for voxel, keep the input's geometry bit for bit and leave the input
// as it was.

namespace {

enum class Operation { Dilation, Erosion, Closing, Opening };

const char* operationName(Operation operation) {
  switch (operation) {
  case Operation::Dilation:
    return "Dilation";
  case Operation::Erosion:
    return "Erosion";
  case Operation::Closing:
    return "Closing";
  case Operation::Opening:
    return "Opening";
  }
  // Reached only with a value outside the enumeration.
  return "";
}

// A ball given by its radius in voxels, for the dilation and the erosion, or
// by a radius in physical units on a spacing, for the closing and the opening.
struct Kernel {
  // Used directly by the dilation and erosion rows; for the closing and opening rows it only
  // appears in the test name, as the helpers derive their own radii.
  std::array<Coordinate, 3> voxels;
  MaskImage::SpacingType spacing;
  double radius;
};

// The radius of 0 is a filler that dilation and erosion do not read; the unit spacing still ends
// up on the test image.
Kernel ballOf(Coordinate x, Coordinate y, Coordinate z) {
  return {{x, y, z}, makeSpacing(1, 1, 1), 0};
}

// Repeats the rounding rule here, independently of `kernelRadius`. For spacing {3, 1.5, 1} and
// radius 2.9 the quotients 0.97, 1.93 and 2.9 give [1, 2, 3]. A negative quotient is raised to 0.
Kernel ballFor(const MaskImage::SpacingType& spacing, double radius) {
  std::array<Coordinate, 3> voxels{};
  for (unsigned int i = 0; i < 3; ++i) {
    voxels[i] = std::max<Coordinate>(0, static_cast<Coordinate>(std::ceil(radius / spacing[i])));
  }
  return {voxels, spacing, radius};
}

struct MorphologyRow {
  Operation operation;
  itk::Size<3> size;
  Kernel kernel;
  // The labels the random mask is made of; repeating one makes it more frequent, so {0, 1, 1, 1,
  // 1, 2} is mostly 1s.
  std::vector<MaskPixel> mix;
  itk::ThreadIdType threads; // 0: the toolkit's default
  unsigned int seed;
};

// googletest accepts only letters, digits and underscores in a parameter name and wants each name
// once. Spacing and radius are left out because of their decimal points, and the seed, different
// in each row, keeps names apart. The first row is Dilation_8x7x6_Ball1x1x1_Labels0111127_Seed11.
std::string rowName(const MorphologyRow& row) {
  std::string name = std::string(operationName(row.operation)) + "_" + std::to_string(row.size[0]) +
                     "x" + std::to_string(row.size[1]) + "x" + std::to_string(row.size[2]) +
                     "_Ball" + std::to_string(row.kernel.voxels[0]) + "x" +
                     std::to_string(row.kernel.voxels[1]) + "x" +
                     std::to_string(row.kernel.voxels[2]) + "_Labels";
  for (const MaskPixel label : row.mix) {
    name += std::to_string(label);
  }
  if (row.threads != 0) {
    name += "_Threads" + std::to_string(row.threads);
  }
  return name + "_Seed" + std::to_string(row.seed);
}

// googletest finds this overload by argument type and uses it when a row fails, which adds the
// spacing and radius that the name cannot carry.
void PrintTo(const MorphologyRow& row, std::ostream* out) {
  *out << rowName(row) << " spacing " << spacingText(row.kernel.spacing) << " radius "
       << row.kernel.radius;
}

// Every operation with every size, kernel, mix and number of threads.
void addRows(std::vector<MorphologyRow>& rows, unsigned int& seed,
             const std::vector<Operation>& operations, const std::vector<itk::Size<3>>& sizes,
             const std::vector<Kernel>& kernels, const std::vector<std::vector<MaskPixel>>& mixes,
             const std::vector<itk::ThreadIdType>& threadCounts = {0}) {
  for (const Operation operation : operations)
    for (const auto& size : sizes)
      for (const auto& kernel : kernels)
        for (const auto& mix : mixes)
          for (const itk::ThreadIdType threads : threadCounts) {
            // The seed is the caller's and runs on across calls: the first call makes 2 x 1 x 6 x
            // 3 = 36 rows with seeds 11 to 46, and the next starts at 47. Inserting a row in the
            // middle therefore changes the masks and names of those after it.
            rows.push_back({operation, size, kernel, mix, threads, seed++});
          }
}

std::vector<MorphologyRow> makeMorphologyRows() {
  std::vector<MorphologyRow> rows;
  unsigned int seed = 11;
  // Mostly 1s, so the erosion and its border rule have work to do; mostly
  // other values, so non-1 voxels far from any 1 occur too.
  addRows(rows, seed, {Operation::Dilation, Operation::Erosion}, {makeSize(8, 7, 6)},
          {ballOf(1, 1, 1), ballOf(1, 1, 0), ballOf(0, 0, 0), ballOf(2, 1, 1), ballOf(1, 1, 2),
           ballOf(2, 2, 2)},
          {{0, 1, 1, 1, 1, 2, 7}, {0, 0, 2, 2, 7, 1}, {0, 2, 2, 2, 2, 2, 2, 2, 1}});
  addRows(rows, seed, {Operation::Closing}, {makeSize(9, 8, 7), makeSize(5, 11, 4)},
          {ballFor(makeSpacing(1, 1, 1), 1 - 0.0001),
           ballFor(makeSpacing(0.5, 0.5, 2), 0.5 - 0.0001),
           ballFor(makeSpacing(2, 2, 0.5), 2 - 0.0001), ballFor(makeSpacing(1, 1, 1), 2),
           ballFor(makeSpacing(1, 0.5, 1.5), 1.4), ballFor(makeSpacing(1, 1, 1), 0)},
          {{0, 1, 2}, {0, 1, 1, 1, 2}, {0, 0, 0, 1}});
  // Kernel radii [1, 1, 1], [1, 1, 4], [2, 2, 2], [0, 0, 0], [1, 0, 1],
  // [4, 1, 1], [1, 2, 3] and [3, 3, 3]; odd sizes, and images one to three
  // voxels thin along each axis, so that the ball leaves the image on both
  // sides at once.
  const std::vector<Kernel> kernels = {
      ballFor(makeSpacing(1, 1, 1), 1 - 0.0001), ballFor(makeSpacing(2, 2, 0.5), 2 - 0.0001),
      ballFor(makeSpacing(1, 1, 1), 2),          ballFor(makeSpacing(1, 1, 1), 0),
      ballFor(makeSpacing(1, 3, 1), 0.9999),     ballFor(makeSpacing(0.25, 1, 1), 0.9999),
      ballFor(makeSpacing(3, 1.5, 1), 2.9),      ballFor(makeSpacing(1, 1, 1), 3)};
  // Each combination is run, 2 x 8 x 8 x 3 = 384 rows, so adding a size or kernel here lengthens
  // the test noticeably.
  addRows(rows, seed, {Operation::Closing, Operation::Opening},
          {makeSize(13, 9, 11), makeSize(1, 7, 6), makeSize(6, 2, 7), makeSize(5, 6, 3),
           makeSize(1, 1, 9), makeSize(2, 3, 1), makeSize(1, 1, 1), makeSize(31, 17, 23)},
          kernels, {{0, 1, 2}, {0, 1, 1, 1, 1, 2}, {0, 0, 0, 1, 2}});
  addRows(rows, seed, {Operation::Opening}, {makeSize(9, 8, 7)},
          {ballFor(makeSpacing(1, 1, 1), 0.9999), ballFor(makeSpacing(2, 2, 0.5), 1.9999),
           ballFor(makeSpacing(1, 0.5, 1.5), 1.4)},
          {{0, 1, 1, 1, 2}, {0, 1, 7}});
  // Rows longer than a 64-bit word, or ending inside one, and rows so short
  // that many share a word; kernels reaching past a whole word along x.
  addRows(rows, seed, {Operation::Closing},
          {makeSize(130, 3, 2), makeSize(64, 2, 3), makeSize(65, 3, 3), makeSize(200, 1, 1),
           makeSize(1, 70, 3), makeSize(127, 4, 5)},
          {kernels[0], kernels[1], kernels[2], kernels[3], kernels[5]},
          {{0, 1, 2}, {0, 1, 1, 1, 2}});
  // The radii are [33, 1, 1], since 33 / 40 rounds up to 1, and the ball is 67 voxels long in x.
  // That is more than a 64-bit word and far more than the image that is 3 wide.
  addRows(rows, seed, {Operation::Closing}, {makeSize(70, 2, 2), makeSize(3, 5, 2)},
          {ballFor(makeSpacing(1, 40, 40), 33)}, {{0, 1, 1, 2}});
  // However many threads share the rows of the image.
  addRows(rows, seed, {Operation::Dilation, Operation::Erosion}, {makeSize(31, 17, 23)},
          {ballOf(1, 1, 1), ballOf(1, 1, 4), ballOf(3, 3, 3)}, {{0, 1, 2}}, {1, 2, 3, 7});
  // The seed differs between thread counts too, so each row is compared with its own plain result
  // and not with the row for another count.
  addRows(rows, seed, {Operation::Closing, Operation::Opening}, {makeSize(31, 17, 23)},
          {kernels[0], kernels[1], kernels[5], kernels[7]}, {{0, 1, 2}}, {1, 2, 3, 7});
  addRows(rows, seed, {Operation::Closing}, {makeSize(130, 9, 11)}, {kernels[0], kernels[5]},
          {{0, 1, 1, 2}}, {1, 2, 3, 7});
  return rows;
}

// Gives the expected mask. The closing and opening get the spacing and radius and not `voxels`, so
// the plain side derives its own kernel just as the helpers do.
PlainMask plainResult(const MorphologyRow& row, const PlainMask& input) {
  switch (row.operation) {
  case Operation::Dilation:
    return plainDilate(input, row.kernel.voxels);
  case Operation::Erosion:
    return plainErode(input, row.kernel.voxels);
  case Operation::Closing:
    return plainClose(input, row.kernel.spacing, row.kernel.radius);
  case Operation::Opening:
    return plainOpen(input, row.kernel.spacing, row.kernel.radius);
  }
  return input;
}

// Null where `morphology` lacks the row's operation.
MaskImage::Pointer run(const Morphology& morphology, const MorphologyRow& row,
                       MaskImage::Pointer input) {
  MaskImage::Pointer result;
  // The ball is built inside the captured step as well, because `createBall` prints its own
  // message.
  quietly([&] {
    const auto& k = row.kernel.voxels;
    switch (row.operation) {
    case Operation::Dilation:
      if (morphology.dilate != nullptr)
        result = morphology.dilate(input, createBall(makeSize(k[0], k[1], k[2])));
      break;
    case Operation::Erosion:
      if (morphology.erode != nullptr)
        result = morphology.erode(input, createBall(makeSize(k[0], k[1], k[2])));
      break;
    case Operation::Closing:
      // `input` and the caller's pointer both refer to the image, so the helper cannot take it
      // over and has to leave it unchanged.
      if (morphology.close != nullptr)
        result = morphology.close(input, row.kernel.radius);
      break;
    case Operation::Opening:
      if (morphology.open != nullptr)
        result = morphology.open(input, row.kernel.radius);
      break;
    }
  });
  return result;
}

class MorphologyTable : public testing::TestWithParam<MorphologyRow> {};

} // namespace

TEST_P(MorphologyTable, MatchesThePlainImplementation) {
  const MorphologyRow& row = GetParam();
  // A named object, so it lives to the end of the test body and spans all the runs below.
  const ThreadCount threads(row.threads);
  auto image = makeRandomImage(row.size, row.seed, row.mix);
  // The closing and opening read the spacing from the image, so it must be the one the row's
  // kernel was made for, or their ball would differ from the plain one.
  setOddGeometry(image, row.kernel.spacing);
  const auto before = copyImage(image.GetPointer());
  // Computed once, before any implementation has touched the image, so all of them are held to the
  // same expectation.
  const PlainMask expected = plainResult(row, toPlain(image));
  for (const auto& morphology : morphologies) {
    SCOPED_TRACE(morphology.name);
    const auto result = run(morphology, row, image);
    // The implementation has no such operation, as with "tool" in a dilation row, so there is
    // nothing to compare.
    if (result == nullptr) {
      continue;
    }
    EXPECT_TRUE(matches(result, expected));
    expectIdenticalGeometry(result, before);
    // Checked after each implementation, which also ensures that the next one starts from the same
    // voxels.
    EXPECT_TRUE(sameVoxels(image.GetPointer(), before.GetPointer()));
    if (morphology.fast) {
      // A new image, which nothing else holds on to.
      EXPECT_NE(result.GetPointer(), image.GetPointer());
      EXPECT_EQ(result->GetReferenceCount(), 1);
    }
  }
  if (row.operation == Operation::Closing) {
    // The same closing over an image handed over as the only reference.
    SCOPED_TRACE("handed over");
    MaskImage::Pointer closed;
    // The copy is a temporary that nothing else refers to, so this run may work in place, while
    // the runs above could not. Voxels and geometry must come out the same either way.
    quietly([&] { closed = closeImage(copyImage(image.GetPointer()), row.kernel.radius); });
    EXPECT_TRUE(matches(closed, expected));
    expectIdenticalGeometry(closed, before);
    EXPECT_EQ(closed->GetReferenceCount(), 1);
  }
}

// The rows are generated when the tests are registered, before any of them runs, and the function
// below turns each into its test name.
INSTANTIATE_TEST_SUITE_P(Masks, MorphologyTable, testing::ValuesIn(makeMorphologyRows()),
                         [](const testing::TestParamInfo<MorphologyRow>& row) {
                           return rowName(row.param);
                         });

// ---------------------------------------------------------------------------
// Console

TEST(BinaryMorphology, HelpersAnnounceEveryStep) {
  // The order of the words is the order of the steps, so these two texts also tell a closing from
  // an opening.
  const std::string closing = "Dilating ... done\nEroding ... done\n";
  const std::string opening = "Eroding ... done\nDilating ... done\n";
  struct Case {
    bool close;
    MaskImage::SpacingType spacing;
    double radius;
    std::string console;
  };
  // Radius 12 makes a box of 25 x 25 x 25 = 15625 cells, still within the 16384 a closing takes.
  // Radius -0.5 has a quotient above -1, so it is accepted and announced as [0, 0, 0].
  const Case cases[] = {
      {true, makeSpacing(1, 1, 1), 0.9999,
       "Creating structuring element [1, 1, 1] ... done\n" + closing},
      {true, makeSpacing(2, 2, 0.5), 1.9999,
       "Creating structuring element [1, 1, 4] ... done\n" + closing},
      {true, makeSpacing(1, 1, 1), 12,
       "Creating structuring element [12, 12, 12] ... done\n" + closing},
      {false, makeSpacing(1, 1, 1), 0.9999,
       "Creating structuring element [1, 1, 1] ... done\n" + opening},
      {false, makeSpacing(0.5, 0.5, 2), 0.4999,
       "Creating structuring element [1, 1, 1] ... done\n" + opening},
      {true, makeSpacing(1, 1, 1), 0,
       "Creating structuring element [0, 0, 0] ... done\n" + closing},
      {true, makeSpacing(1, 1, 1), -0.5,
       "Creating structuring element [0, 0, 0] ... done\n" + closing},
      {false, makeSpacing(1, 1, 1), 0,
       "Creating structuring element [0, 0, 0] ... done\n" + opening},
      {false, makeSpacing(1, 1, 1), -0.5,
       "Creating structuring element [0, 0, 0] ... done\n" + opening},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.close ? "close" : "open") + " radius " + std::to_string(c.radius));
    auto image = makeRandomImage(makeSize(5, 4, 3), 42, {0, 1, 2});
    image->SetSpacing(c.spacing);
    const auto before = copyImage(image.GetPointer());
    testing::internal::CaptureStdout();
    const auto result = c.close ? closeImage(image, c.radius) : openImage(image, c.radius);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
    // Holds for 0 and for -0.5, which both round to radius 0 on each axis. Even then the caller
    // gets an image of its own and not the input back.
    if (c.radius <= 0) {
      // A one-cell kernel: an unchanged copy.
      EXPECT_NE(result.GetPointer(), image.GetPointer());
      EXPECT_TRUE(sameVoxels(result.GetPointer(), before.GetPointer()));
      expectSameGeometry(result, before);
    }
  }
}
