/*
 * Works out which files a write replaces from the output's name alone.
 */
#include "OwnInput.h"

namespace {
bool endsWith(const std::string& text, const std::string& ending) {
  // The size test comes first, as the unsigned subtraction would wrap for shorter text.
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}
} // namespace

std::vector<std::string> outputFilesOf(const std::string& outputName) {
  std::vector<std::string> files = {outputName};
  if (endsWith(outputName, ".mhd")) {
    // Dropping three characters keeps the dot: "a.mhd" gives "a.raw".
    files.push_back(outputName.substr(0, outputName.size() - 3) + "raw");
  }
  return files;
}
