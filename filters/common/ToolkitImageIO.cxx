// Including the toolkit's reader and writer also registers its image formats'
// factories (ITK_USE_FILE) in every program linked with this file.

#include "ToolkitImageIO.h"

PELMORA_TOOLKIT_NARROW_IMAGE_IO();
