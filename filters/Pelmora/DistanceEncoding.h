#pragma once

// How the distance map's passes hold a voxel: its squared distance, of type
// Squared, with the voxel's side in the top bit, so that the mask is read
// once, by the first pass, and the last one can sign the distances.
template <typename Squared>
struct Encoding {
  static constexpr Squared Object = Squared{1} << (8 * sizeof(Squared) - 1);
  // Where nothing has been reached yet; above every squared distance.
  static constexpr Squared Unreached = Object - 1;
};
