#pragma once

// When a stage may reuse the memory of an image handed over to it
// (std::move): one rule for every stage that does, so that none of them
// writes memory a caller only lent the image.

// Whether `image`, as the stage holds it, is the stage's to reuse: nothing
// but the stage refers to the image (reference count 1) or to its pixel
// container (reference count 1), the container manages its memory (not a
// buffer imported with SetImportPointer(p, n, false), which the caller still
// owns and may read after the call), and the buffer holds the whole image.
template <typename TImage>
bool isHandedOver(const TImage& image) {
  const auto* buffer = image.GetPixelContainer();
  return image.GetReferenceCount() == 1 && buffer->GetReferenceCount() == 1 &&
         buffer->GetContainerManageMemory() &&
         image.GetBufferedRegion() == image.GetLargestPossibleRegion();
}
