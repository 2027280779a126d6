// The seam's lock on both builds: a second holder waits until the first lets go,
// also when it is another thread of the same client (two windows saving
// cliente.json), and the file stays behind.
#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "support/temp_folder.hpp"

namespace olvio {
namespace {

namespace fs = std::filesystem;

TEST(FileLock, SecondHolderWaitsForTheFirst) {
  test::TempFolder scratch("olvio-lock");
  ASSERT_FALSE(scratch.path.empty());
  const fs::path path = scratch.path / "cliente.lock";
  auto first = platform::lock_file(path);
  ASSERT_TRUE(first) << first.error();

  auto second = std::async(std::launch::async, [&] { return platform::lock_file(path).has_value(); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  first->reset();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(fs::exists(path));  // left behind on release

  const auto missing = platform::lock_file(scratch.path / "none.lock", platform::LockFileMissing::Fail);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
}

}  // namespace
}  // namespace olvio
