/*
 * Does the parts of reading and writing an image file that do not depend on the pixel type. On the
 * read side the voxel read runs with standard error diverted, and the captured text is added to
 * the failure or, after a check, printed. On the write side an output goes into a new directory
 * beside its target, is read back, flushed to disk and renamed into place: createStagingDirectory,
 * stagedFileName and commitStagedFiles serve in that order. Standard error and the NIfTI debug
 * level belong to the whole process, so the code that changes them also puts them back.
 */
#include "ImageIO.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <itkImageIOFactory.h>
#include <itkNiftiImageIO.h>
#include <nifti1_io.h>

namespace fs = std::filesystem;

itk::IOComponentEnum imageComponentType(const char* fileName) {
  constexpr const char* location =
      "itk::ImageIOBase::IOComponentType imageComponentType(const char*)";
  if (fileName[0] == '\0') {
    throw itk::ImageFileReaderException(__FILE__, __LINE__, "FileName must be specified", location);
  }
  itk::ImageIOBase::Pointer io =
      itk::ImageIOFactory::CreateImageIO(fileName, itk::IOFileModeEnum::ReadMode);
  // The factory returns null when no registered format claims the file.
  if (io.IsNull()) {
    const std::string description =
        std::string(" Could not create IO object for file ") + fileName + "\n";
    throw itk::ImageFileReaderException(__FILE__, __LINE__, description.c_str(), location);
  }
  io->SetFileName(fileName);
  io->ReadImageInformation();
  return io->GetComponentType();
}

namespace {
[[noreturn]] void failWrite(const std::string& description) {
  throw itk::ImageFileWriterException(__FILE__, __LINE__, description.c_str(), "writeImage");
}

// A rename is only durable once its directory is flushed too. This is a best effort: a directory
// that cannot be opened is passed over, since the files themselves are already in place.
void syncDirectory(const fs::path& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// A bare name such as "out.nii" has an empty parent path, which cannot be opened as a directory;
// "." stands in for it.
fs::path directoryOf(const std::string& fileName) {
  const fs::path parent = fs::path(fileName).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}
} // namespace

// stat follows symbolic links, so the kind of the link's target decides.
void rejectDirectory(const char* fileName) {
  struct stat status {};
  if (stat(fileName, &status) != 0 || S_ISREG(status.st_mode)) {
    return; // a missing file is the reader's to report
  }
  const std::string description =
      std::string(fileName) +
      (S_ISDIR(status.st_mode) ? " is a directory, not an image file" : " is not a regular file");
  throw itk::ImageFileReaderException(__FILE__, __LINE__, description.c_str(), "readImage");
}

// Both routes to standard error are diverted: the stream buffer of std::cerr and descriptor 2. In
// `heldBack` the descriptor's text comes first and the C++ stream's after it, whatever order they
// were written in. Other threads' output is captured as well while the step runs.
void holdBackStandardError(const std::function<void()>& step, std::string& heldBack) {
  std::ostringstream streamed;
  std::streambuf* savedBuffer = std::cerr.rdbuf(streamed.rdbuf());
  // C stdio writes straight to descriptor 2; an anonymous in-memory file takes
  // its place for the step.
  std::fflush(stderr);
  const int capture = memfd_create("held-back-stderr", MFD_CLOEXEC);
  // If the memory file or the duplicate cannot be had, the step still runs, with only the C++
  // stream held back.
  const int saved = capture >= 0 ? dup(2) : -1;
  const bool redirected = saved >= 0 && dup2(capture, 2) >= 0;
  const auto restore = [&] {
    // Flushed while descriptor 2 still points at the capture, or text buffered by stdio would come
    // out on the real standard error.
    std::fflush(stderr);
    if (redirected) {
      dup2(saved, 2);
    }
    if (saved >= 0) {
      close(saved);
    }
    // Has to happen before `streamed` is destroyed, or std::cerr would be left writing into a dead
    // buffer.
    std::cerr.rdbuf(savedBuffer);
    heldBack.clear();
    if (capture >= 0) {
      char buffer[4096];
      for (off_t at = 0;;) {
        // The duplicated descriptor shares its file offset, which the step's writes have moved to
        // the end; pread takes its own offset and so starts at 0.
        const ssize_t got = pread(capture, buffer, sizeof(buffer), at);
        if (got <= 0) {
          break;
        }
        heldBack.append(buffer, static_cast<std::size_t>(got));
        at += got;
      }
      close(capture);
    }
    heldBack += streamed.str();
  };
  try {
    step();
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

namespace {
// The NIfTI reader's own account of a read, asked for at its debug level 2.
// Kept are its warnings and errors ("++ " and "** " lines with their indented
// details: a short file it filled with zeros); its debug chatter is dropped,
// after its count of the floats that are no number, which it sets to 0
// without a word, has been read.
std::string niftiWarnings(const std::string& report, const std::string& fileName) {
  std::istringstream lines(report);
  std::string kept;
  bool details = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("++ ", 0) == 0 || line.rfind("** ", 0) == 0) {
      kept += line + "\n";
      details = true;
      continue;
    }
    if (details && line.rfind("   ", 0) == 0) {
      kept += line + "\n";
      continue;
    }
    // Any other line closes the entry, so indented chatter that follows it is not taken for a
    // warning's details.
    details = false;
    const std::string marker = "+d in image, ";
    if (line.rfind(marker, 0) == 0 && line.find("bad floats were set to 0") != std::string::npos) {
      // The count stands right after the marker: "+d in image, 3 bad floats were set to 0" yields
      // 3 and a refusal, while a count of 0 passes.
      const unsigned long bad = std::strtoul(line.c_str() + marker.size(), nullptr, 10);
      if (bad > 0) {
        const std::string description = fileName + ": " + std::to_string(bad) + " voxel" +
                                        (bad == 1 ? " holds" : "s hold") +
                                        " a value that no label can be (NaN or infinity)";
        throw itk::ImageFileReaderException(__FILE__, __LINE__, description.c_str(), "readImage");
      }
    }
  }
  return kept;
}
} // namespace

void readVoxelsReported(itk::ImageIOBase* io, const std::string& fileName,
                        const std::function<void()>& read) {
  const bool nifti = dynamic_cast<itk::NiftiImageIO*>(io) != nullptr;
  std::string report;
  try {
    if (nifti) {
      nifti_set_debug_level(2);
    }
    holdBackStandardError(read, report);
  } catch (itk::ExceptionObject& e) {
    if (nifti) {
      // The level is reset before the report is filtered, because niftiWarnings may throw; its
      // refusal then replaces the exception being handled.
      nifti_set_debug_level(0);
      report = niftiWarnings(report, fileName);
    }
    if (!report.empty()) {
      e.SetDescription(std::string(e.GetDescription()) + " (" + report + ")");
    }
    // Rethrows the same object, which was caught by reference, so the extended description travels
    // with it.
    throw;
  }
  if (nifti) {
    nifti_set_debug_level(0);
    report = niftiWarnings(report, fileName);
  }
  // Runs after standard error is restored and before anything is printed, so a report that ends
  // the read is not printed here as well.
  checkReaderReport(report, fileName);
  std::cerr << report;
}

// For "/data/out.nii" the pattern is "/data/.out.nii.XXXXXX", and mkdtemp overwrites the six X in
// place. Being in the target's own directory keeps the later renames within one file system, where
// rename can replace a file in one step.
std::string createStagingDirectory(const std::string& fileName) {
  std::string pattern =
      (directoryOf(fileName) / ("." + fs::path(fileName).filename().string() + ".XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    failWrite("cannot write into " + directoryOf(fileName).string() + ": " + std::strerror(errno));
  }
  return pattern;
}

// The final file name is kept, so the ending still picks the format and a header's reference to
// its data file stays true after the move.
std::string stagedFileName(const std::string& stagingDirectory, const std::string& fileName) {
  return (fs::path(stagingDirectory) / fs::path(fileName).filename()).string();
}

void commitStagedFiles(const std::string& stagingDirectory, const std::string& fileName) {
  const std::string staged = stagedFileName(stagingDirectory, fileName);

  // Writers do not all notice a full disk; read the header back and count
  // the voxel bytes that actually arrived.
  itk::ImageIOBase::Pointer io =
      itk::ImageIOFactory::CreateImageIO(staged.c_str(), itk::IOFileModeEnum::ReadMode);
  // A staged file that no format recognises skips this check and is committed as it is.
  if (io.IsNotNull()) {
    io->SetFileName(staged);
    try {
      runQuietly([&] { io->ReadImageInformation(); });
    } catch (const itk::ExceptionObject&) {
      failWrite(fileName + ": the written header cannot be read back (is the disk full?)");
    }
    const std::intmax_t stored = storedVoxelBytes(io, staged);
    const auto expected = static_cast<std::intmax_t>(io->GetImageSizeInBytes());
    // A negative count is not compared. With 1000 bytes expected, 600 stored is refused and 1000
    // passes.
    if (stored >= 0 && stored < expected) {
      failWrite(fileName + ": only " + std::to_string(std::max<std::intmax_t>(stored, 0)) + " of " +
                std::to_string(expected) + " bytes of voxel data were written (is the disk full?)");
    }
  }

  // The names are collected first, because the renames below change the directory being listed.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(stagingDirectory)) {
    files.push_back(entry.path());
  }
  // Contents reach the disk before any rename; otherwise a crash could leave the final name on a
  // file whose data never arrived.
  for (const auto& file : files) {
    syncFile(file.string());
  }
  // Data files first: a header in place always refers to complete data.
  std::stable_partition(files.begin(), files.end(),
                        [&](const fs::path& file) { return file != fs::path(staged); });
  for (const auto& file : files) {
    const fs::path target = directoryOf(fileName) / file.filename();
    if (std::rename(file.c_str(), target.c_str()) != 0) {
      failWrite("cannot move the output into place as " + target.string() + ": " +
                std::strerror(errno));
    }
  }
  syncDirectory(directoryOf(fileName));
  removeStagingDirectory(stagingDirectory);
}

// With an error code, remove_all reports failure there instead of throwing, so cleaning up does
// not hide the error that led to it. A directory already gone is no error.
void removeStagingDirectory(const std::string& stagingDirectory) {
  std::error_code ignored;
  fs::remove_all(stagingDirectory, ignored);
}
