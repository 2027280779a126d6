// A folder of the test's own for the config files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "support/temp_folder.hpp"

namespace olvio::test {

// One fixture for config_test.cpp and config_linux_test.cpp, whose cases share it.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  static void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  TempFolder folder_{"olvio-config"};
  const std::filesystem::path dir_ = folder_.path;
};

}  // namespace olvio::test
