#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <itkImageIOBase.h>

// What an image file is, made from its header alone, before any voxel is
// read, by the format's own header reader: the files the read opens, where in
// them the voxels are and how they are encoded, what a voxel holds, and the
// geometry. Every check made before the read, and the check of what the read
// delivered, reads this one description.
enum class Encoding {
  raw,    // the stored bytes as they are: their count is known from the header
  text,   // numbers written out, one value after the other
  zlib,   // zlib or gzip streams, which the checks inflate as far as the image needs
  opaque, // compressed or laid out by the format's reader alone; its own report tells
};

struct DataFile {
  std::string path;
  std::uintmax_t offset = 0;          // where the voxels start
  bool atEnd = false;                 // the voxels are the file's last bytes
  std::uintmax_t bytes = 0;           // raw: stored bytes; text: values; zlib: inflated bytes
  std::intmax_t compressedBytes = -1; // zlib: the bytes the reader takes, if the header says
};

struct InputDescription {
  std::string fileName;
  // Every file whose bytes the read takes, the header's included.
  std::vector<std::string> files;
  Encoding encoding = Encoding::opaque;
  std::vector<DataFile> data; // empty when the layout is the reader's alone
  itk::IOComponentEnum componentType = itk::IOComponentEnum::UNKNOWNCOMPONENTTYPE;
  unsigned int components = 1;
  std::size_t componentBytes = 0;
  std::vector<itk::SizeValueType> size;
  std::vector<double> spacing;
  std::vector<double> origin;
  std::vector<std::vector<double>> direction; // direction[axis]: that axis's unit vector
  std::uintmax_t voxels() const;
};

// Reads the header of `fileName` with the format's own header reader and the
// image IO `io` that the toolkit's factory chose for it (its
// ReadImageInformation has run when this returns), and describes the file.
// Geometry that the toolkit's own code would abort on is refused before that
// code sees it.
InputDescription describeInput(itk::ImageIOBase* io, const std::string& fileName);

// Refuses, by its first bytes, a file that the toolkit's factory would crash
// on as it probes which format it is: a JPEG file cut short.
void checkBeforeProbing(const std::string& fileName);
