// What the seam's files promise on both builds: the rename over an existing file the
// settings save and the installer rely on, and the exclusive creation of the new
// build and of saved files.
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace olvio {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempFolder;

void write_whole(const fs::path& path, std::string_view text) {
  auto file = platform::create_file(path, platform::IfExists::Truncate, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(file) << file.error().text;
  ASSERT_TRUE(platform::write_all(**file, text));
  ASSERT_TRUE(platform::close_file(std::move(*file)));
}

TEST(Files, RenameReplacesAnExistingFile) {
  TempFolder scratch("olvio-rename");
  ASSERT_FALSE(scratch.path.empty());
  const fs::path from = scratch.path / "cliente.tmp";
  const fs::path to = scratch.path / "cliente.json";
  write_whole(from, "new");
  write_whole(to, "old");
  // Windows' plain MoveFileW (and its C runtime's rename) refuse an existing target.
  const auto renamed = platform::rename_file(from, to);
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(read_text(to), "new");
  EXPECT_FALSE(fs::exists(from));

  const auto missing = platform::rename_file(scratch.path / "none", to);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
  EXPECT_EQ(read_text(to), "new");
}

TEST(Files, ExclusiveCreateRefusesWhatIsThere) {
  TempFolder scratch("olvio-create");
  ASSERT_FALSE(scratch.path.empty());
  const fs::path file = scratch.path / "olvio-garcom.novo.exe";
  write_whole(file, "first");
  const auto again = platform::create_file(file, platform::IfExists::Fail, fs::perms::owner_all);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().exists);
  EXPECT_EQ(read_text(file), "first");

  const fs::path folder = scratch.path / "pasta";
  fs::create_directory(folder);
  const auto on_folder = platform::create_file(folder, platform::IfExists::Fail, fs::perms::owner_all);
  ASSERT_FALSE(on_folder);
  EXPECT_TRUE(on_folder.error().exists);

  const auto in_missing_folder =
      platform::create_file(scratch.path / "none" / "x", platform::IfExists::Fail, fs::perms::owner_all);
  ASSERT_FALSE(in_missing_folder);
  EXPECT_FALSE(in_missing_folder.error().exists);

  write_whole(file, "2");  // Truncate: the old bytes are gone
  EXPECT_EQ(read_text(file), "2");

  const fs::path link = scratch.path / "segundo";
  ASSERT_TRUE(platform::make_hard_link(file, link));
  EXPECT_EQ(read_text(link), "2");
  ASSERT_TRUE(platform::remove_file(link));
  EXPECT_FALSE(fs::exists(link));
  EXPECT_TRUE(platform::remove_file(link));  // missing is fine
}

}  // namespace
}  // namespace olvio
