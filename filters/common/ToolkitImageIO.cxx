// Including the toolkit's reader and writer also registers its image formats'
// factories (ITK_USE_FILE) in every program linked with this file.

#include "ToolkitImageIO.h"

PELMORA_TOOLKIT_READER(, unsigned char);
PELMORA_TOOLKIT_READER(, signed char);
PELMORA_TOOLKIT_READER(, unsigned short);
PELMORA_TOOLKIT_READER(, short);
template class itk::ImageFileWriter<MaskImage>;
template class itk::ImageFileWriter<DistanceImage>;
