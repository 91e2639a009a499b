#pragma once

#include <string>

#include <itkImageIOBase.h>

// The layouts of DICOM, HDF5, PNG and BMP files that the toolkit's image IO
// `io` would read into a map of other values than the stored ones, or crash
// on: checked from the file itself before the IO reads its header
// (describeInput), refused with one line that names the layout. Palette
// images (PNG, BMP) are set to be read by their stored indices, not through
// their palette. TIFF files have a reader of their own (TiffImageIO.h).
void checkLayout(itk::ImageIOBase* io, const std::string& fileName);

// What must happen before the toolkit's factory probes `fileName`: the tool's
// TIFF reader put ahead of the toolkit's in the factory's list (once), and a
// DICOM file (by its "DICM" prefix, PS3.10 7.1, among the first bytes `head`
// of the file) checked, since GDCM ends the process on some of these layouts
// as it probes them.
void checkLayoutBeforeProbing(const std::string& fileName, const std::string& head);
