#pragma once

#include <string>

#include "raster/Types.h"

/// \brief The run's stages between the read and the write, in their order:
/// the surface clean-up (its stack's memory asked of the run's budget, a
/// refusal naming `maskName`), the closing with the run's radius, and the
/// signed distance map, each with its console lines; the last,
/// "Generating distance map ... ", is left open for the write's or the
/// caller's own.
///
/// The mask is handed over: the closing reuses its buffer where it is the
/// image's own, and the map gives its memory back as it fills its own.
/// `main` and the Python module both run it, so that both run one sequence.
DistanceImage::Pointer cleanCloseAndMap(MaskImage::Pointer&& mask, const std::string& maskName);
