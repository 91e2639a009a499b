#pragma once

// The toolkit's reader and writer of the tool's own images, compiled once, as
// the toolkit is compiled, without the sanitizers (ToolkitImageIO.cxx): the
// instrumented build of the tool compiles only its own code of reading and
// writing. Labels stored in other types are read by the file's image IO
// itself (ImageIO.hxx), with no reader of their own.

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>

#include "../raster/Types.h"

extern template class itk::ImageSource<MaskImage>;
extern template class itk::ImageFileReader<MaskImage>;
extern template class itk::ImageSource<DistanceImage>;
extern template class itk::ImageFileReader<DistanceImage>;
extern template class itk::ImageFileWriter<MaskImage>;
extern template class itk::ImageFileWriter<DistanceImage>;
