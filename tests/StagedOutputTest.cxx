#include <gtest/gtest.h>

#include "StagedOutput.h"

TEST(StagedOutput, Placeholder) {}
