#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <itkImageIOBase.h>

#include "InputDescription.h"
#include "LabelConversion.h"
#include "Types.h"

// Switches the progress messages of readImage and writeImage.
inline bool verbose = true;

// What a caller asks of a file before any of its voxels are read: the memory
// its whole use of the image takes, in bytes per voxel, given the header
// (none: the image alone), a check of its own on the header, which throws to
// refuse the file, and the files the run will write, none of which the read
// may take its voxels from.
struct ReadRequirements {
  std::function<std::uintmax_t(const itk::ImageIOBase& io)> peakBytesPerVoxel;
  std::function<void(const itk::ImageIOBase& io, const std::string& fileName)> checkHeader;
  std::vector<std::string> outputFiles;
};

// Reads a whole image file, in any format the toolkit recognises, into an
// image of type TImage, or refuses it before reading any voxel (describeInput,
// checkInput, `requirements`). The header and the voxels are read in a child
// process where one can be had (ReadInChild.h): a reader that ends the
// process, as some do on damaged files, ends in a refusal that names the file
// and says what the reader printed. Every file the description names is
// the same file, by its identity (device, inode, size, times), from before
// the header's read to after the voxels': an input replaced meanwhile is
// refused, never read as one file's geometry with another's voxels. The toolkit converts the stored
// pixels, except that into an unsigned image every stored component is read as a label: values no
// label can be are refused, and so is a voxel that the toolkit's reduction of its components to one
// value would turn into 0 although one of them is not. Axes the file lacks get size 1. `compressed`
// reports the IO object's compression flag.
template <typename TImage>
typename TImage::Pointer readImage(const char* fileName, bool& compressed,
                                   const ReadRequirements& requirements = {});

template <typename TImage>
typename TImage::Pointer readImage(const char* fileName, const ReadRequirements& requirements = {});

// Writes `image` to `fileName`; the file name's ending picks the format. The
// files are staged beside their final place and committed whole (see
// StagedOutput.h); an earlier output of the same name stays as it was until
// then, and after any failure. Every file the writer opens lies in the
// staging directory, whatever the working directory holds.
template <typename TImage>
void writeImage(typename TImage::Pointer image, const char* fileName, bool compress);

// The component type a file stores its voxels in, read from its header only.
itk::IOComponentEnum imageComponentType(const char* fileName);

// The steps of readImage and writeImage that do not depend on the image type,
// compiled in ImageIO.cxx.

// Runs one toolkit step with its standard-error chatter held back: a failure
// is reported once, by the caller, in one line, with what the toolkit printed;
// a step that succeeds says nothing (the toolkit's and GDCM's warnings about
// files it reads whole are of no use to the tool's user).
void runQuietly(const std::function<void()>& step);

// Runs `step` with everything it writes to standard error, through C++
// streams and C stdio alike, held back in `heldBack`, also when it throws.
void holdBackStandardError(const std::function<void()>& step, std::string& heldBack);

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

// The templates' bodies are in ImageIO.hxx, which brings in the toolkit's
// reader and writer and every image format with them, the costliest code there
// is to compile; ImageIOInstantiations.cxx compiles them once for the tool's
// own image types (MaskImage, DistanceImage).
