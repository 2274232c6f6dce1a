#include <gtest/gtest.h>
#include "tovrel/adapters/strict.hpp"
#include "tovrel/adapters/geometry.hpp"
#include "tovrel/adapters/roles.hpp"
TEST(Smoke, Builds) { SUCCEED(); }
