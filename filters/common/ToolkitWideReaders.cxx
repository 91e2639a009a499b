/*
 * Expands the toolkit reader macro for long long, float and double pixels.
 */
#include "ToolkitImageIO.h"

PELMORA_TOOLKIT_READER(, unsigned long long);
PELMORA_TOOLKIT_READER(, long long);
PELMORA_TOOLKIT_READER(, float);
PELMORA_TOOLKIT_READER(, double);
