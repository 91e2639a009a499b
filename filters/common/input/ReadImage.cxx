// The toolkit's reader of the tool's own types first: its code comes from
// ToolkitImageIO.cxx, compiled as the toolkit is.
#include "../base/ToolkitImageIO.h"

#include "ReadImage.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <type_traits>

#include <itkMultiThreaderBase.h>

#include "../memory/ThreadBudget.h"
#include "ComponentTypes.h"
#include "FileChecks.h"
#include "LabelConversion.h"
#include "ReadInChild.h"
#include "ReadSteps.h"

template MaskImage::Pointer readImage<MaskImage>(const char*, bool&, const ReadRequirements&);
template MaskImage::Pointer readImage<MaskImage>(const char*, const ReadRequirements&);
template DistanceImage::Pointer readImage<DistanceImage>(const char*, bool&,
                                                         const ReadRequirements&);
template DistanceImage::Pointer readImage<DistanceImage>(const char*, const ReadRequirements&);

namespace {
std::size_t voxelsOf(const ImageGeometry& geometry) {
  std::size_t voxels = 1;
  for (const auto size : geometry.size) {
    voxels *= size;
  }
  return voxels;
}

// The part of the file that the toolkit's reader reads for the whole image
// of `geometry`: every axis of the file, also those the image lacks (as
// ImageIORegionAdaptor converts the image's region).
itk::ImageIORegion wholeReadRegion(itk::ImageIOBase* io, const ImageGeometry& geometry,
                                   bool streaming) {
  const auto dimension = static_cast<unsigned int>(geometry.size.size());
  itk::ImageIORegion requested(dimension);
  for (unsigned int i = 0; i < dimension; ++i) {
    requested.SetIndex(i, 0);
    requested.SetSize(i, geometry.size[i]);
  }
  io->SetUseStreamedReading(streaming);
  return io->GenerateStreamableReadRegionFromRequestedRegion(requested);
}

// The index of the voxel `offset` places past the first, as the toolkit
// prints an index.
std::string indexText(const ImageGeometry& geometry, std::size_t offset) {
  std::ostringstream text;
  text << "[";
  for (std::size_t i = 0; i < geometry.size.size(); ++i) {
    text << (i > 0 ? ", " : "")
         << geometry.index[i] + static_cast<itk::IndexValueType>(offset % geometry.size[i]);
    offset /= geometry.size[i];
  }
  text << "]";
  return text.str();
}

// Calls f with a zero of the unsigned C++ type of `type`.
template <typename F>
void withLabelType(itk::IOComponentEnum type, F&& f) {
  withComponentType(type, [&](auto zero) {
    if constexpr (std::is_unsigned_v<decltype(zero)>) {
      f(zero);
    }
  });
}
} // namespace

bool readsStoredLabels(const PixelKind& pixel, const itk::ImageIOBase& io) {
  // A type without one is the toolkit's reader's to refuse.
  return pixel.labels &&
         (io.GetNumberOfComponents() > 1 || io.GetComponentType() != pixel.componentType) &&
         withComponentType(io.GetComponentType(), [](auto) {});
}

// Labels stored in another type, or in several components, are read in
// their own type and converted into the image in one pass, which refuses
// values the image's type cannot hold. The file's image IO reads them, as the
// toolkit's reader reads what it converts, into a buffer of the stored type:
// a reader of each stored type would bring the toolkit's conversions between
// every pair of types with it.
void readStoredLabels(itk::ImageIOBase* io, const char* fileName, const PixelKind& pixel,
                      const ImageGeometry& geometry, bool streaming, void* labels) {
  const unsigned int components = std::max(1u, io->GetNumberOfComponents());
  const itk::ImageIORegion region = wholeReadRegion(io, geometry, streaming);
  const std::size_t voxels = voxelsOf(geometry);
  withComponentType(io->GetComponentType(), [&](auto storedZero) {
    using Stored = decltype(storedZero);
    std::unique_ptr<Stored[]> stored(new Stored[region.GetNumberOfPixels() * components]);
    readStoredVoxels(io, fileName, region, voxels, stored.get(), sizeof(Stored) * components);
    withLabelType(pixel.componentType, [&](auto labelZero) {
      using Label = decltype(labelZero);
      auto* out = static_cast<Label*>(labels);
      // A file of more axes than the image is read whole; the image takes
      // its first voxels, as the toolkit's reader's conversion does.
      LostVoxel lost;
      const auto outside =
          components == 1 ? convertLabels(stored.get(), out, voxels)
                          : convertComponentLabels(stored.get(), components, out, voxels, lost);
      if (outside.voxels > 0) {
        refuseLabels(fileName, outside, std::numeric_limits<Label>::max());
      }
      if (lost.index != SIZE_MAX) {
        refuseLostVoxel(fileName, lost, indexText(geometry, lost.index));
      }
    });
  });
}

namespace {
// The whole read of one input, its header's and its voxels', with every file
// it takes pinned from before the header's read to after the voxels'.
ImageBuffer readInput(const char* fileName, const ReadRequirements& requirements,
                      const TypedRead& typed, bool& compressed) {
  std::vector<FileIdentity> pinned;
  pinFiles(pinned, {fileName});
  const HeaderRead header = readHeader(fileName, typed.pixel.dimension, typed.pixel.componentType,
                                       typed.pixel.bytes, requirements);
  pinFiles(pinned, header.description.files);
  if (betweenHeaderAndVoxels) {
    betweenHeaderAndVoxels();
  }
  itk::ImageIOBase* io = header.io;
  // The reader is made after the checks: with it comes the toolkit's pool of
  // worker threads, whose number they fit to an address-space limit. In the
  // process that reads: a child's pool ends with it.
  startToolkitThreads();
  ImageBuffer image;
  markReadingVoxels();
  readVoxelsReported(io, fileName, [&] { image = typed.read(io); });
  checkUnchanged(pinned, fileName);
  compressed = io->GetUseCompression();
  return image;
}

// What a read in a child process hands back besides the voxels: the image's
// geometry, as the reader made it, and what the checks set for the run, as
// numbers one after the other.
struct ChildResult {
  ImageGeometry geometry;
  bool compressed = false;
  unsigned int threads = 0;
};

template <typename T>
void put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

template <typename T>
void putAll(std::string& out, const std::vector<T>& values) {
  for (const T& value : values) {
    put(out, value);
  }
}

std::string encode(const ChildResult& result) {
  std::string out;
  put(out, static_cast<std::uint32_t>(result.geometry.size.size()));
  putAll(out, result.geometry.index);
  putAll(out, result.geometry.size);
  putAll(out, result.geometry.spacing);
  putAll(out, result.geometry.origin);
  putAll(out, result.geometry.direction);
  put(out, result.compressed);
  put(out, result.threads);
  return out;
}

// The result a child encoded for an image of `dimension` axes; false where
// it is not one.
bool decode(const std::string& in, unsigned int dimension, ChildResult& result) {
  std::size_t at = 0;
  bool whole = true;
  const auto take = [&](auto& value) {
    if (in.size() - at < sizeof(value)) {
      whole = false;
      return;
    }
    std::memcpy(&value, in.data() + at, sizeof(value));
    at += sizeof(value);
  };
  const auto takeAll = [&](auto& values, std::size_t count) {
    values.resize(count);
    for (auto& value : values) {
      take(value);
    }
  };
  std::uint32_t axes = 0;
  take(axes);
  if (!whole || axes != dimension) {
    return false;
  }
  takeAll(result.geometry.index, axes);
  takeAll(result.geometry.size, axes);
  takeAll(result.geometry.spacing, axes);
  takeAll(result.geometry.origin, axes);
  takeAll(result.geometry.direction, std::size_t{axes} * axes);
  take(result.compressed);
  take(result.threads);
  return whole && at == in.size();
}

// The image that a read in a child process handed back, in a buffer of its
// own.
ImageBuffer imageOfChildRead(ChildRead& read, const char* fileName, const TypedRead& typed,
                             bool& compressed) {
  ChildResult result;
  const bool decoded = decode(read.result, typed.pixel.dimension, result);
  const std::size_t voxels = decoded ? voxelsOf(result.geometry) : 0;
  if (!decoded || read.bytes != voxels * typed.pixel.bytes) {
    failRead(std::string(fileName) + ": the read in a child process handed back " +
             std::to_string(read.bytes) + " bytes of voxels for an image of " +
             std::to_string(voxels) + " voxels");
  }
  const ImageBuffer image = typed.make(result.geometry);
  takeVoxels(read, image.voxels, fileName);
  takeThreadSettings(result.threads);
  // The parent's own pool, for the steps after the read: a fork must come
  // before it exists.
  startToolkitThreads();
  compressed = result.compressed;
  return image;
}
} // namespace

ImageBuffer readImageFile(const char* fileName, bool& compressed,
                          const ReadRequirements& requirements, const TypedRead& typed) {
  if (verbose) {
    std::cout << "Reading <" << fileName << "> ... " << std::flush;
  }
  rejectDirectory(fileName);
  ImageBuffer image;
  ChildRead child;
  const auto readThere = [&](const HandOver& handOver) {
    ChildResult result;
    const ImageBuffer read = readInput(fileName, requirements, typed, result.compressed);
    result.geometry = typed.geometry(*read.image);
    result.threads = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
    handOver(encode(result), read.voxels, voxelsOf(result.geometry) * typed.pixel.bytes);
  };
  if (readInChild(fileName, readThere, child)) {
    image = imageOfChildRead(child, fileName, typed, compressed);
  } else {
    image = readInput(fileName, requirements, typed, compressed);
  }
  if (verbose) {
    std::cout << "done" << std::endl;
  }
  return image;
}
