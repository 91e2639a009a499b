// The tests' crashing image format as a plug-in of the toolkit's factory:
// a run of the tool with ITK_AUTOLOAD_PATH naming this library's directory
// reads .crash files with it (itkLoad is the entry point the toolkit looks
// for in each library there).

#include "CrashingImageIO.h"

extern "C" __attribute__((visibility("default"))) itk::ObjectFactoryBase* itkLoad() {
  static const CrashingImageIOFactory::Pointer factory = CrashingImageIOFactory::New();
  return factory;
}
