#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

// Asks for transparent huge pages over the whole 2 MiB pages of a fresh,
// untouched buffer of `bytes`: first touch then faults once per 2 MiB rather
// than once per 4 KiB, and passes whose rows lie a plane apart miss the TLB
// far less often. Only advice: where the system declines, nothing changes.
inline void preferHugePages(void* buffer, std::size_t bytes) {
  constexpr std::uintptr_t hugePage = std::uintptr_t{1} << 21;
  const auto first = (reinterpret_cast<std::uintptr_t>(buffer) + hugePage - 1) & ~(hugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(buffer) + bytes) & ~(hugePage - 1);
  if (end > first) {
    madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  }
}

// Gives `image` a buffer of `count` pixels, untouched, on huge pages
// (preferHugePages), for a reader or filter whose output it is to fill: its
// pixel container owns the buffer, and the Allocate of the reader or filter
// keeps a buffer that is large enough instead of making another.
template <typename TImage>
void reserveOnHugePages(TImage* image, std::size_t count) {
  using Pixel = typename TImage::PixelType;
  auto* buffer = new Pixel[count];
  preferHugePages(buffer, count * sizeof(Pixel));
  image->GetPixelContainer()->SetImportPointer(buffer, count, true);
}

// Allocates `image`'s buffer, left uninitialised and untouched, on huge pages
// (preferHugePages): whoever fills it touches its pages first.
template <typename TImage>
void allocateOnHugePages(TImage* image) {
  image->Allocate();
  preferHugePages(image->GetBufferPointer(),
                  image->GetPixelContainer()->Size() * sizeof(typename TImage::PixelType));
}

// A new image of `like`'s geometry and largest region, of any pixel type, its
// buffer on huge pages and left uninitialised (allocateOnHugePages): for a
// stage whose threads write every voxel and touch the pages they work on
// first.
template <typename TImage, typename TLike>
typename TImage::Pointer newImageLike(const TLike* like) {
  auto image = TImage::New();
  image->CopyInformation(like);
  image->SetRegions(like->GetLargestPossibleRegion());
  allocateOnHugePages(image.GetPointer());
  return image;
}
