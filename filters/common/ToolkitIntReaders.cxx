/*
 * Expands the toolkit reader macro for int and long pixels, signed and unsigned.
 */
#include "ToolkitImageIO.h"

PELMORA_TOOLKIT_READER(, unsigned int);
PELMORA_TOOLKIT_READER(, int);
PELMORA_TOOLKIT_READER(, unsigned long);
PELMORA_TOOLKIT_READER(, long);
