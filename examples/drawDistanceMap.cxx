// Draws a mask and its signed distance map as one picture: the central
// axial, coronal and sagittal slices, the mask in the top row and the
// distances below it, with a colour bar of the distance range underneath.
//   drawDistanceMap <mask> <distance map> <output.png>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include <itkRGBPixel.h>

#include "input/ReadImage.h"
#include "output/WriteImage.h"
#include "raster/Types.h"

using RGBPixel = itk::RGBPixel<unsigned char>;
using PictureImage = itk::Image<RGBPixel, 2>;

namespace {

// Which mask axes run across and down a panel. Coronal and sagittal slices
// are drawn with z growing upwards, the way anatomy is usually looked at.
struct SliceView {
  unsigned int across;
  unsigned int down;
  unsigned int normal;
  bool upwards;
};
constexpr std::array<SliceView, 3> views = {{{0, 1, 2, false},  // axial
                                             {0, 2, 1, true},   // coronal
                                             {1, 2, 0, true}}}; // sagittal

RGBPixel rgb(unsigned char r, unsigned char g, unsigned char b) {
  RGBPixel pixel;
  pixel.Set(r, g, b);
  return pixel;
}

const RGBPixel paper = rgb(255, 255, 255);
const RGBPixel ink = rgb(32, 32, 32);
const RGBPixel maskObject = rgb(255, 255, 255);
const RGBPixel maskBackground = rgb(0, 0, 0);
// Light ends meet at the zero layer, so a black zero stands out against both.
const RGBPixel zeroLayer = rgb(0, 0, 0);
const RGBPixel insideNear = rgb(198, 219, 239);
const RGBPixel insideFar = rgb(8, 48, 107);
const RGBPixel outsideNear = rgb(253, 208, 162);
const RGBPixel outsideFar = rgb(127, 39, 4);
const RGBPixel notANumber = rgb(255, 0, 255);

RGBPixel mix(const RGBPixel& a, const RGBPixel& b, double t) {
  RGBPixel pixel;
  for (unsigned int c = 0; c < 3; ++c) {
    pixel[c] = static_cast<unsigned char>(std::lround(a[c] + t * (b[c] - a[c])));
  }
  return pixel;
}

// Both sides share one scale, `reach`, so equal colours mean equal
// distances inside and outside. Infinities take the far end of their side.
RGBPixel distanceColour(double value, double reach) {
  if (std::isnan(value)) {
    return notANumber;
  }
  if (value == 0) {
    return zeroLayer;
  }
  const double t = std::min(1.0, std::abs(value) / reach);
  return value < 0 ? mix(insideNear, insideFar, t) : mix(outsideNear, outsideFar, t);
}

// A 3 x 5 pixel font, just enough for the legend's numbers.
const char* glyph(char c) {
  switch (c) {
  case '0':
    return "####.##.##.####";
  case '1':
    return ".#.##..#..#.###";
  case '2':
    return "###..#####..###";
  case '3':
    return "###..#.##..####";
  case '4':
    return "#.##.####..#..#";
  case '5':
    return "####..###..####";
  case '6':
    return "####..####.####";
  case '7':
    return "###..#..#.#..#.";
  case '8':
    return "####.#####.####";
  case '9':
    return "####.####..####";
  case '-':
    return "......###......";
  case '.':
    return ".............#.";
  case 'i':
    return ".#.....#..#..#.";
  case 'n':
    return "......##.#.##.#";
  case 'f':
    return ".###..##.#..#..";
  default:
    return "...............";
  }
}

constexpr long glyphScale = 2;
constexpr long glyphAdvance = 4 * glyphScale;
constexpr long glyphHeight = 5 * glyphScale;

long textWidth(const std::string& text) {
  return static_cast<long>(text.size()) * glyphAdvance - glyphScale;
}

void fillRectangle(PictureImage* picture, long x, long y, long width, long height,
                   const RGBPixel& colour) {
  for (long j = y; j < y + height; ++j) {
    for (long i = x; i < x + width; ++i) {
      picture->SetPixel({{i, j}}, colour);
    }
  }
}

void drawText(PictureImage* picture, long x, long y, const std::string& text) {
  for (const char c : text) {
    const char* rows = glyph(c);
    for (long j = 0; j < 5; ++j) {
      for (long i = 0; i < 3; ++i) {
        if (rows[j * 3 + i] == '#') {
          fillRectangle(picture, x + i * glyphScale, y + j * glyphScale, glyphScale, glyphScale,
                        ink);
        }
      }
    }
    x += glyphAdvance;
  }
}

std::string formatValue(double value) {
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", value);
  std::string result = text;
  if (result.size() > 2 && result.compare(result.size() - 2, 2, ".0") == 0) {
    result.erase(result.size() - 2);
  }
  return result == "-0" ? "0" : result;
}

// Draws one slice of `image` with its top left corner at (x, y), each voxel
// as a `scale` x `scale` square coloured by `colour`.
template <typename TImage, typename TColour>
void drawSlice(PictureImage* picture, const TImage* image, const SliceView& view, long x, long y,
               long scale, TColour colour) {
  const auto size = image->GetLargestPossibleRegion().GetSize();
  const auto across = static_cast<long>(size[view.across]);
  const auto down = static_cast<long>(size[view.down]);
  typename TImage::IndexType index;
  index[view.normal] = static_cast<long>(size[view.normal] / 2);
  for (long row = 0; row < down; ++row) {
    index[view.down] = view.upwards ? down - 1 - row : row;
    for (long column = 0; column < across; ++column) {
      index[view.across] = column;
      fillRectangle(picture, x + column * scale, y + row * scale, scale, scale,
                    colour(image->GetPixel(index)));
    }
  }
}

} // namespace

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::cout << "Format is : " << std::endl
              << "drawDistanceMap <mask> <distance map> <output.png>" << std::endl;
    return EXIT_FAILURE;
  }
  verbose = false;
  try {
    const MaskImage::Pointer mask = readImage<MaskImage>(argv[1]);
    const DistanceImage::Pointer distance = readImage<DistanceImage>(argv[2]);
    const auto size = mask->GetLargestPossibleRegion().GetSize();
    if (size != distance->GetLargestPossibleRegion().GetSize()) {
      throw std::runtime_error("the mask and the distance map differ in size");
    }

    // The scale comes from the finite values only: an empty side is all
    // infinite and would otherwise flatten everything else.
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    bool anyFinite = false;
    const DistancePixel* voxel = distance->GetBufferPointer();
    const std::size_t count = distance->GetLargestPossibleRegion().GetNumberOfPixels();
    double lowest = low;
    double highest = high;
    for (std::size_t i = 0; i < count; ++i) {
      const double value = voxel[i];
      if (std::isnan(value)) {
        continue;
      }
      lowest = std::min(lowest, value);
      highest = std::max(highest, value);
      if (std::isfinite(value)) {
        anyFinite = true;
        low = std::min(low, value);
        high = std::max(high, value);
      }
    }
    if (!anyFinite) {
      low = lowest;
      high = highest;
    }
    const double reach = anyFinite && std::max(std::abs(low), std::abs(high)) > 0
                             ? std::max(std::abs(low), std::abs(high))
                             : 1.0;

    const long largest = static_cast<long>(std::max({size[0], size[1], size[2]}));
    const long scale = std::max(1L, 192 / largest);
    const long margin = 8;
    const long gap = 8;
    const long rowHeight = scale * static_cast<long>(std::max(size[1], size[2]));
    std::array<long, 3> columnLeft{};
    long width = margin;
    for (unsigned int v = 0; v < views.size(); ++v) {
      columnLeft[v] = width;
      width += scale * static_cast<long>(size[views[v].across]) + (v + 1 < views.size() ? gap : 0);
    }
    width += margin;
    const long barTop = margin + 2 * rowHeight + 2 * gap;
    const long barHeight = 12;
    const long labelTop = barTop + barHeight + 4;
    const long height = labelTop + glyphHeight + margin;

    auto picture = PictureImage::New();
    PictureImage::SizeType pictureSize;
    pictureSize[0] = static_cast<itk::SizeValueType>(width);
    pictureSize[1] = static_cast<itk::SizeValueType>(height);
    picture->SetRegions(PictureImage::RegionType(pictureSize));
    picture->Allocate();
    picture->FillBuffer(paper);

    for (unsigned int v = 0; v < views.size(); ++v) {
      const long panelHeight = scale * static_cast<long>(size[views[v].down]);
      const long top = margin + (rowHeight - panelHeight) / 2;
      drawSlice(picture.GetPointer(), mask.GetPointer(), views[v], columnLeft[v], top, scale,
                [](MaskPixel value) { return value != 0 ? maskObject : maskBackground; });
      drawSlice(picture.GetPointer(), distance.GetPointer(), views[v], columnLeft[v],
                top + rowHeight + gap, scale,
                [reach](DistancePixel value) { return distanceColour(value, reach); });
    }

    // The bar runs from the lowest to the highest value; 0, where it lies in
    // between, is marked in the zero layer's colour.
    const long barLeft = margin;
    const long barWidth = width - 2 * margin;
    for (long i = 0; i < barWidth; ++i) {
      const double t = (static_cast<double>(i) + 0.5) / static_cast<double>(barWidth);
      const double value = low == high ? low : low + t * (high - low);
      fillRectangle(picture.GetPointer(), barLeft + i, barTop, 1, barHeight,
                    distanceColour(value, reach));
    }
    const std::string lowText = formatValue(low);
    const std::string highText = formatValue(high);
    drawText(picture.GetPointer(), barLeft, labelTop, lowText);
    if (high != low) {
      drawText(picture.GetPointer(), barLeft + barWidth - textWidth(highText), labelTop, highText);
    }
    if (low < 0 && high > 0) {
      const long zero = barLeft + std::lround(-low / (high - low) * static_cast<double>(barWidth));
      fillRectangle(picture.GetPointer(), zero - 1, barTop, 2, barHeight, zeroLayer);
      const long zeroText = zero - textWidth("0") / 2;
      if (zeroText > barLeft + textWidth(lowText) + glyphAdvance &&
          zeroText + textWidth("0") + glyphAdvance < barLeft + barWidth - textWidth(highText)) {
        drawText(picture.GetPointer(), zeroText, labelTop, "0");
      }
    }

    writeImage<PictureImage>(picture, argv[3], true);
  } catch (const itk::ExceptionObject& e) {
    std::cerr << "Exception caught : " << e.GetDescription() << std::endl;
    return EXIT_FAILURE;
  } catch (const std::exception& e) {
    std::cerr << "Exception caught : " << e.what() << std::endl;
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
