// pelmora: the tool's run and its stages on numpy arrays, in-process.

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <itkMacro.h>

#include "ArrayMask.h"
#include "ImageArray.h"
#include "ImageFiles.h"
#include "RunBudget.h"
#include "RunStages.h"
#include "SignedDistance.h"
#include "SurfaceCleanup.h"
#include "ThreadConsole.h"
#include "ThreadCount.h"
#include "input/ReadInChild.h"
#include "memory/ThreadBudget.h"
#include "morphology/BinaryMorphology.h"
#include "raster/Types.h"

namespace py = pybind11;

namespace {
// A mask the process has no memory for: Python's MemoryError, with the
// tool's message.
struct MaskTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Takes down what the conversion needs to know of the array while the interpreter is held, so that
// the voxels can be read later without it. The layout only points into the array's memory: the
// caller must keep the array alive for as long as the layout is used, as the functions below do
// through their `mask` argument.
ArrayLayout layoutOf(const py::handle& mask) {
  if (!py::isinstance<py::array>(mask)) {
    throw py::type_error("mask must be a numpy array, not " +
                         std::string(py::str(py::type::handle_of(mask).attr("__name__"))));
  }
  const auto array = py::reinterpret_borrow<py::array>(mask);
  if (array.ndim() != 3) {
    throw py::value_error("mask must have 3 axes, indexed [z, y, x]; this one has " +
                          std::to_string(array.ndim()));
  }
  // Named as numpy indexes the array, not in the toolkit's (x, y, z) order
  // that the tool's own message about a file uses.
  for (unsigned int axis = 0; axis < 3; ++axis) {
    // Refused here, so the layout handed on has at least one voxel along each axis.
    if (array.shape(axis) == 0) {
      throw py::value_error("mask has no voxels: its axis " + std::to_string(axis) + " (" +
                            "zyx"[axis] + " of [z, y, x]) has size 0; its shape is " +
                            std::string(py::str(mask.attr("shape"))));
    }
  }
  const py::dtype type = array.dtype();
  // Kind and item size are checked before the layout is filled, as maskFromArray requires a type
  // that holdsLabelType accepts.
  if (!holdsLabelType(type.kind(), static_cast<std::size_t>(type.itemsize()))) {
    throw py::type_error("mask's dtype " + std::string(py::str(py::handle(type))) +
                         " holds no labels: use a boolean, integer or floating dtype");
  }
  ArrayLayout layout;
  // Address of element [0, 0, 0], which is not the lowest address when a stride is negative: for
  // mask[::-1] it lies in the last slice of the array behind the view.
  layout.data = static_cast<const char*>(array.data());
  for (unsigned int axis = 0; axis < 3; ++axis) {
    layout.shape[axis] = array.shape(axis);
    // Strides count bytes, not elements. A C-ordered uint16 array of shape (4, 5, 6) has strides
    // (60, 12, 2); its transpose has shape (6, 5, 4) and strides (2, 12, 60) over the same memory.
    layout.strides[axis] = array.strides(axis);
  }
  layout.kind = type.kind();
  layout.itemSize = static_cast<std::size_t>(type.itemsize());
  // numpy marks native order with '=' and single bytes with '|', so only the one sign of the
  // opposite order means swapping. On a little-endian machine that is '>', as in the dtype '>i2'.
  constexpr char foreignOrder = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? '<' : '>';
  layout.byteSwapped = type.byteorder() == foreignOrder;
  return layout;
}

// Any real number Python can give as a float; TypeError for anything else.
double numberOf(const py::handle& value) {
  const double number = PyFloat_AsDouble(value.ptr());
  // -1.0 is both a valid number and PyFloat_AsDouble's sign of failure; only a pending Python
  // error tells them apart.
  if (number == -1.0 && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  return number;
}

// Every function that takes a spacing reads it here, and refuses it the same
// way: TypeError for what is no sequence of numbers, ValueError for the wrong
// number of them or for one that is not positive and finite, with the tool's
// message.
MaskImage::SpacingType spacingOf(const py::handle& spacing) {
  // A str counts as a sequence in Python, so it is excluded by name; "123" would otherwise pass
  // the length test.
  if (!py::isinstance<py::sequence>(spacing) || py::isinstance<py::str>(spacing)) {
    throw py::type_error("spacing must be a sequence of 3 numbers (x, y, z)");
  }
  const auto values = py::reinterpret_borrow<py::sequence>(spacing);
  if (values.size() != 3) {
    throw py::value_error("spacing must hold 3 numbers (x, y, z); it holds " +
                          std::to_string(values.size()));
  }
  MaskImage::SpacingType result;
  for (unsigned int i = 0; i < 3; ++i) {
    result[i] = numberOf(values[i]);
  }
  try {
    // The range check is left to the tool's own function, so that the wording is the same with and
    // without a mask. No runReleased is around this call to translate the toolkit's exception,
    // hence the handler here.
    checkMaskSpacing(result);
  } catch (const itk::ExceptionObject& e) {
    throw py::value_error(e.GetDescription());
  }
  return result;
}

// Gives the count to ask a ThreadCountLease for. Needs the interpreter, so callers evaluate it as
// an argument of runReleased, before that lets the interpreter go.
unsigned int threadsOf(const py::handle& threads) {
  if (threads.is_none()) {
    return toolkitThreadCount();
  }
  // Takes ints and whatever offers __index__, such as numpy's integers, and raises TypeError for a
  // float like 2.0. It returns a new reference, which is given back as soon as the value is read.
  PyObject* index = PyNumber_Index(threads.ptr());
  if (index == nullptr) {
    throw py::error_already_set();
  }
  const long long count = PyLong_AsLongLong(index);
  Py_DECREF(index);
  // -1 may be a real value or a failure, such as an int too large for long long; the pending error
  // decides, and a real -1 goes on to the ValueError below.
  if (count == -1 && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  if (count < 1) {
    throw py::value_error("threads must be a positive count, or None for all processors");
  }
  // Capped before it is narrowed: 4294967297 becomes 65536, where a bare cast to a 32-bit unsigned
  // int would give 1. The lease then clamps it to the toolkit's own maximum.
  return static_cast<unsigned int>(std::min<long long>(count, 1 << 16));
}

// Runs `work` with the interpreter free for other threads, on `threads`
// of the toolkit's threads, its console printed only when `verbose`; the
// toolkit's failures become ValueError, or MemoryError, or RuntimeError where
// the threads of a step could not be created.
template <typename Work>
auto runReleased(unsigned int threads, bool verbose, Work&& work) {
  // The interpreter goes first, because the lease may wait for other calls to end and those may
  // need the interpreter to print or to finish. On the way out, by return or exception, the
  // console hands over its last text, the lease ends and only then is the interpreter taken back.
  py::gil_scoped_release release;
  const ThreadCountLease lease(threads);
  const ConsoleScope console(verbose);
  try {
    // `work` runs without the interpreter and must not touch Python objects; it reads the array
    // through an ArrayLayout and returns an image that the caller wraps afterwards.
    return work();
  } catch (const itk::MemoryAllocationError& e) {
    // Caught before its base class ExceptionObject, which would make it a ValueError. MaskTooLarge
    // is a plain C++ exception, so it can be thrown without the interpreter and becomes a
    // MemoryError in the translator registered at import.
    throw MaskTooLarge(e.GetDescription());
  } catch (const itk::ExceptionObject& e) {
    const std::string description = describeThreadFailure(e.GetDescription());
    // A changed text means that describeThreadFailure recognised a failure to create threads,
    // which is no fault of the arguments: RuntimeError. An unchanged text is an ordinary refusal:
    // ValueError.
    if (description != e.GetDescription()) {
      throw std::runtime_error(description);
    }
    throw py::value_error(description);
  }
}

// The array's labels as a new mask, after the checks the tool makes of a
// file's header: every failure but memory is a ValueError.
MaskImage::Pointer checkedMask(const ArrayLayout& array, const MaskImage::SpacingType& spacing,
                               const ReadRequirements& requirements) {
  const auto size = maskSize(array);
  // Its ITK exception is left to runReleased, which makes it a ValueError, so this function
  // belongs inside a runReleased call.
  checkMaskHeader(size, spacing, requirements);
  try {
    // Apart from the header check because both throw the same ITK type. MaskTooLarge is not an ITK
    // exception and so passes runReleased's handlers unchanged.
    checkMaskMemory(size, spacing, requirements);
  } catch (const itk::ExceptionObject& e) {
    throw MaskTooLarge(e.GetDescription());
  }
  // The voxels are first read here, after both checks, which maskFromArray requires to have
  // passed.
  return maskFromArray(array, spacing);
}

// Stands in for the stages that take no spacing from the caller, since checkedMask needs a valid
// one.
MaskImage::SpacingType unitSpacing() {
  MaskImage::SpacingType spacing;
  spacing.Fill(1.0);
  return spacing;
}

// What the stages alone need: the memory of the whole run, no closing kernel
// of the run's radius.
ReadRequirements stageRequirements() {
  // Only the bytes per voxel are taken from the whole run's requirements, so a single stage is
  // held to the same memory need per voxel as distance_map.
  return {runRequirements("").peakBytesPerVoxel, nullptr, {}};
}

// The array and the spacing are checked with the interpreter held, before the call waits for its
// thread count, so wrong arguments fail at once.
py::array distanceMap(const py::object& mask, const py::object& spacing, const py::object& threads,
                      bool verbose) {
  const ArrayLayout layout = layoutOf(mask);
  const auto voxelSpacing = spacingOf(spacing);
  const auto map = runReleased(threadsOf(threads), verbose, [&] {
    MaskImage::Pointer image = checkedMask(layout, voxelSpacing, runRequirements(""));
    // Moved, so that this frame keeps no reference that would hold the mask's memory while the map
    // is computed.
    DistanceImage::Pointer result = cleanCloseAndMap(std::move(image), maskName);
    // std::endl also flushes, and the flush is what hands the line to sys.stdout in a verbose
    // call.
    std::cout << "done" << std::endl;
    return result;
  });
  // Back outside runReleased, as making an array needs the interpreter. The map's buffer is handed
  // over without a copy.
  return arrayOf<DistanceImage>(map);
}

py::tuple cleanSurfaceOf(const py::object& mask, const py::object& threads, bool verbose) {
  const ArrayLayout layout = layoutOf(mask);
  // Carried out of the lambda by reference, as its return value is the image.
  std::uint64_t changes = 0;
  const auto cleaned = runReleased(threadsOf(threads), verbose, [&] {
    MaskImage::Pointer image = checkedMask(layout, unitSpacing(), stageRequirements());
    // Works on `image` in place, which is then returned as the cleaned mask. The caller's array
    // stays as it was, because checkedMask has made a new mask from it.
    changes = cleanSurface(image, cleanupStackRoom(maskName, *image)).changed;
    return image;
  });
  return py::make_tuple(arrayOf<MaskImage>(cleaned), changes);
}

py::array closeOf(const py::object& mask, const py::object& radius, const py::object& spacing,
                  const py::object& threads, bool verbose) {
  const ArrayLayout layout = layoutOf(mask);
  const auto voxelSpacing = spacingOf(spacing);
  // Settled before the interpreter is released, since numberOf reads a Python object. For spacing
  // (0.5, 0.5, 2.0) the tool's own radius is 0.4999, which makes a ball of ceil(0.4999 / 0.5) = 1
  // voxel along x and y and ceil(0.4999 / 2.0) = 1 along z.
  const double ballRadius = radius.is_none() ? closingRadius(voxelSpacing) : numberOf(radius);
  const auto closed = runReleased(threadsOf(threads), verbose, [&] {
    return closeImage(checkedMask(layout, voxelSpacing, stageRequirements()), ballRadius);
  });
  return arrayOf<MaskImage>(closed);
}

py::array signedDistanceOf(const py::object& mask, const py::object& threads, bool verbose) {
  const ArrayLayout layout = layoutOf(mask);
  const auto map = runReleased(threadsOf(threads), verbose, [&] {
    // The unit spacing is there for the header check; the distances are counted in voxel steps.
    MaskImage::Pointer image = checkedMask(layout, unitSpacing(), stageRequirements());
    return computeSignedDistanceMap(std::move(image));
  });
  return arrayOf<DistanceImage>(map);
}
} // namespace

// Runs at import, before a function of the module can be called. The first calls set state of the
// whole process: the remembered thread count, reading in process and the routing of std::cout.
// toolkitThreadCount keeps its first answer, so it is asked before a lease can change the default
// it reads.
PYBIND11_MODULE(pelmora, module) {
  toolkitThreadCount(); // before any call sets a count of its own
  // The interpreter's threads (and those of any other module) come and go
  // as they like: a read of a file from here is made in process, never in a
  // forked child that they would be left behind in.
  readInProcessOnly(true);
  // Has to precede the first ConsoleScope and run once, as a further call would wrap the routed
  // buffer in another.
  routeConsoleByThread();
  // Without this translator MaskTooLarge, a std::runtime_error, would reach Python as
  // RuntimeError. Other exceptions are rethrown out of the lambda, and pybind11 then offers them
  // to its next translator.
  py::register_exception_translator([](std::exception_ptr failure) {
    try {
      if (failure) {
        std::rethrow_exception(failure);
      }
    } catch (const MaskTooLarge& e) {
      PyErr_SetString(PyExc_MemoryError, e.what());
    }
  });

  module.doc() = R"(Signed distance maps of 3-D label masks, as the Pelmora tool makes them.

The whole run of the tool on a numpy array, in-process, and its stages one by
one. A mask is a 3-D array indexed [z, y, x], as SimpleITK's GetArrayFromImage
and ITK's GetArrayViewFromImage give it; a spacing is in the toolkit's (x, y, z)
order, as GetSpacing() gives it. Where a mask comes from a file, the map is the
one the command line writes for that file, voxel for voxel and bit for bit.

nibabel indexes its arrays [x, y, z], the other way round, and nothing in an
array says which order it is in: pass nibabel's array transposed,
distance_map(np.asanyarray(image.dataobj).T, image.header.get_zooms()[:3]),
and transpose the map back (.T) for nibabel. An array passed untransposed is
taken as [z, y, x] all the same, and its map has x and z swapped.

read_image and write_image read and write image files (the map included)
through the tool's own read and write, the array indexed [z, y, x].

Labels: any boolean, integer or floating dtype, in any memory order. 0 is
background, 1 the object; any other label counts as object in the map. Values
below 0 or above 65535, NaN and infinities are refused (ValueError, with the
command line's message); fractions are dropped toward zero. Arrays of another
number of axes raise ValueError, other dtypes and other objects TypeError, and
a mask the process has no memory for MemoryError.

Every call releases the interpreter while it works: calls from several
threads run at once, on the toolkit's threads. threads=None uses the count the
command line uses (every processor, or ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS);
calls that ask for different counts run one after the other. Where not all
threads can be created (a pids limit), a call runs on those that can, down to
the calling thread alone, and gives the same map; a call whose threads cannot
be created once its work has begun raises RuntimeError. The stages print
their progress on standard output only when verbose is true.)";

  // Arguments after kw_only must be named, so a call reads distance_map(mask, spacing, threads=4).
  module.def("distance_map", &distanceMap, py::arg("mask"),
             py::arg("spacing") = py::make_tuple(1.0, 1.0, 1.0), py::kw_only(),
             py::arg("threads") = py::none(), py::arg("verbose") = false,
             R"(The tool's whole run: the signed distance map of a mask.

mask: 3-D array indexed [z, y, x], of any boolean, integer or floating dtype
    (a nibabel array, indexed [x, y, z], transposed: .T).
spacing: the voxel spacing (x, y, z); only its x component plays a part, in the
    closing's radius (closing_radius). Positive and finite.
threads: the toolkit's thread count for this call; None for the command line's.
verbose: print the stages' progress on standard output.

Cleans the surface (clean_surface), closes the mask with a ball of
closing_radius(spacing) (close) and computes the exact signed Euclidean map in
voxel steps (signed_distance). Returns a new float32 array of the mask's
shape: negative inside the object, 0 on its outermost layer, at least 1 in the
background.)");

  module.def("clean_surface", &cleanSurfaceOf, py::arg("mask"), py::kw_only(),
             py::arg("threads") = py::none(), py::arg("verbose") = false,
             R"(The tool's surface clean-up.

Flips voxels that hold on to their value only loosely: at most 8 of their 26
neighbours share it, each next to a corner of the 3 x 3 x 3 block that shares it
too. A flipped 0 becomes 1, any other flipped label 0. Voxels on the outermost
layer of the array never flip.

Returns (cleaned, changes): a new uint16 array of the mask's shape and the
number of flips, as the tool's progress line reports it.)");

  // `radius` comes before `spacing` here, unlike in distance_map, where the second positional
  // argument is the spacing.
  module.def("close", &closeOf, py::arg("mask"), py::arg("radius") = py::none(),
             py::arg("spacing") = py::make_tuple(1.0, 1.0, 1.0), py::kw_only(),
             py::arg("threads") = py::none(), py::arg("verbose") = false,
             R"(The tool's closing: dilation, then erosion, with a ball.

radius: the ball's radius in the physical units of spacing; None for the
    tool's own, closing_radius(spacing). The ball has ceil(radius / spacing)
    voxels along each axis.
spacing: the voxel spacing (x, y, z).

Voxels of value 1 are the object. The image is taken as surrounded by
background, so the border does not bias the closing. Returns a new uint16
array of the mask's shape.)");

  module.def("signed_distance", &signedDistanceOf, py::arg("mask"), py::kw_only(),
             py::arg("threads") = py::none(), py::arg("verbose") = false,
             R"(The tool's exact signed Euclidean distance map, in voxel steps.

Every non-zero voxel is object. A background voxel holds its distance to the
nearest object voxel; an object voxel with background among its 18 face and
edge neighbours holds 0; every other object voxel holds minus its distance to
the nearest such voxel or background. Positions outside the array are neither.
Without object, or without background, the values are +inf or -inf. Returns a
new float32 array of the mask's shape; no spacing plays a part.)");

  // Works on three numbers alone, so it keeps the interpreter and takes no thread lease.
  module.def(
      "closing_radius", [](const py::object& spacing) { return closingRadius(spacingOf(spacing)); },
      py::arg("spacing"),
      R"(The radius of the tool's closing for a spacing (x, y, z): spacing[0] - 0.0001.

Every function that takes a spacing refuses the same ones: ValueError unless it
holds 3 positive, finite numbers, TypeError where it is no sequence of numbers.)");

  // The version the build was configured with, so that a pipeline can record which build made a
  // map.
  module.attr("__version__") = PELMORA_VERSION;
  // These two functions take no ThreadCountLease, so they do not wait for calls that run with
  // another thread count; they wait only for each other.
  defineImageFiles(module);
}
