#include "LayoutChecks.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <gdcmAttribute.h>
#include <gdcmReader.h>
#include <hdf5.h>
#include <itkBMPImageIO.h>
#include <itkGDCMImageIO.h>
#include <itkHDF5ImageIO.h>
#include <itkPNGImageIO.h>

#include "FileChecks.h"
#include "ReadInChild.h"
#include "TiffImageIO.h"

namespace {
// --- DICOM: the Image Pixel module (PS3.3 C.7.6.3) --------------------------

template <std::uint16_t Group, std::uint16_t Element>
bool readAttribute(const gdcm::DataSet& data, gdcm::Attribute<Group, Element>& attribute) {
  if (!data.FindDataElement(attribute.GetTag()) ||
      data.GetDataElement(attribute.GetTag()).IsEmpty()) {
    return false;
  }
  attribute.SetFromDataSet(data);
  return true;
}

std::string trimmedValue(std::string value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) {
    value.pop_back();
  }
  return value;
}

// The toolkit's DICOM reader (GDCM underneath) applies a palette (PS3.3
// C.7.6.3.1.5), inverts MONOCHROME1 into MONOCHROME2, and ends the process
// on stored bits that do not fit the allocated ones as the Image Pixel
// module lays them out (C.7.6.3.1.1: HighBit is BitsStored - 1, within
// BitsAllocated).
void checkDicom(const std::string& fileName) {
  gdcm::Reader reader;
  reader.SetFileName(fileName.c_str());
  if (!reader.ReadUpToTag(gdcm::Tag(0x7fe0, 0x0010))) {
    return; // the toolkit's reader says what is wrong
  }
  const gdcm::DataSet& data = reader.GetFile().GetDataSet();
  gdcm::Attribute<0x0028, 0x0004> photometric;
  const std::string interpretation =
      readAttribute(data, photometric) ? trimmedValue(photometric.GetValue()) : "";
  if (interpretation == "PALETTE COLOR") {
    failRead(fileName + ": a DICOM image of PALETTE COLOR would be read as the colours of its "
                        "palette, not as its stored indices; it cannot be read as a mask");
  }
  if (interpretation == "MONOCHROME1") {
    failRead(fileName + ": a DICOM image of MONOCHROME1 would be read inverted (as MONOCHROME2), "
                        "not as its stored values; it cannot be read as a mask");
  }
  gdcm::Attribute<0x0028, 0x0100> allocated;
  gdcm::Attribute<0x0028, 0x0101> stored;
  gdcm::Attribute<0x0028, 0x0102> highBit;
  if (!readAttribute(data, allocated) || !readAttribute(data, stored)) {
    return;
  }
  const unsigned a = allocated.GetValue();
  const unsigned s = stored.GetValue();
  const unsigned h = readAttribute(data, highBit) ? highBit.GetValue() : s - 1;
  const bool fits = (a == 1 || a == 8 || a == 16 || a == 32) && s >= 1 && s <= a && h == s - 1 &&
                    (a == 1 || s > 1);
  if (!fits) {
    failRead(fileName + ": a DICOM image of " + std::to_string(s) + " stored bits (high bit " +
             std::to_string(h) + ") in " + std::to_string(a) +
             " allocated cannot be read; the stored bits end at the high bit, BitsStored - 1, "
             "within BitsAllocated of 8, 16 or 32 (or 1 of 1)");
  }
}

// GDCM ends the process on a damaged file as it reads it, as early as the
// factory's probe: the check runs in a child of its own, which sends its
// refusal back. Forked from a process with threads (a read in process), a
// child that takes longer than five seconds (a lock held for ever in a forked
// child, as under the address sanitizer) is given up, and the toolkit's probe
// and reader decide.
void checkDicomInChild(const std::string& fileName) {
  int channel[2];
  if (pipe(channel) != 0) {
    return;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    // It says nothing (the refusal comes back through the pipe, a crash is
    // the probe's to report), and it does not outlive a run killed meanwhile.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    dup2(quiet, 2);
    std::string refusal;
    try {
      checkDicom(fileName);
    } catch (const itk::ExceptionObject& e) {
      refusal = e.GetDescription();
    } catch (...) {
    }
    // A line is far shorter than a pipe's buffer: the write never waits.
    const ssize_t written = write(channel[1], refusal.data(), refusal.size());
    _exit(written == static_cast<ssize_t>(refusal.size()) ? 0 : 1);
  }
  close(channel[1]);
  int status = 0;
  bool done = child < 0;
  // Forked from the child that reads the input, which has no threads, it
  // cannot find a lock held: it is waited for however long it takes (a loaded
  // machine), and dies with that child if it is stopped.
  const bool patient = childReportDescriptor() >= 0;
  for (int polls = 0; !done && (patient || polls < 5000); ++polls) {
    const pid_t ended = waitpid(child, &status, WNOHANG);
    done = ended == child || (ended < 0 && errno != EINTR);
    if (!done) {
      usleep(1000);
    }
  }
  if (!done) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  std::string refusal;
  char buffer[1024];
  for (ssize_t got; done && (got = read(channel[0], buffer, sizeof(buffer))) > 0;) {
    refusal.append(buffer, static_cast<std::size_t>(got));
  }
  close(channel[0]);
  if (done && child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !refusal.empty()) {
    failRead(refusal);
  }
}

// --- HDF5: the toolkit's own layout, /ITKImage/0 ----------------------------

struct Hdf5Quiet {
  H5E_auto2_t function = nullptr;
  void* data = nullptr;
  Hdf5Quiet() {
    H5Eget_auto2(H5E_DEFAULT, &function, &data);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  ~Hdf5Quiet() { H5Eset_auto2(H5E_DEFAULT, function, data); }
  Hdf5Quiet(const Hdf5Quiet&) = delete;
  Hdf5Quiet& operator=(const Hdf5Quiet&) = delete;
};

struct Hdf5Handle {
  hid_t id;
  herr_t (*close)(hid_t);
  ~Hdf5Handle() {
    if (id >= 0) {
      close(id);
    }
  }
};

std::vector<hsize_t> extent(hid_t dataSet) {
  const Hdf5Handle space{H5Dget_space(dataSet), &H5Sclose};
  const int rank = space.id < 0 ? -1 : H5Sget_simple_extent_ndims(space.id);
  std::vector<hsize_t> dims(static_cast<std::size_t>(std::max(rank, 0)));
  if (rank > 0) {
    H5Sget_simple_extent_dims(space.id, dims.data(), nullptr);
  }
  return dims;
}

std::string joined(const std::vector<hsize_t>& values) {
  std::ostringstream text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    text << (i == 0 ? "" : " × ") << values[i];
  }
  return text.str();
}

// The toolkit's HDF5 reader takes the image's axes from Directions and its
// size from Dimension, then reads VoxelData (z, y, x, and the components
// last, HDF5's order) as if it were that size: a data set of another shape,
// or one whose filter this HDF5 lacks, ends the process with an exception
// the reader does not catch.
void checkHdf5(const std::string& fileName) {
  Hdf5Quiet quiet;
  const Hdf5Handle file{H5Fopen(fileName.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), &H5Fclose};
  if (file.id < 0) {
    return;
  }
  const std::string group = "/ITKImage/0/";
  const auto open = [&](const std::string& name) {
    return H5Lexists(file.id, (group + name).c_str(), H5P_DEFAULT) > 0
               ? H5Dopen2(file.id, (group + name).c_str(), H5P_DEFAULT)
               : hid_t{-1};
  };
  const Hdf5Handle directions{open("Directions"), &H5Dclose};
  const Hdf5Handle dimension{open("Dimension"), &H5Dclose};
  const Hdf5Handle voxels{open("VoxelData"), &H5Dclose};
  if (directions.id < 0 || dimension.id < 0 || voxels.id < 0) {
    return; // the toolkit's reader refuses it
  }
  const auto axes = extent(directions.id);
  const hsize_t n = axes.empty() ? 0 : axes.front();
  const std::string prefix = fileName + ": an HDF5 image whose ";
  for (const char* name : {"Dimension", "Spacing", "Origin"}) {
    const Hdf5Handle vector{open(name), &H5Dclose};
    const auto length = vector.id < 0 ? std::vector<hsize_t>{} : extent(vector.id);
    if (length.size() != 1 || length.front() != n) {
      failRead(prefix + name + " holds " + (length.empty() ? "nothing" : joined(length)) +
               " values for its " + std::to_string(n) + " axes (Directions) cannot be read");
    }
  }
  std::vector<unsigned long long> size(n);
  if (n == 0 ||
      H5Dread(dimension.id, H5T_NATIVE_ULLONG, H5S_ALL, H5S_ALL, H5P_DEFAULT, size.data()) < 0) {
    return;
  }
  const auto stored = extent(voxels.id);
  std::vector<hsize_t> expected(size.rbegin(), size.rend());
  const bool components = stored.size() == n + 1;
  if (components) {
    expected.push_back(stored.back());
  }
  if (stored != expected) {
    failRead(prefix + "voxel data set (VoxelData) is " + joined(stored) +
             " (HDF5's order, the last axis first) although its Dimension says " +
             joined(expected) + " cannot be read");
  }
  const Hdf5Handle properties{H5Dget_create_plist(voxels.id), &H5Pclose};
  const int filters = properties.id < 0 ? 0 : H5Pget_nfilters(properties.id);
  for (int i = 0; i < filters; ++i) {
    unsigned flags = 0;
    std::size_t values = 0;
    char name[64] = {};
    const H5Z_filter_t filter = H5Pget_filter2(properties.id, static_cast<unsigned>(i), &flags,
                                               &values, nullptr, sizeof(name), name, nullptr);
    if (filter < 0 || H5Zfilter_avail(filter) <= 0) {
      failRead(prefix + "voxel data are compressed with filter " + std::to_string(filter) +
               (name[0] != '\0' ? std::string(" (") + name + ")" : std::string()) +
               ", which this build of HDF5 lacks, cannot be read");
    }
  }
}

// --- BMP: the bitmap header's bit count (BITMAPINFOHEADER) ------------------

// The toolkit's BMP reader takes each byte of 1- and 4-bit rows for one
// pixel.
void checkBmp(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  unsigned char header[30] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof(header))) {
    return;
  }
  const unsigned bits = header[28] | unsigned{header[29]} << 8;
  if (bits == 1 || bits == 2 || bits == 4) {
    failRead(fileName + ": a BMP of " + std::to_string(bits) +
             "-bit palette indices cannot be read (the toolkit's reader takes every byte for one "
             "pixel)");
  }
}
} // namespace

void checkLayout(itk::ImageIOBase* io, const std::string& fileName) {
  if (dynamic_cast<itk::PNGImageIO*>(io) != nullptr) {
    io->SetExpandRGBPalette(false); // the stored indices, unpacked to bytes
  } else if (dynamic_cast<itk::BMPImageIO*>(io) != nullptr) {
    checkBmp(fileName);
    io->SetExpandRGBPalette(false);
  } else if (dynamic_cast<itk::GDCMImageIO*>(io) != nullptr) {
    checkDicom(fileName);
  } else if (dynamic_cast<itk::HDF5ImageIO*>(io) != nullptr) {
    checkHdf5(fileName);
  }
}

void checkLayoutBeforeProbing(const std::string& fileName, const std::string& head) {
  static const bool registered = [] {
    itk::ObjectFactoryBase::RegisterFactory(
        TiffImageIOFactory::New(), itk::ObjectFactoryEnums::InsertionPosition::INSERT_AT_FRONT);
    return true;
  }();
  static_cast<void>(registered);
  if (head.size() >= 132 && head.compare(128, 4, "DICM") == 0) {
    checkDicomInChild(fileName);
  }
}
