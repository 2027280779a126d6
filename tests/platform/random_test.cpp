// The system's random generator through the seam, on both builds.
#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace olvio {
namespace {

TEST(Random, FillsFromTheSystemGenerator) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(platform::fill_random(a));
  ASSERT_TRUE(platform::fill_random(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, decltype(a){});
}

}  // namespace
}  // namespace olvio
