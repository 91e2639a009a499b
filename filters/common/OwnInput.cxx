#include "OwnInput.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "OutputFiles.h"
#include "StagedOutput.h"

namespace fs = std::filesystem;

namespace {
bool endsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// The data file the MetaImage writer puts beside a header of this name.
std::string dataFileOf(const std::string& header) {
  return header.substr(0, header.size() - 3) + "raw";
}

std::string readHead(const std::string& fileName) {
  // Opening a FIFO would wait for a writer; the read refuses anything that is
  // not a regular file anyway.
  std::error_code error;
  if (!fs::is_regular_file(fileName, error)) {
    return "";
  }
  std::ifstream in(fileName, std::ios::binary);
  std::string text(1 << 16, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// Whether `name` is one that the numbered-file pattern `pattern` makes. The
// pattern is matched here, never handed to a formatter: a conversion stands
// for any run of digits, signs and spaces.
bool patternMakes(const char* pattern, const char* name) {
  if (*pattern == '\0') {
    return *name == '\0';
  }
  if (pattern[0] == '%' && pattern[1] == '%') {
    return *name == '%' && patternMakes(pattern + 2, name + 1);
  }
  if (*pattern == '%') {
    const char* rest = pattern + 1;
    while (*rest != '\0' && std::strchr("-+ #0123456789.hlLqjzt", *rest) != nullptr) {
      ++rest;
    }
    if (*rest != '\0') {
      ++rest;
    }
    for (const char* end = name; *end != '\0' && std::strchr("0123456789+- ", *end); ++end) {
      if (patternMakes(rest, end + 1)) {
        return true;
      }
    }
    return false;
  }
  return *pattern == *name && patternMakes(pattern + 1, name + 1);
}

// The files that hold the voxels of a MetaImage header; none for other files.
std::vector<fs::path> metaImageDataFiles(const std::string& inputName,
                                         const std::vector<fs::path>& outputs) {
  const std::string text = readHead(inputName);
  std::size_t lineEnd = 0;
  std::string data = metaImageHeaderField(text, "ElementDataFile", &lineEnd);
  const fs::path directory = fs::path(inputName).parent_path();
  std::vector<fs::path> files;
  if (data.empty() || data == "LOCAL" || data == "Local" || data == "local") {
    return files;
  }
  if (data.rfind("LIST", 0) == 0) {
    std::istringstream lines(text.substr(std::min(lineEnd + 1, text.size())));
    std::string line;
    while (std::getline(lines, line)) {
      const std::size_t first = line.find_first_not_of(" \t\r");
      const std::size_t last = line.find_last_not_of(" \t\r");
      if (first != std::string::npos) {
        files.push_back(directory / line.substr(first, last - first + 1));
      }
    }
    return files;
  }
  if (data.find('%') != std::string::npos) {
    const fs::path pattern = directory / data.substr(0, data.find(' '));
    for (const auto& output : outputs) {
      std::error_code ignored;
      if (fs::weakly_canonical(pattern.parent_path(), ignored) ==
              fs::weakly_canonical(output.parent_path(), ignored) &&
          patternMakes(pattern.filename().c_str(), output.filename().c_str())) {
        files.push_back(output);
      }
    }
    return files;
  }
  files.push_back(directory / data);
  return files;
}

bool sameFile(const fs::path& a, const fs::path& b) {
  struct stat statusA {};
  struct stat statusB {};
  const bool existsA = stat(a.c_str(), &statusA) == 0;
  const bool existsB = stat(b.c_str(), &statusB) == 0;
  if (existsA && existsB) {
    return statusA.st_dev == statusB.st_dev && statusA.st_ino == statusB.st_ino;
  }
  std::error_code ignored;
  return !existsA && !existsB &&
         fs::weakly_canonical(a, ignored) == fs::weakly_canonical(b, ignored);
}

} // namespace

void refuseOwnInput(const std::string& inputName, const std::string& outputName) {
  std::vector<fs::path> outputs = {outputName};
  if (endsWith(outputName, ".mhd")) {
    outputs.push_back(dataFileOf(outputName));
  }
  for (const auto& output : outputs) {
    if (sameFile(inputName, output)) {
      failWrite(output.string() + " is the input file: the run would replace what it reads");
    }
  }
  for (const auto& data : metaImageDataFiles(inputName, outputs)) {
    for (const auto& output : outputs) {
      if (sameFile(data, output)) {
        failWrite(output.string() + " holds the voxel data of the input " + inputName +
                  ": the run would replace what it reads");
      }
    }
  }
}
