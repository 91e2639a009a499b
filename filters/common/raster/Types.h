#pragma once

#include <itkImage.h>

// The image types every stage of the tool agrees on.
constexpr unsigned int Dimension = 3;
using MaskPixel = unsigned short;
using DistancePixel = float;
using MaskImage = itk::Image<MaskPixel, Dimension>;
using DistanceImage = itk::Image<DistancePixel, Dimension>;
