// Feeds small arbitrary masks through the clean-up, the closing and the
// distance map, and stops at the first broken invariant.
//   byte 0..2: the size along x, y and z (1 to 12 each)
//   byte 3:    bit 0 set: voxel values are bytes modulo 3 (labels other than
//              0 and 1); clear: one bit per voxel
//   the rest:  the voxels, x fastest

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkMultiThreaderBase.h>

#include "../PlainOracles.h"
#include "SignedDistance.h"
#include "SurfaceCleanup.h"
#include "morphology/BinaryMorphology.h"

namespace {
// Ends the process with std::abort instead of an assert, so the checks also hold in builds with
// NDEBUG and the fuzzer sees a crash it can tie to the input. The message is flushed first, since
// abort does not flush streams.
void require(bool holds, const char* what) {
  if (!holds) {
    std::cerr << "broken: " << what << std::endl;
    std::abort();
  }
}

// Needs at least 4 bytes, which the caller checks. Voxels past the end of the input become 0, so a
// short input still gives a whole mask. A size byte of 25 gives 1 + 25 % 12 = 2 voxels along its
// axis.
MaskImage::Pointer decodeMask(const std::uint8_t* data, std::size_t size, bool& labels) {
  MaskImage::SizeType extent;
  for (unsigned int i = 0; i < 3; ++i) {
    extent[i] = 1 + data[i] % 12;
  }
  labels = (data[3] & 1) != 0;
  auto mask = MaskImage::New();
  mask->SetRegions(MaskImage::RegionType(extent));
  mask->Allocate();
  MaskPixel* voxel = mask->GetBufferPointer();
  const std::size_t count = mask->GetLargestPossibleRegion().GetNumberOfPixels();
  const std::uint8_t* bytes = data + 4;
  const std::size_t available = size - 4;
  for (std::size_t i = 0; i < count; ++i) {
    if (labels) {
      voxel[i] = i < available ? bytes[i] % 3 : 0;
    } else {
      // Bits are taken lowest first: voxel 10 is bit 2 of byte 1.
      voxel[i] = i / 8 < available ? (bytes[i / 8] >> (i % 8)) & 1 : 0;
    }
  }
  return mask;
}

// True for a nonzero voxel with a 0 among its 18 neighbours by face or edge. Neighbours outside
// the image are skipped, so touching the image border does not by itself put a voxel on the layer.
bool onOuterLayer(const MaskImage* mask, const MaskImage::IndexType& p) {
  if (mask->GetPixel(p) == 0) {
    return false;
  }
  for (int n = 0; n < 27; ++n) {
    // The base-3 digits of n, less 1, are the offsets: n = 5 gives (1, 0, -1). The centre, n = 13,
    // does no harm because p itself is nonzero.
    const int d[3] = {n % 3 - 1, n / 3 % 3 - 1, n / 9 - 1};
    if (d[0] != 0 && d[1] != 0 && d[2] != 0) {
      continue;
    }
    MaskImage::IndexType q = p;
    for (unsigned int i = 0; i < 3; ++i) {
      q[i] += d[i];
    }
    if (mask->GetLargestPossibleRegion().IsInside(q) && mask->GetPixel(q) == 0) {
      return true;
    }
  }
  return false;
}

// Along an axis of size 1 every voxel is on the border.
bool onImageBorder(const MaskImage* mask, const MaskImage::IndexType& p) {
  const auto size = mask->GetLargestPossibleRegion().GetSize();
  for (unsigned int i = 0; i < 3; ++i) {
    if (p[i] == 0 || p[i] == static_cast<itk::IndexValueType>(size[i]) - 1) {
      return true;
    }
  }
  return false;
}
} // namespace

// The fuzzer runs many jobs side by side; one thread each keeps them fast.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) {
    return 0;
  }
  // The stages report their progress; here nobody reads it.
  static std::ostringstream discarded;
  // std::cout keeps this buffer after the call returns, so the stream has to be static. It is
  // emptied for each input, or it would grow over the whole run.
  std::cout.rdbuf(discarded.rdbuf());
  discarded.str("");

  bool labels = false;
  MaskImage::Pointer mask = decodeMask(data, size, labels);
  // The clean-up changes the mask in place, so the voxels are copied first for the comparison
  // below.
  const std::vector<MaskPixel> before(mask->GetBufferPointer(),
                                      mask->GetBufferPointer() +
                                          mask->GetLargestPossibleRegion().GetNumberOfPixels());

  BoundaryStack stack;
  MaskNeighborhoodIterator::RadiusType radius;
  radius.Fill(1);
  MaskNeighborhoodIterator it(radius, mask, mask->GetRequestedRegion());
  findBoundaryVoxels(it, stack, StackRoom());
  erodePimplesAndDimples(it, stack, SIZE_MAX, StackRoom());
  require(stack.empty(), "the clean-up leaves its stack empty");

  auto closed = closeImage(mask, 1.0 - 0.0001);
  auto distances = computeSignedDistanceMap(closed);
  const auto exhaustive = plain::bruteForceDistanceMap(closed);
  // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 would differ here.
  require(std::memcmp(distances->GetBufferPointer(), exhaustive.data(),
                      before.size() * sizeof(DistancePixel)) == 0,
          "the map is the exhaustive search's, byte for byte");
  if (labels) {
    return 0; // it ended, which is what must hold for labels
  }

  const MaskPixel* cleaned = mask->GetBufferPointer();
  const MaskPixel* result = closed->GetBufferPointer();
  const float* distance = distances->GetBufferPointer();
  std::size_t objects = 0;
  itk::ImageRegionConstIteratorWithIndex<MaskImage> voxel(mask, mask->GetLargestPossibleRegion());
  // The iterator visits voxels in buffer order, so i and p name the same voxel.
  for (std::size_t i = 0; !voxel.IsAtEnd(); ++voxel, ++i) {
    const auto p = voxel.GetIndex();
    require(cleaned[i] <= 1 && result[i] <= 1, "a 0/1 mask stays 0/1");
    require(!onImageBorder(mask, p) || cleaned[i] == before[i],
            "the clean-up leaves the outermost layer of the image");
    require(cleaned[i] == 0 || result[i] == 1, "the closing never removes a 1");
    objects += result[i];
  }
  const std::size_t count = before.size();
  // With only one kind of voxel there is no surface to measure from, so the checks below do not
  // apply.
  if (objects == 0 || objects == count) {
    return 0;
  }
  itk::ImageRegionConstIteratorWithIndex<MaskImage> out(closed, closed->GetLargestPossibleRegion());
  for (std::size_t i = 0; !out.IsAtEnd(); ++out, ++i) {
    const bool layer = onOuterLayer(closed, out.GetIndex());
    require((distance[i] == 0.0f) == layer, "the map is 0 exactly on the outer layer");
    // decodeMask leaves the spacing at 1, and two different voxel centres are then at least 1
    // apart.
    require(result[i] != 0 || distance[i] >= 1.0f, "the background is at least 1 away");
    // Together with the check for 0 on the layer, this makes object voxels inside it strictly
    // negative.
    require(result[i] == 0 || distance[i] <= 0.0f, "the object is not positive");
  }
  return 0;
}
