#pragma once

// The steps of readImage that do not depend on the image type, compiled in
// ReadSteps.cxx.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <itkImageIOBase.h>

#include "InputDescription.h"
#include "LabelConversion.h"
#include "ReadImage.h"

// Reads the voxels with `read`, with the reader's reports held back (and
// dropped when the read succeeds); a report that says part of the data was
// not read ends the read (checkReaderReport).
// The NIfTI reader fills a short file with zeros and sets float voxels that
// are no number to 0, and says so only when asked, so it is asked for the
// length of the read; float voxels it set to 0 are refused as labels.
void readVoxelsReported(itk::ImageIOBase* io, const std::string& fileName,
                        const std::function<void()>& read);

// Reads `region` of the file, every voxel of which an image of `imageVoxels`
// voxels takes, in the file's own component type, into `buffer` (on huge
// pages), as the toolkit's reader reads what it converts.
void readStoredVoxels(itk::ImageIOBase* io, const char* fileName, const itk::ImageIORegion& region,
                      std::size_t imageVoxels, void* buffer, std::size_t bytesPerVoxel);

// Refuses the stored labels that `outside` found, naming their count and the
// first of them.
[[noreturn]] void refuseLabels(const char* fileName, const LabelsOutOfRange& outside,
                               std::uintmax_t largestLabel);

// Called by readImage between the header's read and the voxels' read; the
// tests set it, to replace the input there.
inline std::function<void()> betweenHeaderAndVoxels;

// The header phase of readImage: the file described (describeInput) and
// checked (checkInput, `requirements`) before any voxel is read, for an image
// of `imageDimension` axes whose pixels are of `pixelType`, `pixelBytes`
// each; returns the image IO that will read the voxels, with the
// description. What the toolkit prints is held back, and goes with a
// refusal's description.
struct HeaderRead {
  itk::ImageIOBase::Pointer io;
  InputDescription description;
};
HeaderRead readHeader(const char* fileName, unsigned int imageDimension,
                      itk::IOComponentEnum pixelType, std::size_t pixelBytes,
                      const ReadRequirements& requirements);

// What a file is, as far as a replacement of it would change: a rename
// brings another inode, a rewrite in place another size or time.
struct FileIdentity {
  std::string path;
  bool exists = false;
  std::uintmax_t device = 0, inode = 0, bytes = 0;
  std::intmax_t modified = 0, changed = 0; // in nanoseconds
};

// Adds to `pinned` the identity of each of `files` not pinned yet.
void pinFiles(std::vector<FileIdentity>& pinned, const std::vector<std::string>& files);

// Refuses the input `fileName` when a file of `pinned` is no longer the file
// it was.
void checkUnchanged(const std::vector<FileIdentity>& pinned, const std::string& fileName);

// The process takes over the number of worker threads that the checks of
// a read in a child process fitted to an address-space limit (checkInput),
// and their sharing of one malloc arena.
void takeThreadSettings(unsigned int threads);

// The image IO that the toolkit's factory picks for reading `fileName` (the
// formats of plug-ins from ITK_AUTOLOAD_PATH first), or a refusal that says
// why there is none. readImage calls it in its child process, where a format
// that ends the process as it probes the file ends the child only.
itk::ImageIOBase::Pointer createReadIO(const char* fileName);

// Refuses a voxel whose components the toolkit would reduce to 0 although one
// of them is not 0 (convertComponentLabels).
[[noreturn]] void refuseLostVoxel(const char* fileName, const LostVoxel& lost,
                                  const std::string& index);

// Some readers probe a directory noisily, and opening a FIFO waits for a
// writer: only a regular file (or a link to one) is an image file.
void rejectDirectory(const char* fileName);
