#pragma once

#include <cstddef>

#include "RasterGrid.h"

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
