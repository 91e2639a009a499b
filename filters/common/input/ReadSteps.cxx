/*
 * Carries an input image from its file name to its voxels: an image IO is chosen and the header
 * checked against size, memory and output rules, then the stored voxels are read into a caller's
 * buffer while the reader's messages are held back and judged. The IO made for the header is
 * handed on in the result, so the same object can serve the voxels' read. Around a read, files can
 * be pinned by their stat data and compared afterwards. Refusals go through failRead with a
 * one-line reason; the component type query throws the toolkit's reader exception instead for an
 * empty name or an unknown format.
 */
#include "ReadSteps.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <itkImageFileReaderException.h>
#include <itkImageIOFactory.h>
#include <itkMultiThreaderBase.h>
#include <itkNiftiImageIO.h>
#include <nifti1_io.h>

#include "../memory/MemoryBudget.h"
#include "../raster/HugePages.h"
#include "FileChecks.h"
#include "InputDescription.h"
#include "ReadInChild.h"

namespace fs = std::filesystem;

// Only the header is read. The type is that of one component, so an RGB file of unsigned char
// gives unsigned char, with no sign of its three components.
itk::IOComponentEnum imageComponentType(const char* fileName) {
  constexpr const char* location =
      "itk::ImageIOBase::IOComponentType imageComponentType(const char*)";
  if (fileName[0] == '\0') {
    throw itk::ImageFileReaderException(__FILE__, __LINE__, "FileName must be specified", location);
  }
  // The file is opened as the read opens it: only a regular file, checked
  // before the factory's formats probe it, our own formats ahead of theirs.
  rejectDirectory(fileName);
  checkBeforeProbing(fileName);
  itk::ImageIOBase::Pointer io =
      itk::ImageIOFactory::CreateImageIO(fileName, itk::IOFileModeEnum::ReadMode);
  if (io.IsNull()) {
    const std::string description =
        std::string(" Could not create IO object for file ") + fileName + "\n";
    throw itk::ImageFileReaderException(__FILE__, __LINE__, description.c_str(), location);
  }
  // The factory returns an IO that has not been given the name, so it must be set before the
  // header is read.
  io->SetFileName(fileName);
  runQuietly([&] { io->ReadImageInformation(); });
  return io->GetComponentType();
}

// The returned IO has neither its file name set nor its header read; both are left to the caller.
itk::ImageIOBase::Pointer createReadIO(const char* fileName) {
  if (fileName[0] == '\0') {
    failRead("FileName must be specified");
  }
  // With an error code, exists does not throw: a path that cannot be queried, such as one below an
  // unreadable directory, counts as missing and is refused here.
  std::error_code error;
  if (!fs::exists(fileName, error)) {
    failRead(std::string(fileName) + ": the file does not exist");
  }
  checkBeforeProbing(fileName);
  itk::ImageIOBase::Pointer io =
      itk::ImageIOFactory::CreateImageIO(fileName, itk::IOFileModeEnum::ReadMode);
  if (io.IsNull()) {
    failRead(std::string("Could not create IO object for reading file ") + fileName +
             ": no image format that the toolkit knows takes it");
  }
  return io;
}

HeaderRead readHeader(const char* fileName, unsigned int imageDimension,
                      itk::IOComponentEnum pixelType, std::size_t pixelBytes,
                      const ReadRequirements& requirements) {
  HeaderRead header;
  // Under a tight limit the header's read alone may not fit.
  runQuietly([&] {
    withinMemory(fileName, [&] {
      // The input may be an output itself, in a format the file name's
      // ending does not tell.
      InputDescription named;
      named.fileName = fileName;
      // Only the name and the file are filled in, which lets an output be refused before any
      // format probes it.
      named.files = {fileName};
      refuseOutputFiles(named, requirements.outputFiles);
      header.io = createReadIO(fileName);
      header.description = describeInput(header.io, fileName);
      const InputDescription& description = header.description;
      // For one-byte pixels, a file of three 2-byte components needs 1 + 2 * 3 = 7 bytes per
      // voxel; a file of the same type with one component needs 1.
      const bool converted = description.componentType != pixelType || description.components != 1;
      // While the voxels are converted, the file's own type is held
      // beside them.
      const std::uintmax_t readBytes =
          pixelBytes + (converted ? description.componentBytes * description.components : 0);
      const std::uintmax_t peakBytes =
          requirements.peakBytesPerVoxel ? requirements.peakBytesPerVoxel(*header.io) : 0;
      // The larger of the two needs counts, not their sum: 7 bytes for the read and 12 at the
      // later peak are checked as 12.
      checkInput(description, imageDimension, std::max(readBytes, peakBytes),
                 requirements.outputFiles);
      if (requirements.checkHeader) {
        requirements.checkHeader(*header.io, fileName);
      }
    });
  });
  return header;
}

namespace {
// Where stat fails, the fields other than the path stay as constructed, so a file missing both
// times compares equal. Symbolic links are followed: the identity is that of the target.
FileIdentity identityOf(const std::string& path) {
  FileIdentity identity;
  identity.path = path;
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    // Times are joined into one count of nanoseconds: 5 s and 20 ns become 5000000020. In 64 bits
    // this holds for dates into the 23rd century.
    constexpr std::intmax_t second = 1000000000;
    identity.exists = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.bytes = static_cast<std::uintmax_t>(status.st_size);
    identity.modified = status.st_mtim.tv_sec * second + status.st_mtim.tv_nsec;
    // The status change time also moves when a writer sets the modification time back, which the
    // line above alone would miss.
    identity.changed = status.st_ctim.tv_sec * second + status.st_ctim.tv_nsec;
  }
  return identity;
}

// The path is left out: what is compared is the file found there, not its name.
bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.bytes == b.bytes &&
         a.modified == b.modified && a.changed == b.changed;
}
} // namespace

// A path already pinned keeps its first identity, so pinning again with a longer list cannot hide
// a change made in between. Paths are compared as text: two spellings of one file are pinned
// twice.
void pinFiles(std::vector<FileIdentity>& pinned, const std::vector<std::string>& files) {
  for (const auto& file : files) {
    if (std::none_of(pinned.begin(), pinned.end(),
                     [&](const FileIdentity& identity) { return identity.path == file; })) {
      pinned.push_back(identityOf(file));
    }
  }
}

void checkUnchanged(const std::vector<FileIdentity>& pinned, const std::string& fileName) {
  for (const auto& identity : pinned) {
    // A file replaced by a rename is caught by its inode even if its size and times match.
    if (!(identityOf(identity.path) == identity)) {
      failRead(fileName + ": the input changed while it was read" +
               (identity.path == fileName ? std::string() : " (its file " + identity.path + ")"));
    }
  }
}

void takeThreadSettings(unsigned int threads) {
  // Each further malloc arena reserves address space whether it is used or not, which would eat
  // into the limit; with one, the threads share it. Arenas that exist already stay, so this
  // belongs before threads start allocating.
  if (addressSpaceLimit() != UINTMAX_MAX) {
    mallopt(M_ARENA_MAX, 1);
  }
  if (threads != itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads()) {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
  }
}

// Pipes, sockets and devices are refused as well as directories; opening a pipe with no writer
// could block the read.
void rejectDirectory(const char* fileName) {
  struct stat status {};
  if (stat(fileName, &status) != 0 || S_ISREG(status.st_mode)) {
    return; // a missing file is the reader's to report
  }
  failRead(std::string(fileName) + (S_ISDIR(status.st_mode) ? " is a directory, not an image file"
                                                            : " is not a regular file"));
}

// The buffer must hold the whole region, which may be larger than the image; only a smaller one is
// refused, such as 500 voxels for an image of 1000.
void readStoredVoxels(itk::ImageIOBase* io, const char* fileName, const itk::ImageIORegion& region,
                      std::size_t imageVoxels, void* buffer, std::size_t bytesPerVoxel) {
  const std::size_t storedVoxels = region.GetNumberOfPixels();
  if (storedVoxels < imageVoxels) {
    const std::string description = std::string(fileName) + ": the image IO reads " +
                                    std::to_string(storedVoxels) + " of the image's " +
                                    std::to_string(imageVoxels) + " voxels";
    failRead(description);
  }
  // This comes before the read because the kernel picks a page's size when it is first written.
  preferHugePages(buffer, storedVoxels * bytesPerVoxel);
  io->SetFileName(fileName);
  io->SetIORegion(region);
  io->Read(buffer);
}

// One voxel of -3 reads "1 voxel holds a value that no label can be (-3)"; three read "3 voxels
// hold values that no label can be (-3 among them)".
void refuseLabels(const char* fileName, const LabelsOutOfRange& outside,
                  std::uintmax_t largestLabel) {
  const std::string description =
      std::string(fileName) + ": " + std::to_string(outside.voxels) + " voxel" +
      (outside.voxels == 1 ? " holds a value" : "s hold values") + " that no label can be (" +
      outside.firstValue + (outside.voxels == 1 ? "" : " among them") +
      "); labels are whole numbers from 0 to " + std::to_string(largestLabel);
  failRead(description);
}

void refuseLostVoxel(const char* fileName, const LostVoxel& lost, const std::string& index) {
  std::ostringstream description;
  description << fileName << ": the voxel at " << index << " holds the components "
              << lost.components
              << ", which the toolkit reduces to 0: its label would be lost; a mask of several "
                 "components marks its object in each of them alike";
  failRead(description.str());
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
  // True while the last unindented line was a kept one, so that indented lines below dropped
  // chatter are dropped too.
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
    details = false;
    const std::string marker = "+d in image, ";
    if (line.rfind(marker, 0) == 0 && line.find("bad floats were set to 0") != std::string::npos) {
      // In "+d in image, 12 bad floats were set to 0", the conversion starts after the marker and
      // stops at the space, giving 12. A count of 0 refuses nothing and the line is dropped.
      const unsigned long bad = std::strtoul(line.c_str() + marker.size(), nullptr, 10);
      if (bad > 0) {
        const std::string description = fileName + ": " + std::to_string(bad) + " voxel" +
                                        (bad == 1 ? " holds" : "s hold") +
                                        " a value that no label can be (NaN or infinity)";
        failRead(description);
      }
    }
  }
  return kept;
}
} // namespace

// The library's debug level is global to the process, so reads through here must not overlap with
// other NIfTI work. For other formats the report is passed on unfiltered.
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
      nifti_set_debug_level(0);
      report = niftiWarnings(report, fileName);
    }
    if (!report.empty()) {
      // The exception is caught by reference and rethrown bare, so it keeps its own type and
      // carries the reader's words along.
      e.SetDescription(std::string(e.GetDescription()) + " (" + report + ")");
    }
    throw;
  }
  if (nifti) {
    nifti_set_debug_level(0);
    report = niftiWarnings(report, fileName);
  }
  checkReaderReport(report, fileName);
}
