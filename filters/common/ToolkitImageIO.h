#pragma once

// The toolkit's reader and writer of the images ImageIO.hxx reads and writes:
// the tool's own types, and the stored types of labels it converts. They are
// compiled once, as the toolkit is compiled, without the sanitizers, in three
// files that compile side by side (ToolkitImageIO.cxx, ToolkitIntReaders.cxx,
// ToolkitWideReaders.cxx); the instrumented build of the tool compiles only
// its own code of reading and writing.

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>

#include "Types.h"

#define PELMORA_TOOLKIT_READER(EXTERN, TPixel)                                                     \
  EXTERN template class itk::ImageSource<itk::Image<TPixel, Dimension>>;                           \
  EXTERN template class itk::ImageFileReader<itk::Image<TPixel, Dimension>>

PELMORA_TOOLKIT_READER(extern, unsigned char);
PELMORA_TOOLKIT_READER(extern, signed char);
PELMORA_TOOLKIT_READER(extern, unsigned short);
PELMORA_TOOLKIT_READER(extern, short);
PELMORA_TOOLKIT_READER(extern, unsigned int);
PELMORA_TOOLKIT_READER(extern, int);
PELMORA_TOOLKIT_READER(extern, unsigned long);
PELMORA_TOOLKIT_READER(extern, long);
PELMORA_TOOLKIT_READER(extern, unsigned long long);
PELMORA_TOOLKIT_READER(extern, long long);
PELMORA_TOOLKIT_READER(extern, float);
PELMORA_TOOLKIT_READER(extern, double);
extern template class itk::ImageFileWriter<MaskImage>;
extern template class itk::ImageFileWriter<DistanceImage>;
