// Including the toolkit's reader and writer also registers its image formats'
// factories (ITK_USE_FILE) in every program linked with this file; the
// library's users link it through the symbol below (CMakeLists.txt), also
// those that never call the tool's own reader or writer.

#include "ToolkitImageIO.h"

template class itk::ImageSource<MaskImage>;
template class itk::ImageFileReader<MaskImage>;
template class itk::ImageSource<DistanceImage>;
template class itk::ImageFileReader<DistanceImage>;
template class itk::ImageFileWriter<MaskImage>;
template class itk::ImageFileWriter<DistanceImage>;

extern "C" {
extern const int pelmoraImageFormatsRegistered;
const int pelmoraImageFormatsRegistered = 1;
}
