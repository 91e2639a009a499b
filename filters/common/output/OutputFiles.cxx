/*
 * Takes an image write from name check to finished output, around a toolkit writer that fills a
 * staging directory in between. stageImageFiles creates that directory and registers its removal
 * as the clean-up for a stop, commitImageFiles verifies, syncs and commits what was written, and
 * discardImageFiles unregisters the clean-up and removes the directory. The StagedOutput passed
 * between these steps and the one registered clean-up are the state they share, so staging comes
 * first and the clean-up changes only while interruptions are held. checkOutputBeforeReading runs
 * staging and discarding once as a trial, with nothing written.
 */
#include "OutputFiles.h"

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <vector>

#include "../base/Interruption.h"
#include "../base/TextWords.h"

namespace fs = std::filesystem;

namespace {
// The data file the MetaImage writer puts beside a header of this name.
std::string dataFileOf(const std::string& header) {
  // Swaps the last three characters, so scan.mhd gives scan.raw. Callers test for the .mhd ending
  // first, which also keeps the subtraction from wrapping on a short name.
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
  // The cast is needed because isspace is undefined for negative values, which a plain char can
  // hold for bytes above 127. front() needs a non-empty name; the one passed in ends in raw.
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

// The one place where a failure of the output layer becomes the toolkit's.
template <typename Step>
auto reportedAsWriteFailure(Step&& step) {
  try {
    return step();
  } catch (const OutputError& e) {
    // Has to throw: a step that returns a value would otherwise run off the end of the function.
    // Exceptions other than OutputError pass through unchanged.
    failWrite(e.what());
  }
}

bool isMetaImageName(const std::string& name) {
  const std::string ending = fs::path(name).extension().string();
  return ending == ".mhd" || ending == ".mha";
}

// Why a file holds fewer bytes than were written to it, if the system says.
std::string shortFileHint(const StagedOutput& staged, std::uintmax_t expected) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      expected > limit.rlim_cur) {
    // The limit is looked at first because it explains a short file even on a disk with room left.
    return " (the file size limit is " + std::to_string(limit.rlim_cur) + " bytes)";
  }
  struct statvfs disk {};
  return fstatvfs(staged.staging, &disk) == 0 && disk.f_bavail == 0 ? " (the disk is full)" : "";
}

// Writers do not all notice a full disk or a file-size limit: the staged
// MetaImage files must hold every byte of voxel data that the header
// announces.
void checkStagedVoxelData(const StagedOutput& staged, std::uintmax_t voxelBytes) {
  const std::string header = fs::path(staged.outputName).filename().string();
  if (!isMetaImageName(header)) {
    return;
  }
  const std::string text = readStagedFile(staged, header, 1 << 16);
  const std::string directory = fs::path(staged.outputName).parent_path().string();
  std::size_t lineEnd = 0;
  const std::string dataFile = metaImageHeaderField(text, "ElementDataFile", &lineEnd);
  // metaImageHeaderField sets lineEnd to the text's size when no newline follows the field, so
  // this also catches a header cut off inside its last line.
  if (dataFile.empty() || lineEnd >= text.size()) {
    failWrite(staged.outputName + ": the header was not written whole" +
              shortFileHint(staged, text.size()));
  }
  std::uintmax_t expected = voxelBytes;
  if (metaImageHeaderField(text, "CompressedData") == "True") {
    const std::string size = metaImageHeaderField(text, "CompressedDataSize");
    if (size.empty()) {
      // With no compressed size announced there is nothing to compare with, and the uncompressed
      // count would wrongly reject a good file.
      return;
    }
    expected = std::stoull(size);
  }
  const bool local = dataFile == "LOCAL";
  std::intmax_t stored = stagedFileSize(staged, local ? header : dataFile);
  if (local && stored >= 0) {
    // A LOCAL file holds header and voxels together, and the voxels start just after the newline.
    // With lineEnd 299 and a file of 1100 bytes, 800 are voxel data. A negative size stays
    // negative and is reported below as 0 bytes.
    stored -= static_cast<std::intmax_t>(lineEnd + 1);
  }
  const std::string dataName = (fs::path(directory) / (local ? header : dataFile)).string();
  // The file size limit applies to the whole file, so the header's bytes count here: 1000 expected
  // bytes after a 300-byte header need 1300.
  const std::uintmax_t fileBytes = local ? expected + lineEnd + 1 : expected;
  // The comparison is signed so that a negative size counts as too short instead of wrapping to a
  // huge number. Extra bytes are accepted.
  if (stored < static_cast<std::intmax_t>(expected)) {
    failWrite(dataName + ": only " + std::to_string(std::max<std::intmax_t>(stored, 0)) + " of " +
              std::to_string(expected) + " bytes of voxel data were written" +
              shortFileHint(staged, fileBytes));
  }
}
} // namespace

std::string metaImageHeaderField(const std::string& text, const std::string& key,
                                 std::size_t* lineEnd) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    const std::size_t equals = line.find('=');
    // The first character after the key that is not a blank must be the equals sign; otherwise a
    // search for CompressedData would also match the line CompressedDataSize = 5. The first
    // matching line wins.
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

std::vector<std::string> outputFilesOf(const std::string& outputName) {
  std::vector<std::string> files = {outputName};
  if (endsWith(outputName, ".mhd")) {
    files.push_back(dataFileOf(outputName));
  }
  return files;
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
  // pathconf gives -1 when it fails, for instance on a directory that does not exist, or when
  // there is no limit; NAME_MAX then stands in.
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
  reportedAsWriteFailure([&] {
    // Short, but a stop must not leave the name's lock file behind.
    auto held = holdInterruptions();
    recoverOutput(outputName, [&held](auto pause) { pauseInterruptible(held, pause); });
  });
  StagedOutput trial = stageImageFiles(outputName);
  discardImageFiles(trial);
}

StagedOutput stageImageFiles(const std::string& outputName) {
  checkOutputName(outputName);
  StagedOutput staged = reportedAsWriteFailure([&] {
    const auto held = holdInterruptions();
    StagedOutput created = createStagingDirectory(outputName);
    // Copied: the clean-up runs on the signal thread, the output's
    // descriptors stay open until the staging directory is discarded.
    StagedOutput removed = created;
    // Creation and registration happen under one hold, so a stop cannot fall between them and
    // leave the directory behind.
    setInterruptionCleanup([removed]() mutable {
      fenceStagedWrites(removed);
      discardStagedOutput(removed);
    });
    return created;
  });
  const std::string directory = fs::path(outputName).parent_path().string();
  // Can only be decided after staging, since it depends on writeName: a path under /proc/ does not
  // carry the directory's name, so a '%' there does no harm. The staging directory is discarded
  // before the throw because the caller never receives the StagedOutput.
  if (staged.writeName.rfind("/proc/", 0) != 0 && isMetaImageName(outputName) &&
      directory.find('%') != std::string::npos) {
    discardImageFiles(staged);
    failWrite(outputName + ": the directory name contains '%', which the toolkit's MetaImage "
                           "writer takes as a numbered-file pattern");
  }
  return staged;
}

void commitImageFiles(StagedOutput& staged, std::uintmax_t voxelBytes) {
  reportedAsWriteFailure([&] {
    // Checked before the sync and the commit, so a truncated image never replaces the earlier
    // files.
    checkStagedVoxelData(staged, voxelBytes);
    syncStagedFiles(staged);
    // Taken only now, so the check and the possibly long sync are not covered by the hold.
    auto held = holdInterruptions();
    try {
      commitStagedFiles(staged, [&held](auto pause) { pauseInterruptible(held, pause); });
    } catch (const OutputError&) {
      if (staged.keep) {
        setInterruptionCleanup(nullptr); // it holds the only copy of the earlier files
      }
      throw;
    }
    markOutputDelivered();
  });
}

void discardImageFiles(StagedOutput& staged) {
  const auto held = holdInterruptions();
  // Cleared before the removal and under the same hold, so a later stop does not run the clean-up
  // on a directory already discarded.
  setInterruptionCleanup(nullptr);
  discardStagedOutput(staged);
}
