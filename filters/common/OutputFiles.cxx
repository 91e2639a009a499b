/*
 * Decides from an output's name and directory whether it can be written, before the costly work
 * starts, and looks up fields in MetaImage header text. checkOutputBeforeReading runs the name
 * checks first and then tries the directory by making and removing a staging directory. A name
 * ending in ".mhd" stands for two files, so its data file is checked along with it.
 */
#include "OutputFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "StagedOutput.h"

namespace fs = std::filesystem;

namespace {
bool endsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// The data file the MetaImage writer puts beside a header of this name.
std::string dataFileOf(const std::string& header) {
  // Counts on the caller having seen the ".mhd" ending: "scan.mhd" loses its last three characters
  // and becomes "scan.raw".
  return header.substr(0, header.size() - 3) + "raw";
}

// Why readers would not read `name` back from an ElementDataFile line, or "".
std::string unreadableDataFileName(const std::string& name) {
  if (name.find('\n') != std::string::npos) {
    return "contains a line break, which would end the header's ElementDataFile line";
  }
  if (name.find('%') != std::string::npos) {
    return "contains '%', which MetaImage readers take as the start of a numbered-file pattern";
  }
  if (name.find('\\') != std::string::npos) {
    return "contains a backslash, which MetaImage readers take as a directory separator";
  }
  // front() needs a name that is not empty; the one passed in ends in ".raw", so it has at least
  // four characters. The cast is needed because isspace is undefined for negative char values.
  if (std::isspace(static_cast<unsigned char>(name.front()))) {
    return "starts with white space, which MetaImage readers drop from the ElementDataFile line";
  }
  if (name.rfind("LIST", 0) == 0) {
    return "starts with LIST, which MetaImage readers take as the announcement of a list of "
           "data files";
  }
  if (name.front() == '~') {
    return "starts with '~', which the toolkit's MetaImage reader takes as the home directory";
  }
  return "";
}

} // namespace

// Scans line by line and returns the first match, with surrounding blanks removed. `lineEnd` is
// left untouched when the key is not found.
std::string metaImageHeaderField(const std::string& text, const std::string& key,
                                 std::size_t* lineEnd) {
  std::size_t start = 0;
  while (start < text.size()) {
    // Without a final line break find gives npos, and min turns that into the text's end; `start`
    // then passes the size and the loop stops.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    const std::size_t equals = line.find('=');
    // Only blanks may stand between key and '=', so the key "Element" does not match the line
    // "ElementDataFile = a.raw".
    if (line.rfind(key, 0) == 0 && equals != std::string::npos &&
        line.find_first_not_of(" \t", key.size()) == equals) {
      const std::size_t value = line.find_first_not_of(" \t", equals + 1);
      const std::size_t last = line.find_last_not_of(" \t\r");
      if (lineEnd != nullptr) {
        *lineEnd = end;
      }
      return value == std::string::npos ? std::string() : line.substr(value, last - value + 1);
    }
    start = end + 1;
  }
  return "";
}

void checkOutputName(const std::string& fileName) {
  const fs::path path(fileName);
  const std::string base = path.filename().string();
  const std::string directory = path.parent_path().empty() ? "." : path.parent_path().string();
  std::vector<std::string> names = {base};
  if (endsWith(base, ".mhd")) {
    names.push_back(dataFileOf(base));
    const std::string why = unreadableDataFileName(names.back());
    if (!why.empty()) {
      failWrite(fileName + ": the file name " + why);
    }
  }
  const long limit = pathconf(directory.c_str(), _PC_NAME_MAX);
  // pathconf returns -1 on an error or where there is no limit; NAME_MAX then applies. The limit
  // counts bytes, not characters.
  const std::size_t longest = limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
  for (const auto& name : names) {
    if (name.size() > longest) {
      failWrite((path.parent_path() / name).string() + ": the file name is too long (" +
                std::to_string(name.size()) + " bytes; at most " + std::to_string(longest) +
                " in " + directory + ")");
    }
  }
}

void checkOutputBeforeReading(const std::string& outputName) {
  checkOutputName(outputName);
  StagingDirectory staging = createStagingDirectory(outputName);
  removeStagingDirectory(staging);
}
