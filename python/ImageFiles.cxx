/*
 * Reads and writes image files for Python through the library's own file code and turns voxels and
 * geometry into numpy arrays and tuples, or back. A read checks the header first to learn the
 * stored component type, then picks the matching image type and reads the voxels; a write checks
 * the arguments, picks the image type from the dtype and fills a new image. Both do their file
 * work through one runner, which frees the interpreter, lets one file call run at a time and turns
 * the library's exceptions into Python ones. Python objects are therefore handled outside that
 * runner, before or after it.
 */
#include "ImageFiles.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/numpy.h>

#include <itkImage.h>
#include <itkMacro.h>
#include <vnl/algo/vnl_determinant.h>

#include "ImageArray.h"
#include "ThreadConsole.h"
#include "base/TextWords.h"
#include "input/ComponentTypes.h"
#include "input/ReadImage.h"
#include "input/ReadSteps.h"
#include "output/WriteImage.h"

namespace py = pybind11;

namespace {
template <typename Pixel>
using Volume = itk::Image<Pixel, 3>;

// The library's read and write hold standard error back by putting a file of
// their own on descriptor 2, which is one for the whole process: one file at a
// time, so that two calls never swap each other's descriptor.
std::mutex fileCalls;

// What the library threw, kept until the interpreter is held again.
struct Failure {
  enum class Kind { none, memory, file } kind = Kind::none;
  // Holds text only when `kind` is not none; oneLine has already been applied to what the library
  // gave.
  std::string description;
};

// Runs `work` with the interpreter free for other threads and the console
// printed only when `progress`, then raises what it threw: MemoryError for
// an image the process has no memory for, OSError for any other refusal,
// with the library's one-line description.
template <typename Work>
void runFileCall(bool progress, Work&& work) {
  // Declared outside the block because Python errors may be set only with the interpreter held,
  // and `release` takes it back at the closing brace.
  Failure failure;
  {
    // The interpreter is let go before the wait for `fileCalls`. A thread that waited with it held
    // would stop the running call for good, since that call's ConsoleScope needs the interpreter
    // to print. Destruction runs the other way: the console hands over its last text, the mutex is
    // freed, and the interpreter is taken back last.
    py::gil_scoped_release release;
    const std::lock_guard<std::mutex> one(fileCalls);
    const ConsoleScope console(progress);
    try {
      // Runs without the interpreter, so `work` must not create, release or call Python objects.
      // An exception of a type not caught below still unwinds the three guards and reaches the
      // caller with the interpreter held.
      work();
    } catch (const itk::MemoryAllocationError& e) {
      // MemoryAllocationError derives from ExceptionObject, so its handler has to come first; in
      // the other order a lack of memory would be raised as OSError.
      failure = {Failure::Kind::memory, oneLine(e.GetDescription())};
    } catch (const itk::ExceptionObject& e) {
      failure = {Failure::Kind::file, oneLine(e.GetDescription())};
    } catch (const std::bad_alloc&) {
      failure = {Failure::Kind::memory, "out of memory"};
    }
  }
  if (failure.kind == Failure::Kind::memory) {
    PyErr_SetString(PyExc_MemoryError, failure.description.c_str());
    // error_already_set picks up the error that the line before put in the interpreter, so the two
    // lines belong together in this order.
    throw py::error_already_set();
  }
  if (failure.kind == Failure::Kind::file) {
    PyErr_SetString(PyExc_OSError, failure.description.c_str());
    throw py::error_already_set();
  }
}

// A str, bytes or os.PathLike as the file name the library takes.
std::string fileNameOf(const py::handle& path) {
  // os.fsencode encodes a str with the file system's encoding and error handler, passes bytes
  // through and asks an os.PathLike for its path; anything else raises TypeError here, before a
  // file is touched.
  const py::object name = py::module_::import("os").attr("fsencode")(path);
  return std::string(py::reinterpret_borrow<py::bytes>(name));
}

template <typename Vector>
py::tuple tupleOf(const Vector& values) {
  return py::make_tuple(values[0], values[1], values[2]);
}

// The file's voxels in the type it stores them in (64-bit integers as numpy's
// int64 and uint64), and its geometry.
py::object readImageFile(const py::object& resultType, const py::object& path, bool progress) {
  // Converted while the interpreter is held; the lambdas below use only this C++ string.
  const std::string fileName = fileNameOf(path);
  itk::IOComponentEnum stored = itk::IOComponentEnum::UNKNOWNCOMPONENTTYPE;
  // The header as the tool's read checks it, for the type the file stores;
  // the read proper then checks it again for the image of that type.
  runFileCall(progress, [&] {
    rejectDirectory(fileName.c_str());
    // Set through the reference capture, because runFileCall returns nothing. After a failed check
    // runFileCall throws, so the code below never sees the initial UNKNOWNCOMPONENTTYPE from a
    // refused file.
    stored =
        readHeader(fileName.c_str(), 3, itk::IOComponentEnum::UCHAR, 1, {}).io->GetComponentType();
  });
  // Folds long long into long, signed and unsigned alike, so that one C++ type per signedness
  // stands for 64-bit integers from here on.
  if (stored == itk::IOComponentEnum::LONGLONG) {
    stored = itk::IOComponentEnum::LONG;
  } else if (stored == itk::IOComponentEnum::ULONGLONG) {
    stored = itk::IOComponentEnum::ULONG;
  }
  // Filled inside the lambda and left null when no pixel type matches; the check of `known` below
  // keeps a null object from being returned.
  py::object result;
  // Turns the run-time component type into a compile-time one: only the type of `pixel` counts,
  // not its value. The lambda runs with the interpreter held, and just the inner runFileCall lets
  // it go for the read.
  const bool known = withComponentType(stored, [&](auto pixel) {
    using TImage = Volume<decltype(pixel)>;
    typename TImage::Pointer image;
    runFileCall(progress, [&] { image = readImage<TImage>(fileName.c_str()); });
    const auto& direction = image->GetDirection();
    // The array returned below keeps only the pixel container alive, not the image, so the
    // direction is copied into an array of its own, element [row, column] from
    // direction[row][column].
    py::array_t<double> matrix({3, 3});
    auto cells = matrix.mutable_unchecked<2>();
    for (unsigned int row = 0; row < 3; ++row) {
      for (unsigned int column = 0; column < 3; ++column) {
        cells(row, column) = direction[row][column];
      }
    }
    // The arguments follow the named tuple's field order: array, spacing, origin, direction. The
    // voxels are not copied; arrayOf lends the image's buffer and ties its lifetime to the array.
    result = resultType(arrayOf<TImage>(image), tupleOf(image->GetSpacing()),
                        tupleOf(image->GetOrigin()), matrix);
  });
  if (!known) {
    throw py::type_error(fileName + ": its voxels' component type, " +
                         itk::ImageIOBase::GetComponentTypeAsString(stored) +
                         ", has no numpy dtype");
  }
  return result;
}

// Three finite numbers (x, y, z), positive too where `positive`.
itk::Vector<double, 3> tripleOf(const py::handle& values, const char* name, bool positive) {
  // Shared start of the messages below; for the spacing it reads "spacing must be 3 positive
  // finite numbers (x, y, z)".
  const std::string wanted = std::string(name) + " must be 3 " + (positive ? "positive " : "") +
                             "finite numbers (x, y, z)";
  // A str is a sequence to Python too, and "abc" would even pass the length test, so it is refused
  // by type.
  if (!py::isinstance<py::sequence>(values) || py::isinstance<py::str>(values)) {
    throw py::type_error(wanted);
  }
  const auto sequence = py::reinterpret_borrow<py::sequence>(values);
  if (sequence.size() != 3) {
    throw py::value_error(wanted + "; it holds " + std::to_string(sequence.size()));
  }
  itk::Vector<double, 3> triple;
  for (unsigned int i = 0; i < 3; ++i) {
    triple[i] = sequence[i].cast<double>();
    // With `positive`, zero is refused as well as negative numbers; without it, as for the origin,
    // both pass. NaN and infinities fail in either case.
    if (!std::isfinite(triple[i]) || (positive && !(triple[i] > 0.0))) {
      throw py::value_error(wanted + ", not " + std::string(py::repr(values)));
    }
  }
  return triple;
}

// A 3 x 3 matrix of finite numbers that spans space, as the toolkit's
// GetDirection() holds it: column j is the direction of the axis of index j
// (x, y, z).
itk::Matrix<double, 3, 3> directionOf(const py::handle& direction) {
  itk::Matrix<double, 3, 3> matrix;
  matrix.SetIdentity();
  if (direction.is_none()) {
    return matrix;
  }
  // Nested lists and arrays of other number types are converted to a C-ordered array of doubles. A
  // null result means the conversion failed, so it is tested before any shape is asked for.
  const auto cells =
      py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(direction);
  if (!cells || cells.ndim() != 2 || cells.shape(0) != 3 || cells.shape(1) != 3) {
    PyErr_Clear();
    throw py::value_error(
        "direction must be a 3 x 3 matrix of numbers, as GetDirection() gives it");
  }
  const auto at = cells.unchecked<2>();
  for (unsigned int row = 0; row < 3; ++row) {
    for (unsigned int column = 0; column < 3; ++column) {
      // Same row and column order as readImageFile's copy, so a direction read from one file goes
      // into another without a transpose.
      matrix[row][column] = at(row, column);
      if (!std::isfinite(matrix[row][column])) {
        throw py::value_error("direction must hold finite numbers only");
      }
    }
  }
  const double determinant = vnl_determinant(matrix.GetVnlMatrix());
  // The absolute value lets mirrored axes through, whose determinant is negative, while two equal
  // columns give 0 and are refused. Written as a negated comparison, it also refuses a NaN, which
  // products of huge finite entries can produce.
  if (!(std::abs(determinant) > 1e-12)) {
    throw py::value_error("direction must span space: its determinant is " +
                          std::to_string(determinant));
  }
  return matrix;
}

// The dtypes write_image writes, each as the file type that stores it.
template <typename F>
bool withArrayType(const py::dtype& type, F&& f) {
  // Kind and size in bytes pick the type together. A bool takes the unsigned char branch; float16
  // (kind f, size 2) and complex64 (kind c, size 8) match no branch and give false without calling
  // `f`.
  const char kind = type.kind();
  const auto size = type.itemsize();
  if (kind == 'b' || (kind == 'u' && size == 1)) {
    f(static_cast<unsigned char>(0));
  } else if (kind == 'i' && size == 1) {
    f(static_cast<signed char>(0));
  } else if (kind == 'u' && size == 2) {
    f(static_cast<unsigned short>(0));
  } else if (kind == 'i' && size == 2) {
    f(static_cast<short>(0));
  } else if (kind == 'u' && size == 4) {
    f(0u);
  } else if (kind == 'i' && size == 4) {
    f(0);
  } else if (kind == 'u' && size == 8) {
    f(0ul);
  } else if (kind == 'i' && size == 8) {
    f(0l);
  } else if (kind == 'f' && size == 4) {
    f(0.0f);
  } else if (kind == 'f' && size == 8) {
    f(0.0);
  } else {
    return false;
  }
  return true;
}

// Checks the arguments and converts the voxels with the interpreter held, then builds the image
// and writes it in a single runFileCall. A bad argument is thus refused before the file is
// touched.
void writeImageFile(const py::object& path, const py::object& array, const py::object& spacing,
                    const py::object& origin, const py::object& direction, bool compress,
                    bool progress) {
  const std::string fileName = fileNameOf(path);
  // A list is refused and not converted, because the array's own dtype decides the type the file
  // stores.
  if (!py::isinstance<py::array>(array)) {
    throw py::type_error("array must be a numpy array, not " +
                         std::string(py::str(py::type::handle_of(array).attr("__name__"))));
  }
  const auto given = py::reinterpret_borrow<py::array>(array);
  if (given.ndim() != 3) {
    throw py::value_error("array must have 3 axes, indexed [z, y, x]; this one has " +
                          std::to_string(given.ndim()));
  }
  // The geometry is checked before the voxels, so a bad spacing, origin or direction costs no
  // conversion of a large array.
  const auto voxelSpacing = tripleOf(spacing, "spacing", true);
  const auto voxelOrigin = tripleOf(origin, "origin", false);
  const auto voxelDirection = directionOf(direction);
  const bool known = withArrayType(given.dtype(), [&](auto pixel) {
    using Pixel = decltype(pixel);
    using TImage = Volume<Pixel>;
    // In this machine's byte order and C order, whatever the array's.
    const auto voxels =
        py::array_t<Pixel, py::array::c_style | py::array::forcecast>::ensure(given);
    if (!voxels) {
      throw py::error_already_set();
    }
    typename TImage::SizeType size;
    // The axes turn round here: an array of shape (40, 256, 512) becomes an image of size (512,
    // 256, 40).
    size[0] = static_cast<itk::SizeValueType>(voxels.shape(2));
    size[1] = static_cast<itk::SizeValueType>(voxels.shape(1));
    size[2] = static_cast<itk::SizeValueType>(voxels.shape(0));
    if (size[0] == 0 || size[1] == 0 || size[2] == 0) {
      throw py::value_error("array must have at least one voxel along each axis");
    }
    // `voxels` belongs to the enclosing lambda, so its memory outlives this work, which reads just
    // its data pointer and size and needs no interpreter for that.
    runFileCall(progress, [&] {
      auto image = TImage::New();
      // The region comes before Allocate, which sizes the buffer from it.
      image->SetRegions(size);
      typename TImage::SpacingType imageSpacing;
      typename TImage::PointType imageOrigin;
      for (unsigned int i = 0; i < 3; ++i) {
        imageSpacing[i] = voxelSpacing[i];
        imageOrigin[i] = voxelOrigin[i];
      }
      image->SetSpacing(imageSpacing);
      image->SetOrigin(imageOrigin);
      image->SetDirection(voxelDirection);
      image->Allocate();
      // A plain copy is right because both sides are contiguous with x varying fastest. For 512 x
      // 256 x 40 float voxels it moves 5242880 * 4 = 20971520 bytes.
      std::memcpy(image->GetBufferPointer(), voxels.data(),
                  static_cast<std::size_t>(voxels.size()) * sizeof(Pixel));
      writeImage<TImage>(image, fileName.c_str(), compress);
    });
  });
  if (!known) {
    throw py::type_error("array's dtype " + std::string(py::str(py::handle(given.dtype()))) +
                         " has no image file type: use bool, an integer type or float32/float64");
  }
}
} // namespace

void defineImageFiles(py::module_& module) {
  const py::object namedTuple = py::module_::import("collections").attr("namedtuple");
  py::object imageType =
      namedTuple("Image", py::make_tuple("array", "spacing", "origin", "direction"));
  // namedtuple guesses the module from the calling Python frame, which is not this module when C++
  // calls it. Pickle finds a class by its module and name, so this name and the attribute `Image`
  // set below have to agree with the type.
  imageType.attr("__module__") = module.attr("__name__");
  imageType.attr("__doc__") = R"(An image file's voxels and geometry, as read_image gives them.

array: the voxels, indexed [z, y, x] (x, the toolkit's first axis, varies fastest).
spacing, origin: (x, y, z) tuples, as the toolkit's GetSpacing() and GetOrigin().
direction: a 3 x 3 float64 array, as the toolkit's GetDirection(): column j is
    the direction of index axis j (x, y, z).)";
  module.attr("Image") = imageType;

  // The lambda's copy of imageType holds a reference, so the result type lives as long as the
  // function, even if the module's `Image` attribute is replaced.
  module.def(
      "read_image",
      [imageType](const py::object& path, bool progress) {
        return readImageFile(imageType, path, progress);
      },
      py::arg("path"), py::kw_only(), py::arg("verbose") = false,
      R"(Read an image file as the tool reads its masks: any format the tool reads.

path: str, bytes or os.PathLike; the map the tool writes (its .mhd) included.
verbose: print the read's progress line on sys.stdout.

The file goes through the tool's own read and every check it makes of an
input (its header, its data counted whole, its labels); a refusal raises
OSError with the tool's one-line message, an image the process has no memory
for MemoryError. The voxels keep the type the file stores them in (a map:
float32, a mask of bytes: uint8); an unsigned type is read as labels, with the
tool's checks. Axes the file lacks get size 1.

Returns an Image (array, spacing, origin, direction), a named tuple:
array is indexed [z, y, x]; spacing and origin are in (x, y, z) order.
Quaternion (qform) geometry wins over the sform in a NIfTI file that has both,
as in the tool.)");

  // The positional parameters after `path` stand in the order of Image's fields, which is what
  // lets `*read_image(other)` be unpacked into them; a change to either order must be made in
  // both.
  module.def("write_image", &writeImageFile, py::arg("path"), py::arg("array"),
             py::arg("spacing") = py::make_tuple(1.0, 1.0, 1.0),
             py::arg("origin") = py::make_tuple(0.0, 0.0, 0.0), py::arg("direction") = py::none(),
             py::kw_only(), py::arg("compress") = false, py::arg("verbose") = false,
             R"(Write a 3-D array as an image file, as the tool writes its map.

path: str, bytes or os.PathLike; its ending picks the format (.mhd with a .raw
    beside it, .mha, .nii.gz, .nrrd, ...).
array: indexed [z, y, x]; of dtype bool (written as bytes), an integer type or
    float32/float64, in any byte order and memory layout.
spacing: (x, y, z), positive and finite. origin: (x, y, z), finite.
direction: a 3 x 3 matrix as GetDirection() gives it; None for the identity.
compress: ask the format for compressed voxel data.
verbose: print the write's progress line on sys.stdout.

The files are staged beside their final place and moved there whole: an
earlier file of that name stays as it was until then, and after any failure
(OSError, with the tool's message). write_image(path, *read_image(other))
writes the same voxels and geometry.)");
}
