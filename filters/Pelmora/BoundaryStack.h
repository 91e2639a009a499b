#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include <itkIntTypes.h>

// A voxel's place in its image's buffer, as MaskImage::ComputeOffset gives it
// (never negative).
using BoundaryPosition = itk::OffsetValueType;

// Voxels still to be examined by the clean-up; used as a stack, at its back.
// On a noisy mask nearly every voxel is on it, which makes it the largest
// thing the run holds beside the mask, so a position takes four bytes: the
// stack keeps only the low halves until a position needs its high half (an
// image of 2^32 voxels or more), and from then on the high halves too, in a
// second queue of the same length. A deque grows without copying itself, so
// the stack's peak is its size.
class BoundaryStack {
public:
  // The most the stack takes for `entries` positions in an image of `voxels`
  // voxels: four bytes each (eight from 2^32 voxels on), one 16-byte heap
  // header per 512-byte block, and the deque's map of block pointers, which
  // is copied as it doubles (three pointers per block at its peak), in
  // all a little under 4.5 bytes per entry.
  static std::uintmax_t bytesFor(std::uintmax_t entries, std::uintmax_t voxels) {
    const std::uintmax_t halves = voxels > LowMask + 1 ? 2 : 1;
    if (entries > UINTMAX_MAX / 20) {
      return UINTMAX_MAX;
    }
    return halves * (entries * 9 / 2 + 4096);
  }

  bool empty() const { return m_Low.empty(); }
  std::size_t size() const { return m_Low.size(); }

  void push_back(BoundaryPosition position) {
    const auto bits = static_cast<std::uint64_t>(position);
    if (bits > LowMask && !m_Wide) {
      widen();
    }
    m_Low.push_back(static_cast<std::uint32_t>(bits));
    if (m_Wide) {
      m_High.push_back(static_cast<std::uint32_t>(bits >> 32));
    }
  }

  BoundaryPosition back() const { return join(m_Low.back(), m_Wide ? m_High.back() : 0); }

  void pop_back() {
    m_Low.pop_back();
    if (m_Wide) {
      m_High.pop_back();
    }
  }

  // Entry i, counted from the bottom.
  BoundaryPosition operator[](std::size_t i) const {
    return join(m_Low[i], m_Wide ? m_High[i] : 0);
  }

  // Adds `count` entries on top, to be written with `set`, any number of
  // threads at a time as long as each writes its own entries; `largest` is
  // the largest position they will hold.
  void grow(std::size_t count, BoundaryPosition largest) {
    if (static_cast<std::uint64_t>(largest) > LowMask && !m_Wide) {
      widen();
    }
    m_Low.resize(m_Low.size() + count);
    if (m_Wide) {
      m_High.resize(m_Low.size());
    }
  }

  void set(std::size_t i, BoundaryPosition position) {
    const auto bits = static_cast<std::uint64_t>(position);
    m_Low[i] = static_cast<std::uint32_t>(bits);
    if (m_Wide) {
      m_High[i] = static_cast<std::uint32_t>(bits >> 32);
    }
  }

private:
  static constexpr std::uint64_t LowMask = 0xFFFFFFFFu;

  static BoundaryPosition join(std::uint32_t low, std::uint32_t high) {
    return static_cast<BoundaryPosition>(std::uint64_t{high} << 32 | low);
  }

  // The entries so far all had a zero high half.
  void widen() {
    m_High.assign(m_Low.size(), 0);
    m_Wide = true;
  }

  std::deque<std::uint32_t> m_Low;
  std::deque<std::uint32_t> m_High;
  bool m_Wide = false;
};
