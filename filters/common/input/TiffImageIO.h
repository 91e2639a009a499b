#pragma once

#include <itkImageIOBase.h>
#include <itkObjectFactoryBase.h>

#include "TiffLayout.h"

// The tool's reader of TIFF files (and of Zeiss LSM files, TIFF files
// themselves), ahead of the toolkit's in the factory's list: the toolkit's
// TIFF reader crashes on a stack with thumbnails or reduced-resolution pages,
// reads 32-bit integers, grey with alpha, bilevel and tiled pages wrong and
// crops pages that differ. This one describes every page first
// (describeTiff), refuses with one line what it would not read exactly
// (checkTiffLayout), and reads each sample as stored: bilevel, 2- and 4-bit
// samples unpacked to bytes, MinIsWhite and palette pages by their stored
// numbers (not inverted, not through the palette), 8- to 64-bit integers and
// floats, stripped or tiled, contiguous or one plane per sample, any
// compression libtiff decodes; thumbnails, reduced-resolution pages and
// transparency masks are skipped. Spacing as the toolkit's TIFF reader gives
// it (the resolution, in millimetres), or an LSM file's voxel size. It
// writes nothing: the toolkit's TIFF writer stays the one that writes.
class TiffImageIO : public itk::ImageIOBase {
public:
  ITK_DISALLOW_COPY_AND_MOVE(TiffImageIO);
  using Self = TiffImageIO;
  using Superclass = itk::ImageIOBase;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self)
  itkTypeMacro(TiffImageIO, ImageIOBase);

  bool SupportsDimension(unsigned long dimension) override {
    return dimension == 2 || dimension == 3;
  }
  bool CanReadFile(const char* fileName) override;
  void ReadImageInformation() override;
  void Read(void* buffer) override;
  bool CanWriteFile(const char*) override { return false; }
  void WriteImageInformation() override {}
  void Write(const void*) override;

  const TiffLayout& layout() const { return m_Layout; }

protected:
  TiffImageIO();
  ~TiffImageIO() override = default;

private:
  TiffLayout m_Layout;
};

class TiffImageIOFactory : public itk::ObjectFactoryBase {
public:
  ITK_DISALLOW_COPY_AND_MOVE(TiffImageIOFactory);
  using Self = TiffImageIOFactory;
  using Pointer = itk::SmartPointer<Self>;
  itkFactorylessNewMacro(Self);
  itkTypeMacro(TiffImageIOFactory, ObjectFactoryBase) const
      char* GetITKSourceVersion() const override;
  const char* GetDescription() const override;

protected:
  TiffImageIOFactory();
  ~TiffImageIOFactory() override = default;
};
