#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

// Fresh memory costs most the first time it is touched: each 4 KiB page
// faults on its own, so filling a new buffer of a whole volume runs at a
// fraction of the speed of copying into warm memory. Buffers that ask for it
// get transparent huge pages of 2 MiB (the kernel's usual "madvise" mode gives
// them to no one else), which cuts the faults 512-fold. Only the buffer's
// whole 2 MiB blocks change; the advice is a hint, and a kernel that ignores
// it leaves an ordinary buffer.
inline void adviseHugePages(void* buffer, std::size_t bytes) {
  constexpr std::uintptr_t hugePage = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(buffer) + hugePage - 1) & ~(hugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(buffer) + bytes) & ~(hugePage - 1);
  if (end > begin) {
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
}

// Gives `image` a buffer of `count` pixels on huge pages, not yet touched.
// The image's pixel container owns it; the image's own Allocate, or that of
// the filter or reader whose output it is, keeps a buffer that is large
// enough instead of making another.
template <typename TImage>
void reserveOnHugePages(TImage* image, std::size_t count) {
  using Pixel = typename TImage::PixelType;
  auto* buffer = new Pixel[count];
  adviseHugePages(buffer, count * sizeof(Pixel));
  image->GetPixelContainer()->SetImportPointer(buffer, count, true);
}
