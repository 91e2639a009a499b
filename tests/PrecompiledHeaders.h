#pragma once

// The headers that every test program includes and that take seconds to
// parse: compiled once, for all of them (see CMakeLists.txt).

#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <itkImage.h>
#include <itkImageIOBase.h>
