#pragma once

// The toolkit's reader and writer of the images ImageIO.hxx reads and writes:
// the tool's own types, and the stored types of labels it converts. They are
// compiled once, in ToolkitImageIO.cxx and ToolkitWideImageIO.cxx, as the
// toolkit is compiled, without the sanitizers; the instrumented build of the
// tool compiles only its own code of reading and writing.

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>

#include "Types.h"

#define PELMORA_TOOLKIT_READER(EXTERN, TPixel)                                                     \
  EXTERN template class itk::ImageSource<itk::Image<TPixel, Dimension>>;                           \
  EXTERN template class itk::ImageFileReader<itk::Image<TPixel, Dimension>>

// In two files, which compile side by side.
#define PELMORA_TOOLKIT_NARROW_IMAGE_IO(EXTERN)                                                    \
  PELMORA_TOOLKIT_READER(EXTERN, unsigned char);                                                   \
  PELMORA_TOOLKIT_READER(EXTERN, signed char);                                                     \
  PELMORA_TOOLKIT_READER(EXTERN, unsigned short);                                                  \
  PELMORA_TOOLKIT_READER(EXTERN, short);                                                           \
  PELMORA_TOOLKIT_READER(EXTERN, unsigned int);                                                    \
  PELMORA_TOOLKIT_READER(EXTERN, int);                                                             \
  EXTERN template class itk::ImageFileWriter<MaskImage>

#define PELMORA_TOOLKIT_WIDE_IMAGE_IO(EXTERN)                                                      \
  PELMORA_TOOLKIT_READER(EXTERN, unsigned long);                                                   \
  PELMORA_TOOLKIT_READER(EXTERN, long);                                                            \
  PELMORA_TOOLKIT_READER(EXTERN, unsigned long long);                                              \
  PELMORA_TOOLKIT_READER(EXTERN, long long);                                                       \
  PELMORA_TOOLKIT_READER(EXTERN, float);                                                           \
  PELMORA_TOOLKIT_READER(EXTERN, double);                                                          \
  EXTERN template class itk::ImageFileWriter<DistanceImage>

PELMORA_TOOLKIT_NARROW_IMAGE_IO(extern);
PELMORA_TOOLKIT_WIDE_IMAGE_IO(extern);
