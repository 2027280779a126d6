#include "janela/desktop.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/child_process.hpp"
#include "support/temp_folder.hpp"

namespace olvio {
namespace {

TEST(SanitizeFileName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b:c?.pdf", "a_b_c_.pdf"},
      {"\\*\"<>|", "______"},
      {"   ", "download"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {"...", "_..."},
      {" relatório final.pdf\t", "relatório final.pdf_"},  // tab is a control: replaced, not trimmed
      {"\xC2\xA0\xE3\x80\x80nota.txt\xE2\x80\x83", "nota.txt"},  // NBSP, ideographic and em spaces trimmed
      {"a\xC2\x85" "b", "a_b"},                                  // U+0085 is a control
      {std::string("x\0y", 3), "x_y"},
      {"caf\xC3\xA9\x7F.txt", "caf\xC3\xA9_.txt"},
      {"mesa 1 .pdf", "mesa 1 .pdf"},
      // Not UTF-8 (the JSON parser lets none through): repaired, never read as space.
      {std::string(9, '\xED'), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << in;
}

// Saved where there is no Downloads folder, a name like .xsessionrc would land in
// the home folder as a file the next login runs.
TEST(SanitizeFileName, NeverHidden) {
  const std::pair<std::string, std::string> cases[] = {
      {".xsessionrc", "_.xsessionrc"},
      {".bash_profile", "_.bash_profile"},
      {".pdf", "_.pdf"},
      {"  .profile ", "_.profile"},     // trimmed first, then still hidden
      {"/.config", "_.config"},         // the slash is replaced, not a dot
      {"\xC2\xA0.ssh", "_.ssh"},
      {"_.pdf", "_.pdf"},
      {"a.pdf", "a.pdf"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << in;
  EXPECT_EQ(numbered_name(sanitize_file_name(".pdf"), 2), "_ (2).pdf");
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b < 0xF5 ? 4 : 0;
    if (n == 0 || s.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A file name holds at most 255 bytes: a longer one gives way in its stem, whole
// characters at a time, and keeps its extension, numbered copies too.
TEST(SanitizeFileName, CapsAt255BytesKeepingTheExtension) {
  const std::string ae = "\xC3\xA6";  // two bytes
  struct Case {
    std::string in;
    std::string ext;
  } cases[] = {
      {repeat("a", 300) + ".pdf", ".pdf"},
      {repeat(ae, 200) + ".pdf", ".pdf"},
      {repeat("\xE2\x82\xAC", 100) + ".relatório", ".relatório"},
      {repeat("a", 300), ""},
      {"." + repeat("b", 300), ""},  // "_" and a 301-byte extension, which is cut too: never hidden
      {repeat("a", 254) + " " + repeat("b", 10), ""},  // a cut ending in a space is trimmed
  };
  for (const auto& c : cases) {
    const std::string name = sanitize_file_name(c.in);
    EXPECT_LE(name.size(), 255u) << c.in;
    EXPECT_GE(name.size(), 250u) << c.in;
    EXPECT_TRUE(valid_utf8(name)) << name;
    EXPECT_NE(name.front(), '.');
    EXPECT_NE(name.back(), ' ');
    EXPECT_TRUE(name.ends_with(c.ext)) << name;
    EXPECT_EQ(sanitize_file_name(name), name);
    const std::string second = numbered_name(name, 2);
    EXPECT_LE(second.size(), 255u) << second;
    EXPECT_TRUE(valid_utf8(second)) << second;
    if (!c.ext.empty()) {
      EXPECT_TRUE(second.ends_with(" (2)" + c.ext)) << second;
    }
    EXPECT_LE(numbered_name(name, 10000).size(), 255u);
  }
  const std::string exact = repeat("a", 251) + ".pdf";
  EXPECT_EQ(sanitize_file_name(exact), exact);  // 255 bytes: untouched
  EXPECT_EQ(numbered_name(exact, 2), repeat("a", 247) + " (2).pdf");
}

// The folder the tmpfs is mounted on, in the child's namespace only.
class SaveOnFullDevice : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  test::TempFolder folder_{"olvio-save"};
  const std::filesystem::path dir_ = folder_.path;
};

// Root ignores permission bits, so a full device stands for a failing write: a
// tiny tmpfs in a private mount namespace. The partial file must not stay behind.
TEST_F(SaveOnFullDevice, FailedWriteRemovesThePartialFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  test::ChildProcess child = test::fork_child([&](std::string&) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") != 0)
      return 77;
    auto saved = write_new_file(dir_, "grande.bin", std::string(1 << 20, 'x'));
    const bool left = std::filesystem::exists(dir_ / "grande.bin");
    return !saved && !left ? 0 : 1;
  });
  ASSERT_TRUE(child.started());
  const int status = child.wait(std::chrono::seconds(60));
  ASSERT_NE(status, -1);  // ended by itself, not by a signal
  if (status == 77) GTEST_SKIP() << "mount namespace unavailable";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace olvio
