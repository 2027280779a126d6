#include "janela/desktop.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "../support/child_process.hpp"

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
      {"...", "..."},
      {" relatório final.pdf\t", "relatório final.pdf_"},  // tab is a control: replaced, not trimmed
      {"\xC2\xA0\xE3\x80\x80nota.txt\xE2\x80\x83", "nota.txt"},  // NBSP, ideographic and em spaces trimmed
      {"a\xC2\x85" "b", "a_b"},                                  // U+0085 is a control
      {std::string("x\0y", 3), "x_y"},
      {"caf\xC3\xA9\x7F.txt", "caf\xC3\xA9_.txt"},
      {"mesa 1 .pdf", "mesa 1 .pdf"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << in;
}

TEST(NumberedName, SplitsAtTheLastDot) {
  EXPECT_EQ(numbered_name("relatorio.pdf", 2), "relatorio (2).pdf");
  EXPECT_EQ(numbered_name("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(numbered_name(".pdf", 2), " (2).pdf");
  EXPECT_EQ(numbered_name("LEIAME", 3), "LEIAME (3)");
}

class SaveFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/olvio-save-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::filesystem::path dir_;
};

TEST_F(SaveFolder, CollisionsTakeTheNextNumberAndNeverOverwrite) {
  std::ofstream(dir_ / "relatorio.pdf") << "old";
  EXPECT_EQ(write_new_file(dir_, "relatorio.pdf", "a").value(), dir_ / "relatorio (2).pdf");
  EXPECT_EQ(write_new_file(dir_, "relatorio.pdf", "b").value(), dir_ / "relatorio (3).pdf");
  std::filesystem::create_directory(dir_ / "pasta");  // any entry counts as taken
  EXPECT_EQ(write_new_file(dir_, "pasta", "c").value(), dir_ / "pasta (2)");
  EXPECT_EQ(read(dir_ / "relatorio.pdf"), "old");
  EXPECT_EQ(read(dir_ / "relatorio (3).pdf"), "b");
}

TEST_F(SaveFolder, RacingSavesGetDistinctFiles) {
  constexpr int SAVES = 16;
  std::vector<std::thread> threads;
  std::vector<std::filesystem::path> paths(SAVES);
  for (int i = 0; i < SAVES; ++i)
    threads.emplace_back([&, i] { paths[i] = write_new_file(dir_, "pedido.txt", std::to_string(i)).value(); });
  for (auto& t : threads) t.join();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end());
  for (int i = 0; i < SAVES; ++i) {
    const auto name = paths[i].filename().string();
    EXPECT_TRUE(name == "pedido.txt" || name.starts_with("pedido (")) << name;
  }
}

TEST_F(SaveFolder, MissingFolderFails) {
  EXPECT_FALSE(write_new_file(dir_ / "nao-existe", "a.txt", "x"));
}

// Root ignores permission bits, so a full device stands for a failing write: a
// tiny tmpfs in a private mount namespace. The partial file must not stay behind.
TEST_F(SaveFolder, FailedWriteRemovesThePartialFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  test_support::ChildProcess child = test_support::fork_child([&](std::string&) {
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
