#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>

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

template <typename Pixel, typename Stored>
LabelsOutOfRange convertLabels(const Stored* stored, Pixel* labels, std::size_t count) {
  LabelsOutOfRange outside;
  for (std::size_t i = 0; i < count; ++i) {
    const Stored value = stored[i];
    if (holdsLabel<Pixel>(value)) {
      labels[i] = static_cast<Pixel>(value);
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
