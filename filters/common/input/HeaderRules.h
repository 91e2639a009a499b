#pragma once

#include <string>

#include <itkImageIOBase.h>
#include <nifti1.h>

// The rules each format's own standard gives for the fields of its header,
// where the toolkit's reader reads them otherwise: a field the reader gets
// wrong is either read as the standard says, on the image IO before it reads
// any voxel, or the file is refused, in one line that names the file and the
// rule. (Refused where reading right would take a reader of our own.)

// NIfTI-1: a single-file image (magic "n+1") keeps its voxels at vox_offset,
// which lies past the 348 bytes of the header and the 4 extension flag bytes
// after it: an offset below 352 would read the header as voxels (niftilib
// moves it to 348, without a word). In a .hdr/.img pair the offset is into the
// .img file and may be 0.
void checkNiftiVoxelOffset(const nifti_1_header& header, const std::string& fileName);

// NRRD: "byte skip: -1" means that the data are the last bytes of the data
// file, and only raw data can be found that way; other negative skips have no
// meaning (NrrdIO reads them as bytes to leave after the data, a meaning of
// its own). `raw` says whether the encoding is raw.
void checkNrrdByteSkip(long byteSkip, bool raw, const std::string& fileName);

// MetaImage: HeaderSize is the number of bytes to skip at the start of the
// data file, or -1 for data that are the file's last bytes; other negative
// sizes have no meaning (MetaIO reads from the start). With LOCAL data the
// data file is the header's own, and MetaIO skips HeaderSize from its first
// byte, into the header's own text, where the data follow the header: the
// two cannot be told apart, so a positive HeaderSize with LOCAL is refused.
void checkMetaHeaderSize(int headerSize, bool local, const std::string& fileName);

// Puts an image IO of our own ahead of the toolkit's in its factory (once,
// for the process), where the toolkit's IO reads a header field wrong and
// reading it right is a field's worth of work: the toolkit's IO, whose every
// header read (ReadImageInformation, which the toolkit's reader runs again
// before the voxels) applies the rule.
//  - NIfTI-1: scl_slope 0 means the values are used as stored; the toolkit
//    reads it as slope 1 and still adds scl_inter (and reports float voxels).
//    The scaling is turned off and the stored type reported again.
void registerStandardImageIOs();

// The rules to check once the toolkit's IO has read the header
// (ReadImageInformation), refusals all:
//  - Stimulate: dataType LWORD is a 32-bit integer; the toolkit's reader
//    matches it as WORD (16 bits), since the one name holds the other, and
//    reads its header again with the voxels.
//  - MRC: mapc, mapr and maps say which axis the columns, rows and sections
//    run along; the toolkit's reader ignores them, so anything but 1, 2, 3
//    is refused.
//  - VTK legacy: the toolkit's reader takes the first attribute of the point
//    data as the image; a file whose SCALARS come after another attribute
//    (VECTORS, NORMALS, ...) is refused.
void applyHeaderRules(itk::ImageIOBase* io, const std::string& fileName);

// The unit of the spacing the toolkit's IO reports, where the format gives
// one: metres for LSM, millimetres for NIfTI-1 with xyzt_units set (the
// toolkit converts metres and microns to them); empty otherwise.
std::string spacingUnit(const itk::ImageIOBase& io);
