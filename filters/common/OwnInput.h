#pragma once

#include <string>

// Refuses a run whose output would replace its own input: the input file
// itself or, for a MetaImage header, one of its data files.
void refuseOwnInput(const std::string& inputName, const std::string& outputName);
