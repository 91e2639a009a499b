#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>

#include <itkConvertPixelBuffer.h>
#include <itkDefaultConvertPixelTraits.h>

// Labels stored in another type than the mask's: converted as the toolkit's
// default conversion does (fractions dropped toward zero), in the same pass
// that finds the stored values the mask's type cannot hold (below 0, above
// its largest value, NaN, infinities) instead of letting the cast wrap them.
struct LabelsOutOfRange {
  std::size_t voxels = 0;
  std::string firstValue; // as stored, when voxels > 0
};

template <typename Pixel, typename Stored>
bool holdsLabel(Stored value) {
  static_assert(std::is_unsigned_v<Pixel>, "labels are unsigned");
  constexpr auto largest = std::numeric_limits<Pixel>::max();
  if constexpr (std::is_floating_point_v<Stored>) {
    return value >= Stored(0) && value <= static_cast<Stored>(largest);
  } else if constexpr (std::is_signed_v<Stored>) {
    return value >= 0 && static_cast<std::uintmax_t>(value) <= largest;
  } else {
    return static_cast<std::uintmax_t>(value) <= largest;
  }
}

// The labels written as `Out`, a type that holds every label (the stored
// type itself, in place, for convertComponentLabels).
template <typename Pixel, typename Stored, typename Out>
LabelsOutOfRange convertLabelsInto(const Stored* stored, Out* labels, std::size_t count) {
  LabelsOutOfRange outside;
  for (std::size_t i = 0; i < count; ++i) {
    const Stored value = stored[i];
    if (holdsLabel<Pixel>(value)) {
      labels[i] = static_cast<Out>(static_cast<Pixel>(value));
      continue;
    }
    labels[i] = 0;
    if (outside.voxels++ == 0) {
      std::ostringstream text;
      text << +value; // + prints a stored char as a number
      outside.firstValue = text.str();
    }
  }
  return outside;
}

template <typename Pixel, typename Stored>
LabelsOutOfRange convertLabels(const Stored* stored, Pixel* labels, std::size_t count) {
  return convertLabelsInto<Pixel>(stored, labels, count);
}

// A voxel of several components, each of which is a label, that the
// toolkit's reduction of the components to one value (luminance, alpha
// weighting) turns into 0 although one of them is not 0: the mask's object
// would be lost without a word.
struct LostVoxel {
  std::size_t index = SIZE_MAX; // none
  std::string components;       // as stored, "(1, 0, 0)"
};

// Multi-component labels: every component checked as convertLabels checks
// a value, fractions dropped toward zero in place, then reduced as the
// toolkit's reader reduces them (itk::ConvertPixelBuffer).
template <typename Pixel, typename Stored>
LabelsOutOfRange convertComponentLabels(Stored* stored, unsigned int components, Pixel* labels,
                                        std::size_t count, LostVoxel& lost) {
  LabelsOutOfRange outside = convertLabelsInto<Pixel>(stored, stored, count * components);
  if (outside.voxels > 0) {
    return outside;
  }
  itk::ConvertPixelBuffer<Stored, Pixel, itk::DefaultConvertPixelTraits<Pixel>>::Convert(
      stored, static_cast<int>(components), labels, count);
  for (std::size_t i = 0; i < count && lost.index == SIZE_MAX; ++i) {
    if (labels[i] != 0) {
      continue;
    }
    const Stored* voxel = stored + i * components;
    if (std::any_of(voxel, voxel + components, [](Stored c) { return c != Stored(0); })) {
      std::ostringstream text;
      for (unsigned int c = 0; c < components; ++c) {
        text << (c == 0 ? "(" : ", ") << +voxel[c];
      }
      lost.index = i;
      lost.components = text.str() + ")";
    }
  }
  return outside;
}
