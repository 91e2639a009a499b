#pragma once

// An image format of the tests' own, for files ending in .crash, whose
// reader ends the process as damaged files make the toolkit's readers do:
// registered by ImageIOTest.cxx, and loaded into the tool as a plug-in
// (ITK_AUTOLOAD_PATH, CrashingImageIOPlugin.cxx) by the end-to-end tests.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <itkImageIOBase.h>
#include <itkObjectFactoryBase.h>
#include <itkVersion.h>

// An image format of the test's own, for files ending in .crash: a 2x2x2
// unsigned 16-bit mask whose reader does, as it reads the header or the
// voxels, what the file's first word says: ends the process as damaged files
// make the toolkit's readers do, or reads it.
class CrashingImageIO : public itk::ImageIOBase {
public:
  ITK_DISALLOW_COPY_AND_MOVE(CrashingImageIO);
  using Self = CrashingImageIO;
  using Superclass = itk::ImageIOBase;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self)
  itkTypeMacro(CrashingImageIO, ImageIOBase);

  bool CanReadFile(const char* name) override {
    const std::string file = name;
    return file.size() > 6 && file.compare(file.size() - 6, 6, ".crash") == 0;
  }
  bool CanWriteFile(const char*) override { return false; }
  void WriteImageInformation() override {}
  void Write(const void*) override {}
  void ReadImageInformation() override {
    std::ifstream in(GetFileName());
    in >> m_What;
    act("header");
    SetNumberOfDimensions(3);
    for (unsigned int i = 0; i < 3; ++i) {
      SetDimensions(i, 2);
    }
    SetComponentType(itk::IOComponentEnum::USHORT);
    SetPixelType(itk::IOPixelEnum::SCALAR);
    SetNumberOfComponents(1);
  }
  void Read(void* buffer) override {
    act("voxels");
    auto* voxels = static_cast<unsigned short*>(buffer);
    for (int i = 0; i < 8; ++i) {
      voxels[i] = static_cast<unsigned short>(i % 2);
    }
  }

protected:
  CrashingImageIO() { AddSupportedReadExtension(".crash"); }

private:
  void act(const std::string& phase) {
    if (m_What.rfind(phase + "-", 0) != 0) {
      return;
    }
    const std::string how = m_What.substr(phase.size() + 1);
    std::fprintf(stderr, "crashing reader: %s in the %s\n", how.c_str(), phase.c_str());
    if (how == "abort") {
      std::abort();
    } else if (how == "segfault") {
      std::raise(SIGSEGV);
    } else if (how == "terminate") {
      throwThrough();
    } else if (how == "exit") {
      std::_Exit(3);
    } else if (how == "foreign") {
      throw 7;
    } else if (how == "hang") {
      // Says where it is (a file beside the input), then reads for ever.
      std::ofstream(std::string(GetFileName()) + ".reading") << phase << "\n";
      for (;;) {
        pause();
      }
    }
  }
  // An exception thrown where none may leave: std::terminate, as an HDF5
  // exception through the toolkit's reader does.
  static void throwThrough() noexcept { throwFromTheReader(); }
  static void throwFromTheReader() { throw std::runtime_error("from within the reader"); }

  std::string m_What;
};

class CrashingImageIOFactory : public itk::ObjectFactoryBase {
public:
  ITK_DISALLOW_COPY_AND_MOVE(CrashingImageIOFactory);
  using Self = CrashingImageIOFactory;
  using Pointer = itk::SmartPointer<Self>;
  itkFactorylessNewMacro(Self) const char* GetITKSourceVersion() const override {
    return ITK_SOURCE_VERSION;
  }
  const char* GetDescription() const override { return "A reader that ends the process"; }

protected:
  CrashingImageIOFactory() {
    RegisterOverride("itkImageIOBase", "CrashingImageIO", "A reader that ends the process", true,
                     itk::CreateObjectFunction<CrashingImageIO>::New());
  }
};
