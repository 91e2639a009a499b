#include "DistanceLanes.h"

#include <algorithm>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "DistanceEncoding.h"

namespace {
using Coordinate = RasterCoordinate;
constexpr Coordinate Lanes = 8;
// Strips copied out of the buffer at a time: four cache lines of each row
// they cross, so that the z pass, whose rows lie a whole plane apart, gets
// several lines out of every page it visits.
constexpr Coordinate StripsAtOnce = 8;
// Strips whose envelopes are walked side by side (envelopeLanes).
constexpr int WalkedTogether = 2;

// The bits of a column's positions: 2^runBits(n) is at least n.
int runBits(Coordinate n) {
  int bits = 0;
  while ((Coordinate{1} << bits) < n) {
    ++bits;
  }
  return bits;
}

// Products of differences of positions, squared, next to squared distances:
// beyond 64 bits on long axes.
__extension__ using Int128 = __int128;
} // namespace

// The lanes hold positions, the values s^2 + f[s] (envelopeLanes), their
// differences and the sums of two of them in 32 bits; the products of the
// differences they take in 64.
bool lanesFit(Coordinate n, std::int64_t largest) {
  const std::int64_t steps = n - 1;
  return steps < (std::int64_t{1} << 15) && steps * steps + largest < (std::int64_t{1} << 30);
}

// Outside the code built for AVX2: it is made on every processor. The
// products of the differences, and these packed with a position, fit in 31
// bits on columns up to about 700 voxels in usual images.
LaneScratch::LaneScratch(Coordinate n, std::int64_t largest)
    : links(static_cast<std::size_t>(2 * n * Lanes * WalkedTogether)),
      local(static_cast<std::size_t>(n * Lanes * StripsAtOnce)), bits(runBits(n)),
      packed(((Int128{n - 1} * (n - 1) + largest) << bits) < (Int128{1} << 31)) {}

#if defined(__x86_64__)
// What lies between here and the matching pop is built for AVX2, and runs
// only where processorHasAvx2().
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace {
// Whether a b > c d, lane by lane, the products in 64 bits: those of the even
// lanes, then those of the odd ones moved down to the even places.
inline __m256i productGreater(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i even = _mm256_cmpgt_epi64(_mm256_mul_epi32(a, b), _mm256_mul_epi32(c, d));
  const __m256i odd =
      _mm256_cmpgt_epi64(_mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32)),
                         _mm256_mul_epi32(_mm256_srli_epi64(c, 32), _mm256_srli_epi64(d, 32)));
  return _mm256_blend_epi32(even, odd, 0xAA);
}

// Eight neighbouring columns at once, one in each 32-bit lane of the
// processor's vectors (lanesFit). Each lane keeps its own kept sites; the
// lanes step together along the columns, so that the branches are taken per
// row for eight columns rather than per voxel.
//
// A kept site is held as (s, g = s^2 + f[s]) and, stored at its row, the
// differences (rise, run) of g and s from the kept site below it: (0, 0) for
// the lowest. The site below one is thus (s - run, g - rise), and its own
// differences are read back from its row. Where `Packed` (LaneScratch), they
// are packed in one word, rise times 2^bits plus run, and multiplied in 32
// bits; elsewhere they are a pair of words, read with two gathers of four
// pairs, and multiplied in 64 bits. Row u's pairs lie in the order of the
// lanes 0, 1, 4, 5, 2, 3, 6, 7, in which the two halves of each vector of
// lanes are interleaved with those of the other.

// The walk of one strip of eight columns: the strip, n rows of eight lanes
// one after the other, its kept sites' differences, and its top kept site.
struct StripWalk {
  const std::uint32_t* column;
  std::int32_t* links;
  // The top kept site, its differences, and those of the site below it:
  // read ahead, so that a step down does not wait for its gather, which the
  // next step down alone needs. Where `Packed`, belowRise holds the site
  // below's differences packed as they are stored and belowRun is unused:
  // one register fewer for each strip, whose state the two strips walked
  // together would otherwise keep spilling to memory and reading back.
  __m256i s;
  __m256i g;
  __m256i rise;
  __m256i run;
  __m256i belowRise;
  __m256i belowRun;
};

// The lanes of a walk whose column has a site: a lane without one holds
// g = -1, below every s^2 + f[s], and its sign stands for a mask of the
// lanes reached, which would take another register.
inline __m256i reachedLanes(const StripWalk& w) {
  return _mm256_cmpgt_epi32(w.g, _mm256_set1_epi32(-1));
}

// The kept sites of `Strips` strips, and then the envelopes' squared
// distances row by row, from the last row up, handed to
// store(k, u, squared, reached) for strip k as vectors: `reached` marks the
// lanes whose column has a site. Walking down the kept sites waits on a
// gather at every step; the strips take both their pushes and their steps
// row by row side by side, so that the gathers of one wait together with
// those of the other, and each row asks once, for all the strips, whether
// any lane has a site, is hidden or moves down: a strip whose lanes do not
// take a step goes through it masked out, cheaper than the branch that
// mispredicts where they differ.
template <bool Packed, int Strips, typename Store>
void envelopeLanes(const std::uint32_t* const* columns, Coordinate n, LaneScratch& scratch,
                   Store store) {
  using E = Encoding<std::uint32_t>;
  const int bits = scratch.bits;
  const __m256i runMask = _mm256_set1_epi32((1 << bits) - 1);
  const __m256i unreached = _mm256_set1_epi32(static_cast<int>(E::Unreached));
  // Where each lane's link lies in its row.
  const __m256i lane = Packed ? _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)
                              : _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  const __m256i firstHalves = _mm256_setr_epi32(0, 1, 4, 5, 0, 1, 4, 5);
  const __m256i secondHalves = _mm256_setr_epi32(2, 3, 6, 7, 2, 3, 6, 7);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi32(-1);
  const __m256i two = _mm256_set1_epi32(2);
  const auto height = [&](const StripWalk& w, Coordinate u) {
    return u < n ? _mm256_and_si256(
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.column + u * Lanes)),
                       unreached)
                 : unreached;
  };
  const auto isSite = [&](__m256i h) {
    return _mm256_xor_si256(_mm256_cmpeq_epi32(h, unreached), ones);
  };
  // The differences stored at the rows `site` into belowRise and belowRun
  // (packed into belowRise where `Packed`), where `which`.
  const auto loadLinks = [&](StripWalk& w, __m256i site, __m256i which) {
    const __m256i index = _mm256_add_epi32(_mm256_slli_epi32(site, 3), lane);
    if constexpr (Packed) {
      w.belowRise = _mm256_blendv_epi8(
          w.belowRise, _mm256_mask_i32gather_epi32(zero, w.links, index, which, 4), which);
    } else {
      // Every lane's site is a row of the column, so the gathers need no mask.
      const auto* pairs = reinterpret_cast<const long long*>(w.links);
      const auto gather = [&](__m256i halves) {
        return _mm256_castsi256_ps(_mm256_i32gather_epi64(
            pairs, _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(index, halves)), 8));
      };
      const __m256 first = gather(firstHalves);
      const __m256 second = gather(secondHalves);
      w.belowRun = _mm256_blendv_epi8(
          w.belowRun, _mm256_castps_si256(_mm256_shuffle_ps(first, second, 0x88)), which);
      w.belowRise = _mm256_blendv_epi8(
          w.belowRise, _mm256_castps_si256(_mm256_shuffle_ps(first, second, 0xDD)), which);
    }
  };
  // Moves the top kept site of the lanes `which` to the kept site below it,
  // and reads the differences of the one below that. The lowest site's
  // (0, 0) lead back to itself, from which no step is taken.
  const auto stepDown = [&](StripWalk& w, __m256i which) {
    w.s = _mm256_sub_epi32(w.s, _mm256_and_si256(w.run, which));
    w.g = _mm256_sub_epi32(w.g, _mm256_and_si256(w.rise, which));
    if constexpr (Packed) {
      w.rise = _mm256_blendv_epi8(w.rise, _mm256_srai_epi32(w.belowRise, bits), which);
      w.run = _mm256_blendv_epi8(w.run, _mm256_and_si256(w.belowRise, runMask), which);
    } else {
      w.rise = _mm256_blendv_epi8(w.rise, w.belowRise, which);
      w.run = _mm256_blendv_epi8(w.run, w.belowRun, which);
    }
    loadLinks(w, _mm256_sub_epi32(w.s, w.run), which);
  };
  const auto keepSites = [&](StripWalk* walk) {
    __m256i previous[Strips];
    __m256i current[Strips];
    for (int k = 0; k < Strips; ++k) {
      previous[k] = unreached;
      current[k] = height(walk[k], 0);
    }
    for (Coordinate u = 0; u < n; ++u) {
      __m256i site[Strips];
      __m256i h[Strips];
      __m256i any = zero;
      for (int k = 0; k < Strips; ++k) {
        const __m256i next = height(walk[k], u + 1);
        h[k] = current[k];
        // A site that its two neighbours hide never counts: about a third of
        // them, dropped here without a step of the walk below.
        const __m256i hiddenByNeighbours = _mm256_and_si256(
            _mm256_and_si256(isSite(previous[k]), isSite(next)),
            _mm256_cmpgt_epi32(
                _mm256_sub_epi32(_mm256_sub_epi32(_mm256_add_epi32(h[k], h[k]), previous[k]), next),
                two));
        previous[k] = h[k];
        current[k] = next;
        site[k] = _mm256_andnot_si256(hiddenByNeighbours, isSite(h[k]));
        any = _mm256_or_si256(any, site[k]);
      }
      if (_mm256_testz_si256(any, any)) {
        continue;
      }
      const __m256i position = _mm256_set1_epi32(static_cast<int>(u));
      const __m256i square = _mm256_set1_epi32(static_cast<int>(u * u));
      __m256i gu[Strips];
      for (int k = 0; k < Strips; ++k) {
        gu[k] = _mm256_add_epi32(square, _mm256_and_si256(h[k], site[k]));
      }
      // Drop the top while the new site and the one below it hide it.
      for (;;) {
        __m256i hidden[Strips];
        __m256i anyHidden = zero;
        for (int k = 0; k < Strips; ++k) {
          const StripWalk& w = walk[k];
          const __m256i a = _mm256_sub_epi32(position, w.s);
          const __m256i b = _mm256_sub_epi32(gu[k], w.g);
          hidden[k] =
              _mm256_and_si256(site[k], Packed ? _mm256_cmpgt_epi32(_mm256_mullo_epi32(w.rise, a),
                                                                    _mm256_mullo_epi32(b, w.run))
                                               : productGreater(w.rise, a, b, w.run));
          anyHidden = _mm256_or_si256(anyHidden, hidden[k]);
        }
        if (_mm256_testz_si256(anyHidden, anyHidden)) {
          break;
        }
        for (int k = 0; k < Strips; ++k) {
          stepDown(walk[k], hidden[k]);
        }
      }
      for (int k = 0; k < Strips; ++k) {
        StripWalk& w = walk[k];
        const __m256i reached = reachedLanes(w);
        const __m256i newRise = _mm256_and_si256(_mm256_sub_epi32(gu[k], w.g), reached);
        const __m256i newRun = _mm256_and_si256(_mm256_sub_epi32(position, w.s), reached);
        if constexpr (Packed) {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(w.links + u * Lanes),
                              _mm256_or_si256(_mm256_slli_epi32(newRise, bits), newRun));
        } else {
          auto* row = reinterpret_cast<__m256i*>(w.links + 2 * u * Lanes);
          _mm256_storeu_si256(row, _mm256_unpacklo_epi32(newRun, newRise));
          _mm256_storeu_si256(row + 1, _mm256_unpackhi_epi32(newRun, newRise));
        }
        w.s = _mm256_blendv_epi8(w.s, position, site[k]);
        w.g = _mm256_blendv_epi8(w.g, gu[k], site[k]);
        if constexpr (Packed) {
          w.belowRise = _mm256_blendv_epi8(
              w.belowRise, _mm256_or_si256(_mm256_slli_epi32(w.rise, bits), w.run), site[k]);
        } else {
          w.belowRise = _mm256_blendv_epi8(w.belowRise, w.rise, site[k]);
          w.belowRun = _mm256_blendv_epi8(w.belowRun, w.run, site[k]);
        }
        w.rise = _mm256_blendv_epi8(w.rise, newRise, site[k]);
        w.run = _mm256_blendv_epi8(w.run, newRun, site[k]);
      }
    }
  };
  StripWalk walks[Strips];
  for (int k = 0; k < Strips; ++k) {
    walks[k] = {columns[k], scratch.links.data() + 2 * k * n * Lanes, zero, ones, zero, zero, zero,
                zero};
  }
  keepSites(walks);
  // From the last row up, the lowest site moves down the kept ones: to the
  // one below where that is lower, that is where 2 u run < rise.
  for (Coordinate u = n - 1; u >= 0; --u) {
    const __m256i twice = _mm256_set1_epi32(static_cast<int>(2 * u));
    const __m256i square = _mm256_set1_epi32(static_cast<int>(u * u));
    for (;;) {
      __m256i lower[Strips];
      __m256i any = zero;
      for (int k = 0; k < Strips; ++k) {
        lower[k] = _mm256_cmpgt_epi32(walks[k].rise, _mm256_mullo_epi32(twice, walks[k].run));
        any = _mm256_or_si256(any, lower[k]);
      }
      if (_mm256_testz_si256(any, any)) {
        break;
      }
      for (int k = 0; k < Strips; ++k) {
        stepDown(walks[k], lower[k]);
      }
    }
    for (int k = 0; k < Strips; ++k) {
      const StripWalk& w = walks[k];
      store(k, u, _mm256_add_epi32(_mm256_sub_epi32(w.g, _mm256_mullo_epi32(twice, w.s)), square),
            reachedLanes(w));
    }
  }
}

// Copies up to eight strips of eight columns, n rows `step` apart from
// `first`, to `local`, strip after strip, so that each strip's rows lie
// together: in the buffer the rows of a column may lie a power of two apart,
// where they fall on a handful of cache sets. The rows a few ahead are
// fetched meanwhile, since no prefetcher follows such steps.
void copyStrips(const std::uint32_t* first, std::ptrdiff_t step, Coordinate n, Coordinate strips,
                std::uint32_t* local) {
  constexpr Coordinate ahead = 8;
  for (Coordinate u = 0; u < n; ++u) {
    if (u + ahead < n) {
      for (Coordinate j = 0; j < strips; j += 2) {
        _mm_prefetch(reinterpret_cast<const char*>(first + (u + ahead) * step + j * Lanes),
                     _MM_HINT_T0);
      }
    }
    for (Coordinate j = 0; j < strips; ++j) {
      _mm256_storeu_si256(
          reinterpret_cast<__m256i*>(local + (j * n + u) * Lanes),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + u * step + j * Lanes)));
    }
  }
}

// Up to eight strips of columns, copied out: the envelope of each, with
// store(from, to, squared, reached) writing row u's eight results for the
// strip's own values at `from` straight to the strip's row `to` in the
// buffer, without a pass that copies the strips back.
template <typename Store>
void envelopeStrips(std::uint32_t* first, Coordinate n, std::ptrdiff_t step, Coordinate strips,
                    LaneScratch& scratch, Store store) {
  std::uint32_t* local = scratch.local.data();
  copyStrips(first, step, n, strips, local);
  // Two strips at a time (envelopeLanes), and one where one is left.
  for (Coordinate j = 0; j < strips; j += WalkedTogether) {
    std::uint32_t* strip = local + j * n * Lanes;
    const std::uint32_t* const columns[WalkedTogether] = {strip, strip + n * Lanes};
    const auto storeRow = [&](int k, Coordinate u, __m256i squared, __m256i reached) {
      auto* from = reinterpret_cast<__m256i*>(strip + (k * n + u) * Lanes);
      store(from, reinterpret_cast<__m256i*>(first + u * step + (j + k) * Lanes), squared, reached);
    };
    const bool pair = j + 1 < strips;
    if (scratch.packed) {
      pair ? envelopeLanes<true, WalkedTogether>(columns, n, scratch, storeRow)
           : envelopeLanes<true, 1>(columns, n, scratch, storeRow);
    } else {
      pair ? envelopeLanes<false, WalkedTogether>(columns, n, scratch, storeRow)
           : envelopeLanes<false, 1>(columns, n, scratch, storeRow);
    }
  }
}

// The y pass of up to eight strips of a plane's columns, in place.
void planeStrips(std::uint32_t* first, Coordinate n, std::ptrdiff_t step, Coordinate strips,
                 LaneScratch& scratch) {
  const __m256i object = _mm256_set1_epi32(static_cast<int>(Encoding<std::uint32_t>::Object));
  envelopeStrips(
      first, n, step, strips, scratch,
      [&](const __m256i* from, __m256i* to, __m256i squared, __m256i reached) {
        const __m256i value = _mm256_loadu_si256(from);
        _mm256_storeu_si256(
            to, _mm256_blendv_epi8(value, _mm256_or_si256(squared, _mm256_and_si256(value, object)),
                                   reached));
      });
}

// The z pass of up to eight strips of a slice's columns, and their signed
// distances in place; every squared distance is below 2^24.
void depthStrips(std::uint32_t* first, Coordinate n, std::ptrdiff_t step, Coordinate strips,
                 LaneScratch& scratch) {
  const __m256i object = _mm256_set1_epi32(static_cast<int>(Encoding<std::uint32_t>::Object));
  const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  // Past the caches where the rows start on whole vectors, since no pass
  // reads them again soon; the two strips walked together fill whole cache
  // lines.
  const bool streamed = reinterpret_cast<std::uintptr_t>(first) % 32 == 0 && step % Lanes == 0;
  envelopeStrips(
      first, n, step, strips, scratch,
      [&](const __m256i* from, __m256i* to, __m256i squared, __m256i reached) {
        const __m256i value = _mm256_loadu_si256(from);
        const __m256 distance = _mm256_blendv_ps(
            infinity, _mm256_sqrt_ps(_mm256_cvtepi32_ps(squared)), _mm256_castsi256_ps(reached));
        // Negative inside, but for the layer's 0 (and minus infinity
        // inside where nothing was reached).
        const __m256i inside = _mm256_andnot_si256(
            _mm256_and_si256(_mm256_cmpeq_epi32(squared, _mm256_setzero_si256()), reached),
            _mm256_and_si256(value, object));
        const __m256i result = _mm256_xor_si256(_mm256_castps_si256(distance), inside);
        if (streamed) {
          _mm256_stream_si256(to, result);
        } else {
          _mm256_storeu_si256(to, result);
        }
      });
  // Streamed stores are weakly ordered: they are made visible before any
  // other thread may read the strips.
  if (streamed) {
    _mm_sfence();
  }
}

// Columns 0 to width, in whole strips of Lanes columns, at most StripsAtOnce
// strips at a time: pass(x, strips) for those from column x. Returns the
// columns done.
template <typename Pass>
Coordinate inStrips(Coordinate width, Pass pass) {
  Coordinate done = 0;
  while (done + Lanes <= width) {
    const Coordinate strips = std::min(StripsAtOnce, (width - done) / Lanes);
    pass(done, strips);
    done += strips * Lanes;
  }
  return done;
}
} // namespace

Coordinate planeLanes(std::uint32_t* first, Coordinate width, Coordinate n, std::ptrdiff_t step,
                      LaneScratch& scratch) {
  return inStrips(width, [&](Coordinate x, Coordinate strips) {
    planeStrips(first + x, n, step, strips, scratch);
  });
}

Coordinate depthLanes(std::uint32_t* first, Coordinate width, Coordinate n, std::ptrdiff_t step,
                      LaneScratch& scratch) {
  return inStrips(width, [&](Coordinate x, Coordinate strips) {
    depthStrips(first + x, n, step, strips, scratch);
  });
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

bool processorHasAvx2() {
  return __builtin_cpu_supports("avx2");
}
#else
bool processorHasAvx2() {
  return false;
}
Coordinate planeLanes(std::uint32_t*, Coordinate, Coordinate, std::ptrdiff_t, LaneScratch&) {
  return 0;
}
Coordinate depthLanes(std::uint32_t*, Coordinate, Coordinate, std::ptrdiff_t, LaneScratch&) {
  return 0;
}
#endif
