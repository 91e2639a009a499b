/*
 * Expands the wide image IO macro once, in this translation unit.
 */
#include "ToolkitImageIO.h"

PELMORA_TOOLKIT_WIDE_IMAGE_IO();
