// Saving a page's file as both builds do it: the names under each platform's rules
// (a table per rule set, run on both builds), the folder, and save_download against
// a real folder with the services recorded. Also built for Windows and run under
// Wine (olvio_windows_unit_tests), where paths are UTF-16.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "janela/app_origin.hpp"
#include "janela/desktop.hpp"
#include "janela/ipc.hpp"
#include "platform/paths.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace olvio {
namespace {

using std::filesystem::path;

struct NameCase {
  std::string in, linux_name, windows_name;
};

// What each platform's rules make of a name: Linux keeps what Linux can store,
// Windows what Windows creates under that very name.
TEST(SaveRulesNames, Table) {
  const NameCase cases[] = {
      {"relatório.pdf", "relatório.pdf", "relatório.pdf"},
      {"a/b:c?.pdf", "a_b_c_.pdf", "a_b_c_.pdf"},
      // Trailing dots and spaces: Windows drops them when it creates the file.
      {"a.txt.", "a.txt.", "a.txt"},
      {"a.txt. . ", "a.txt. .", "a.txt"},
      {"...", "_...", "download"},
      {". .", "_. .", "download"},
      {"x.\xC2\xA0.", "x.\xC2\xA0.", "x"},  // a dot, NBSP, a dot: all of it goes
      // Device names: the stem up to the first dot, any case, trailing spaces ignored.
      {"NUL", "NUL", "NUL_"},
      {"nul.txt", "nul.txt", "nul_.txt"},
      {"COM1.log", "COM1.log", "COM1_.log"},
      {"com9", "com9", "com9_"},
      {"COM0.txt", "COM0.txt", "COM0_.txt"},
      {"LPT1.tar.gz", "LPT1.tar.gz", "LPT1_.tar.gz"},
      {"Con", "Con", "Con_"},
      {"prn.pdf", "prn.pdf", "prn_.pdf"},
      {"AUX.", "AUX.", "AUX_"},
      {"NUL .txt", "NUL .txt", "NUL_ .txt"},
      {"CONIN$", "CONIN$", "CONIN$_"},
      {"conout$.txt", "conout$.txt", "conout$_.txt"},
      {"COM\xC2\xB9", "COM\xC2\xB9", "COM\xC2\xB9_"},         // COM¹
      {"lpt\xC2\xB3.txt", "lpt\xC2\xB3.txt", "lpt\xC2\xB3_.txt"},  // LPT³
      {"NUL:", "NUL_", "NUL_"},  // the colon is replaced first: no device any more
      // Not devices.
      {"COM10.log", "COM10.log", "COM10.log"},
      {"COM.log", "COM.log", "COM.log"},
      {"LPT\xC2\xB4.txt", "LPT\xC2\xB4.txt", "LPT\xC2\xB4.txt"},  // an acute accent, no superscript
      {"console.txt", "console.txt", "console.txt"},
      {"a.nul", "a.nul", "a.nul"},
      {"nula.txt", "nula.txt", "nula.txt"},
      {"_NUL", "_NUL", "_NUL"},
      // Bidirectional controls would show fatura\u202Efdp.exe as faturaexe.pdf.
      {"fatura\u202Efdp.exe", "faturafdp.exe", "faturafdp.exe"},
      {"\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069nota.txt", "nota.txt", "nota.txt"},
      {"\u202E", "download", "download"},
      {"a\u200Fb.txt", "a\u200Fb.txt", "a\u200Fb.txt"},  // a mark, not a control that reorders a run
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.in, SaveRules::Linux), c.linux_name) << c.in;
    EXPECT_EQ(sanitize_file_name(c.in, SaveRules::Windows), c.windows_name) << c.in;
  }
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A cut to 255 bytes must not leave a device's name or a trailing dot behind.
TEST(SaveRulesNames, WindowsNamesStaySafeWhenCut) {
  const std::string ext = "." + repeat("b", 251);
  for (const std::string& in : {"CONxy" + ext, "nul" + repeat(" ", 3) + ext, repeat("a", 300) + ". .",
                                "COM1" + repeat(".", 300)}) {
    const std::string name = sanitize_file_name(in, SaveRules::Windows);
    EXPECT_LE(name.size(), 255u) << in;
    EXPECT_FALSE(name.ends_with(".") || name.ends_with(" ")) << name;
    EXPECT_EQ(sanitize_file_name(name, SaveRules::Windows), name) << in;
    const std::string stem = name.substr(0, name.find('.'));
    for (const char* device : {"CON", "NUL", "COM1"}) EXPECT_NE(stem, device) << name;
  }
  // A long name loses the end of its stem, not its extension, under both rules.
  for (const SaveRules rules : {SaveRules::Linux, SaveRules::Windows}) {
    const std::string name = sanitize_file_name(repeat("conta-", 60) + ".pdf", rules);
    EXPECT_EQ(name, repeat("conta-", 41) + "conta.pdf");
    EXPECT_EQ(numbered_name(name, 2, rules), repeat("conta-", 41) + "c (2).pdf");
  }
  EXPECT_EQ(numbered_name("NUL_", 2, SaveRules::Windows), "NUL_ (2)");
  EXPECT_EQ(numbered_name("com1_.log", 3, SaveRules::Windows), "com1_ (3).log");
}

TEST(SaveRulesFolder, DownloadsThenProfileThenOnLinuxTheWorkingFolder) {
  const path downloads = "downloads", profile = "perfil", working = "trabalho";
  struct Case {
    SaveFolders folders;
    std::optional<path> linux_folder, windows_folder;
  } cases[] = {
      {{downloads, profile, working}, downloads, downloads},
      {{std::nullopt, profile, working}, profile, profile},
      // Started from the Start menu, the working folder is the program's own.
      {{std::nullopt, std::nullopt, working}, working, std::nullopt},
      {{std::nullopt, std::nullopt, std::nullopt}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save_folder(c.folders, SaveRules::Linux), c.linux_folder);
    EXPECT_EQ(save_folder(c.folders, SaveRules::Windows), c.windows_folder);
  }
}

TEST(NumberedName, SplitsAtTheLastDot) {
  EXPECT_EQ(numbered_name("relatorio.pdf", 2), "relatorio (2).pdf");
  EXPECT_EQ(numbered_name("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(numbered_name(".pdf", 2), " (2).pdf");
  EXPECT_EQ(numbered_name("LEIAME", 3), "LEIAME (3)");
}

// The page's type alone once opened x.jar, x.desktop or x.html with their own handlers.
TEST(OpensAsPdf, OnlyAPdfByEveryAccount) {
  const std::string pdf = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  struct Case {
    const char* mime;
    const char* name;
    std::string bytes;
    bool opened;
  } cases[] = {
      {"application/pdf", "conta.pdf", pdf, true},
      {"application/pdf", "CONTA.PDF", pdf, true},
      {"application/pdf", "conta (2).Pdf", pdf, true},
      {"application/pdf", "_.pdf", "%PDF-", true},
      {"Application/PDF", "conta.pdf", pdf, false},
      {"application/pdf ", "conta.pdf", pdf, false},
      {"application/x-pdf", "conta.pdf", pdf, false},
      {"", "conta.pdf", pdf, false},
      {"application/pdf", "x.jar", pdf, false},
      {"application/pdf", "x.desktop", pdf, false},
      {"application/pdf", "x.exe", pdf, false},
      {"application/pdf", "x.html", pdf, false},
      {"application/pdf", "x.pdf.desktop", pdf, false},
      {"application/pdf", "pdf", pdf, false},
      {"application/pdf", "xpdf", pdf, false},
      {"application/pdf", "conta.pdf", "%PDF", false},
      {"application/pdf", "conta.pdf", " %PDF-1.7", false},
      {"application/pdf", "conta.pdf", "PK\x03\x04", false},
      {"application/pdf", "conta.pdf", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opens_as_pdf(c.mime, c.name, c.bytes), c.opened) << c.mime << " " << c.name;
}

// A real folder of the test's own, its name with accents as a user's may have.
class SaveTempFolder : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string read_named(const std::string& name) const {
    return test::read_text(dir_ / platform::path_from_utf8(name));
  }
  // The names in the folder, as UTF-8.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      out.push_back(platform::path_to_utf8(entry.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
  }
  test::TempFolder folder_{platform::path_from_utf8("olvio-salvar ação")};
  const path dir_ = folder_.path;
};

using SaveFolder = SaveTempFolder;

TEST_F(SaveFolder, CollisionsTakeTheNextNumberAndNeverOverwrite) {
  std::ofstream(dir_ / "relatorio.pdf", std::ios::binary) << "old";
  EXPECT_EQ(write_new_file(dir_, "relatorio.pdf", "a").value(), dir_ / "relatorio (2).pdf");
  EXPECT_EQ(write_new_file(dir_, "relatorio.pdf", "b").value(), dir_ / "relatorio (3).pdf");
  std::filesystem::create_directory(dir_ / "pasta");  // any entry counts as taken
  EXPECT_EQ(write_new_file(dir_, "pasta", "c").value(), dir_ / "pasta (2)");
  EXPECT_EQ(test::read_text(dir_ / "relatorio.pdf"), "old");
  EXPECT_EQ(test::read_text(dir_ / "relatorio (3).pdf"), "b");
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

TEST_F(SaveFolder, LongNamesSaveAndNumber) {
  const std::string name = sanitize_file_name(repeat("conta-", 60) + ".pdf");
  const auto first = write_new_file(dir_, name, "a");
  ASSERT_TRUE(first) << first.error();
  const auto second = write_new_file(dir_, name, "b");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->filename().string().ends_with(" (2).pdf")) << *second;
  EXPECT_EQ(test::read_text(*first), "a");
  EXPECT_EQ(test::read_text(*second), "b");
  // Even a name handed over uncapped saves under 255 bytes.
  const auto raw = write_new_file(dir_, repeat("x", 400) + ".txt", "c");
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->filename().string(), repeat("x", 251) + ".txt");
}

TEST_F(SaveFolder, MissingFolderFails) {
  EXPECT_FALSE(write_new_file(dir_ / "nao-existe", "a.txt", "x"));
}

std::string data_url(std::string_view base64) { return "data:application/octet-stream;base64," + std::string(base64); }

// save_download into a real folder of its own, with what it shows, opens and marks
// recorded.
class SaveDownload : public SaveTempFolder {
 protected:
  void SetUp() override {
    SaveTempFolder::SetUp();
    services_.show_toast = [this](const std::string& text) { events_.push_back("toast " + text); };
    services_.open_with_default_for_type = [this](const path& file, std::string_view type) {
      events_.push_back("open " + platform::path_to_utf8(file) + " " + std::string(type));
    };
    services_.folders = [this] { return folders_; };
    services_.mark = [this](const path& file, std::string_view url) {
      events_.push_back("mark " + platform::path_to_utf8(file) + " " + std::string(url));
      return mark_;
    };
    folders_ = {dir_, std::nullopt, std::nullopt};
  }
  std::string where(const std::string& name) const { return platform::path_to_utf8(dir_ / platform::path_from_utf8(name)); }

  SaveFolders folders_;
  SaveServices services_;
  platform::DownloadMark mark_ = platform::DownloadMark::Marked;
  std::vector<std::string> events_;
};

// Most Brazilian file names have accents: the file, the toast and the opened path
// all name relatório.pdf, in a folder whose own name has accents too.
TEST_F(SaveDownload, AccentedNamesAreSavedAndShownAsTheyAre) {
  save_download("relatório.pdf", "application/pdf", "data:application/pdf;base64,JVBERi0xLjcK", services_);
  EXPECT_EQ(names(), std::vector<std::string>{"relatório.pdf"});
  EXPECT_EQ(read_named("relatório.pdf"), "%PDF-1.7\n");
  const std::string saved = where("relatório.pdf");
  EXPECT_EQ(events_, (std::vector<std::string>{"mark " + saved + " " + std::string(APP_ORIGIN),
                                               "toast Arquivo salvo em " + saved,
                                               "open " + saved + " application/pdf"}));
  events_.clear();
  save_download("relatório.pdf", "text/plain", data_url("b2zDoQ=="), services_);
  EXPECT_EQ(names(), (std::vector<std::string>{"relatório (2).pdf", "relatório.pdf"}));
  EXPECT_EQ(events_.at(1), "toast Arquivo salvo em " + where("relatório (2).pdf"));
}

// The toast names the file as it was created: under Windows' rules NUL and nul.txt
// no longer vanish into the device, nor does a.txt. lose its dot unseen.
TEST_F(SaveDownload, TheToastNamesTheFileCreated) {
  const bool windows = PLATFORM_SAVE_RULES == SaveRules::Windows;
  const std::pair<std::string, std::string> cases[] = {
      {"NUL", windows ? "NUL_" : "NUL"},
      {"nul.txt", windows ? "nul_.txt" : "nul.txt"},
      {"a.txt.", windows ? "a.txt" : "a.txt."},
      {"fatura\u202Efdp.exe", "faturafdp.exe"},
  };
  for (const auto& [in, created] : cases) {
    events_.clear();
    save_download(in, "text/plain", data_url("b2zDoQ=="), services_);
    EXPECT_EQ(read_named(created), "olá") << in;
    ASSERT_EQ(events_.size(), 2u) << in;
    EXPECT_EQ(events_[1], "toast Arquivo salvo em " + where(created)) << in;
  }
  std::vector<std::string> all;
  for (const auto& [in, created] : cases) all.push_back(created);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(names(), all);
}

TEST_F(SaveDownload, WithoutDownloadsOrProfileWindowsSavesNothing) {
  folders_ = {std::nullopt, std::nullopt, dir_};
  save_download("pedido.txt", "text/plain", data_url("b2zDoQ=="), services_);
  if (PLATFORM_SAVE_RULES == SaveRules::Windows) {
    EXPECT_EQ(events_, std::vector<std::string>{"toast " + std::string(SAVE_FAILED_TEXT)});
    EXPECT_TRUE(names().empty());
  } else {
    EXPECT_EQ(names(), std::vector<std::string>{"pedido.txt"});
  }
}

// The system's check may take a marked file away: then nothing was saved, and the
// PDF is not opened.
TEST_F(SaveDownload, AFileTheSystemRemovedIsAFailedSave) {
  mark_ = platform::DownloadMark::Removed;
  save_download("conta.pdf", "application/pdf", "data:application/pdf;base64,JVBERi0xLjcK", services_);
  EXPECT_EQ(events_, (std::vector<std::string>{"mark " + where("conta.pdf") + " " + std::string(APP_ORIGIN),
                                               "toast " + std::string(SAVE_FAILED_TEXT)}));
  mark_ = platform::DownloadMark::Unmarked;  // a FAT stick, or Wine: saved all the same
  events_.clear();
  save_download("conta.pdf", "application/pdf", "data:application/pdf;base64,JVBERi0xLjcK", services_);
  EXPECT_EQ(events_.back(), "open " + where("conta (2).pdf") + " application/pdf");
}

// The system's own mark, on the file as it was saved. Wine keeps no named streams
// (its volumes lack FILE_NAMED_STREAMS, and a name with ":" would be a second file
// beside it): there the file must come out unmarked and alone.
TEST_F(SaveDownload, TheSystemsMarkOnASavedFile) {
  services_.mark = platform::mark_downloaded;
  save_download("programa.exe", "application/octet-stream", data_url("TVo="), services_);
  ASSERT_EQ(names(), std::vector<std::string>{"programa.exe"});
  const path file = dir_ / platform::path_from_utf8("programa.exe");
  const platform::DownloadMark again = platform::mark_downloaded(file, APP_ORIGIN);
  EXPECT_NE(again, platform::DownloadMark::Removed);
  EXPECT_EQ(names(), std::vector<std::string>{"programa.exe"});
  if (again != platform::DownloadMark::Marked) return;
  const std::string zone = test::read_text(path(file.native() + platform::path_from_utf8(":Zone.Identifier").native()));
  EXPECT_EQ(zone, "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=" + std::string(APP_ORIGIN) + "\r\n");
}

}  // namespace
}  // namespace olvio
