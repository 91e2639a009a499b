#pragma once

// Second implementations of the clean-up, the closing and the distance map,
// kept deliberately plain and written from the rules, not from the tool's
// code: the oracles the tool's stages are compared with, alone and together.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "CleanupCounts.h"
#include "raster/Types.h"

namespace plain {

using Coordinate = itk::IndexValueType;

// ---------------------------------------------------------------------------
// A second implementation of the clean-up, kept deliberately plain: index
// arithmetic over a copy of the buffer, a vector as the stack, every read
// spelled out as the rule states it (zero-flux reads for the count, checked
// reads for the corners), the positions visited with dx outermost.

struct Voxel {
  long x, y, z;
};

struct PlainCleanupMask {
  long nx, ny, nz;
  std::vector<MaskPixel> values;

  explicit PlainCleanupMask(const MaskImage* image) {
    const auto size = image->GetBufferedRegion().GetSize();
    nx = static_cast<long>(size[0]);
    ny = static_cast<long>(size[1]);
    nz = static_cast<long>(size[2]);
    values.assign(image->GetBufferPointer(),
                  image->GetBufferPointer() + static_cast<std::size_t>(nx * ny * nz));
  }
  bool inside(long x, long y, long z) const {
    return x >= 0 && x < nx && y >= 0 && y < ny && z >= 0 && z < nz;
  }
  MaskPixel& at(long x, long y, long z) {
    return values[static_cast<std::size_t>(x + nx * (y + ny * z))];
  }
  MaskPixel clamped(long x, long y, long z) {
    return at(std::clamp(x, 0L, nx - 1), std::clamp(y, 0L, ny - 1), std::clamp(z, 0L, nz - 1));
  }
};

inline std::vector<Voxel> plainBoundary(PlainCleanupMask& mask) {
  std::vector<Voxel> boundary;
  for (long z = 0; z < mask.nz; ++z)
    for (long y = 0; y < mask.ny; ++y)
      for (long x = 0; x < mask.nx; ++x) {
        const MaskPixel value = mask.at(x, y, z);
        for (long n = 0; n < 27; ++n) {
          const long qx = x + n % 3 - 1, qy = y + n / 3 % 3 - 1, qz = z + n / 9 - 1;
          if (mask.inside(qx, qy, qz) && mask.at(qx, qy, qz) != value) {
            boundary.push_back({x, y, z});
            break;
          }
        }
      }
  return boundary;
}

inline bool plainRemovable(PlainCleanupMask& mask, const Voxel& p) {
  const MaskPixel value = mask.at(p.x, p.y, p.z);
  int count = 0;
  for (long dx = -1; dx <= 1; ++dx)
    for (long dy = -1; dy <= 1; ++dy)
      for (long dz = -1; dz <= 1; ++dz) {
        if (mask.clamped(p.x + dx, p.y + dy, p.z + dz) != value) {
          continue;
        }
        if (++count > 9) {
          return false;
        }
        bool passed = false;
        for (long a = std::max(dx - 1, -1L); a <= std::min(dx + 1, 1L) && !passed; ++a)
          for (long b = std::max(dy - 1, -1L); b <= std::min(dy + 1, 1L) && !passed; ++b)
            for (long e = std::max(dz - 1, -1L); e <= std::min(dz + 1, 1L) && !passed; ++e) {
              if (a == 0 || b == 0 || e == 0) {
                continue;
              }
              const long cx = p.x + a, cy = p.y + b, cz = p.z + e;
              passed = mask.inside(cx, cy, cz) && mask.at(cx, cy, cz) == value;
            }
        if (!passed) {
          return false;
        }
      }
  return true;
}

struct PlainCleanupRun {
  std::vector<MaskPixel> values;
  CleanupCounts counts;
};

// The run stops once `changed` exceeds twice the number of boundary voxels, as
// the tool does for masks that never settle; `limited` false lets it go on
// until the stack is empty.
inline PlainCleanupRun plainCleanup(const MaskImage* image, bool limited = true) {
  PlainCleanupMask mask(image);
  std::vector<Voxel> stack = plainBoundary(mask);
  CleanupCounts counts;
  counts.boundary = stack.size();
  while (!stack.empty()) {
    const Voxel p = stack.back();
    stack.pop_back();
    ++counts.examined;
    const MaskPixel value = mask.at(p.x, p.y, p.z);
    if (plainRemovable(mask, p)) {
      mask.at(p.x, p.y, p.z) = value == 0 ? 1 : 0;
      ++counts.changed;
      for (long n = 0; n < 27; ++n) {
        const long qx = p.x + n % 3 - 1, qy = p.y + n / 3 % 3 - 1, qz = p.z + n / 9 - 1;
        if (mask.inside(qx, qy, qz) && mask.at(qx, qy, qz) == value) {
          stack.push_back({qx, qy, qz});
        }
      }
    }
    if (limited && counts.changed > 2 * counts.boundary) {
      counts.stopped = true;
      break;
    }
  }
  counts.stackLeft = stack.size();
  return {mask.values, counts};
}

// ---------------------------------------------------------------------------
// Plain morphology, written from the rules with plain loops and without
// the toolkit, as the oracle for the filters (and any faster kernel later).

// A mask as a flat array, x fastest.
struct PlainMask {
  std::array<Coordinate, 3> size{};
  std::vector<MaskPixel> voxels;

  PlainMask(Coordinate x, Coordinate y, Coordinate z)
      : size{x, y, z}, voxels(static_cast<std::size_t>(x * y * z), 0) {}

  bool inside(Coordinate x, Coordinate y, Coordinate z) const {
    return x >= 0 && y >= 0 && z >= 0 && x < size[0] && y < size[1] && z < size[2];
  }
  MaskPixel& at(Coordinate x, Coordinate y, Coordinate z) {
    return voxels[static_cast<std::size_t>(x + size[0] * (y + size[1] * z))];
  }
  MaskPixel at(Coordinate x, Coordinate y, Coordinate z) const {
    return voxels[static_cast<std::size_t>(x + size[0] * (y + size[1] * z))];
  }
};

inline PlainMask toPlain(const MaskImage* image) {
  const auto& size = image->GetLargestPossibleRegion().GetSize();
  PlainMask mask(static_cast<Coordinate>(size[0]), static_cast<Coordinate>(size[1]),
                 static_cast<Coordinate>(size[2]));
  std::copy(image->GetBufferPointer(), image->GetBufferPointer() + mask.voxels.size(),
            mask.voxels.begin());
  return mask;
}

// The cell at offset d lies in the ball exactly when the centre of its voxel
// lies in the ellipsoid with semi-axes r_i + 1/2; in whole numbers, with
// a_i = 2 r_i + 1: 4 (d0² a1² a2² + d1² a0² a2² + d2² a0² a1²) <= a0² a1² a2².
inline bool inBall(const std::array<Coordinate, 3>& r, const std::array<Coordinate, 3>& d) {
  const long long a0 = 2 * r[0] + 1;
  const long long a1 = 2 * r[1] + 1;
  const long long a2 = 2 * r[2] + 1;
  const long long d0 = d[0];
  const long long d1 = d[1];
  const long long d2 = d[2];
  return 4 * (d0 * d0 * a1 * a1 * a2 * a2 + d1 * d1 * a0 * a0 * a2 * a2 +
              d2 * d2 * a0 * a0 * a1 * a1) <=
         a0 * a0 * a1 * a1 * a2 * a2;
}

inline std::vector<std::array<Coordinate, 3>> ballOffsets(const std::array<Coordinate, 3>& r) {
  std::vector<std::array<Coordinate, 3>> offsets;
  for (Coordinate z = -r[2]; z <= r[2]; ++z) {
    for (Coordinate y = -r[1]; y <= r[1]; ++y) {
      for (Coordinate x = -r[0]; x <= r[0]; ++x) {
        if (inBall(r, {x, y, z})) {
          offsets.push_back({x, y, z});
        }
      }
    }
  }
  return offsets;
}

inline std::array<Coordinate, 3> toArray(const MaskImage::SizeType& size) {
  return {static_cast<Coordinate>(size[0]), static_cast<Coordinate>(size[1]),
          static_cast<Coordinate>(size[2])};
}

// A voxel becomes 1 when some in-image voxel under the ball around it holds 1;
// outside the image is background. Every other voxel keeps its value.
inline PlainMask plainDilate(const PlainMask& in, const std::array<Coordinate, 3>& r) {
  const auto offsets = ballOffsets(r);
  PlainMask out = in;
  for (Coordinate z = 0; z < in.size[2]; ++z)
    for (Coordinate y = 0; y < in.size[1]; ++y)
      for (Coordinate x = 0; x < in.size[0]; ++x)
        for (const auto& d : offsets) {
          const Coordinate px = x + d[0], py = y + d[1], pz = z + d[2];
          if (in.inside(px, py, pz) && in.at(px, py, pz) == 1) {
            out.at(x, y, z) = 1;
            break;
          }
        }
  return out;
}

// A 1 stays 1 when every voxel under the ball around it is outside the image or
// holds 1, and becomes 0 otherwise. Every other voxel keeps its value.
inline PlainMask plainErode(const PlainMask& in, const std::array<Coordinate, 3>& r) {
  const auto offsets = ballOffsets(r);
  PlainMask out = in;
  for (Coordinate z = 0; z < in.size[2]; ++z)
    for (Coordinate y = 0; y < in.size[1]; ++y)
      for (Coordinate x = 0; x < in.size[0]; ++x) {
        if (in.at(x, y, z) != 1) {
          continue;
        }
        for (const auto& d : offsets) {
          const Coordinate px = x + d[0], py = y + d[1], pz = z + d[2];
          if (in.inside(px, py, pz) && in.at(px, py, pz) != 1) {
            out.at(x, y, z) = 0;
            break;
          }
        }
      }
  return out;
}

// ceil(radius / s_i) on each axis, 0 for a quotient in (-1, 0].
inline std::array<Coordinate, 3> plainKernelRadius(const MaskImage::SpacingType& spacing,
                                                   double radius) {
  std::array<Coordinate, 3> r{};
  for (unsigned int i = 0; i < 3; ++i) {
    r[i] = std::max<Coordinate>(0, static_cast<Coordinate>(std::ceil(radius / spacing[i])));
  }
  return r;
}

// Kernel radius ceil(radius / s_i); the margin max(r) + 1 of background on every
// side; dilate; erode; keep the input's part.
inline PlainMask plainClose(const PlainMask& in, const MaskImage::SpacingType& spacing,
                            double radius) {
  const auto r = plainKernelRadius(spacing, radius);
  const Coordinate m = std::max({r[0], r[1], r[2]}) + 1;

  PlainMask padded(in.size[0] + 2 * m, in.size[1] + 2 * m, in.size[2] + 2 * m);
  for (Coordinate z = 0; z < in.size[2]; ++z)
    for (Coordinate y = 0; y < in.size[1]; ++y)
      for (Coordinate x = 0; x < in.size[0]; ++x)
        padded.at(x + m, y + m, z + m) = in.at(x, y, z);

  const PlainMask closed = plainErode(plainDilate(padded, r), r);

  PlainMask out(in.size[0], in.size[1], in.size[2]);
  for (Coordinate z = 0; z < in.size[2]; ++z)
    for (Coordinate y = 0; y < in.size[1]; ++y)
      for (Coordinate x = 0; x < in.size[0]; ++x)
        out.at(x, y, z) = closed.at(x + m, y + m, z + m);
  return out;
}

// Kernel radius ceil(radius / s_i); erode; dilate; no margin.
inline PlainMask plainOpen(const PlainMask& in, const MaskImage::SpacingType& spacing,
                           double radius) {
  const auto r = plainKernelRadius(spacing, radius);
  return plainDilate(plainErode(in, r), r);
}

// The distance map by exhaustive search, straight from its definition.
inline std::vector<float> bruteForceDistanceMap(const MaskImage* mask) {
  const auto size = mask->GetLargestPossibleRegion().GetSize();
  const long nx = static_cast<long>(size[0]);
  const long ny = static_cast<long>(size[1]);
  const long nz = static_cast<long>(size[2]);
  const MaskPixel* in = mask->GetBufferPointer();
  auto at = [&](long x, long y, long z) { return in[(z * ny + y) * nx + x]; };

  std::vector<std::array<long, 3>> object;
  std::vector<std::array<long, 3>> grown;
  std::vector<bool> isGrown(static_cast<std::size_t>(nx * ny * nz), false);
  for (long z = 0; z < nz; ++z)
    for (long y = 0; y < ny; ++y)
      for (long x = 0; x < nx; ++x) {
        if (at(x, y, z) != 0) {
          object.push_back({x, y, z});
        }
        bool nearBackground = false;
        for (long dz = -1; dz <= 1; ++dz)
          for (long dy = -1; dy <= 1; ++dy)
            for (long dx = -1; dx <= 1; ++dx) {
              const long qx = x + dx, qy = y + dy, qz = z + dz;
              const bool corner = dx != 0 && dy != 0 && dz != 0;
              if (!corner && qx >= 0 && qy >= 0 && qz >= 0 && qx < nx && qy < ny && qz < nz &&
                  at(qx, qy, qz) == 0) {
                nearBackground = true;
              }
            }
        if (nearBackground) {
          grown.push_back({x, y, z});
          isGrown[static_cast<std::size_t>((z * ny + y) * nx + x)] = true;
        }
      }

  auto nearest = [](const std::vector<std::array<long, 3>>& targets, long x, long y, long z) {
    long best = std::numeric_limits<long>::max();
    for (const auto& t : targets) {
      const long d = (t[0] - x) * (t[0] - x) + (t[1] - y) * (t[1] - y) + (t[2] - z) * (t[2] - z);
      best = std::min(best, d);
    }
    return targets.empty() ? std::numeric_limits<float>::infinity()
                           : static_cast<float>(std::sqrt(static_cast<double>(best)));
  };

  std::vector<float> expected;
  for (long z = 0; z < nz; ++z)
    for (long y = 0; y < ny; ++y)
      for (long x = 0; x < nx; ++x) {
        if (at(x, y, z) == 0)
          expected.push_back(nearest(object, x, y, z));
        else if (isGrown[static_cast<std::size_t>((z * ny + y) * nx + x)])
          expected.push_back(0.0f);
        else
          expected.push_back(-nearest(grown, x, y, z));
      }
  return expected;
}

} // namespace plain
