#pragma once

#include <string>
#include <vector>

// The files a run that writes `outputName` replaces: the header and, for a
// MetaImage header of its own data file, that data file. None of them may be
// a file the input's voxels are read from (ReadRequirements::outputFiles).
std::vector<std::string> outputFilesOf(const std::string& outputName);
