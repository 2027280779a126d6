// The Windows half of the platform seam where Windows differs: the command line's
// rules, UTF-16 paths through the known folders, MoveFileExW over an existing file,
// exclusive creation, LockFileEx and the system's random generator.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "janela/desktop.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/random.hpp"
#include "platform/windows/command_line.hpp"
#include "support/files.hpp"

namespace olvio {
namespace {

namespace fs = std::filesystem;

TEST(WindowsCommandLine, SplitsByTheWindowsRules) {
  const struct {
    std::wstring line;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"olvio-garcom.exe", {L"olvio-garcom.exe"}},
      {L"olvio-garcom.exe --versao", {L"olvio-garcom.exe", L"--versao"}},
      {L"a.exe \t x  \t y ", {L"a.exe", L"x", L"y"}},
      // The program name: quotes group, backslashes are a path's own.
      {L"\"C:\\Program Files\\Olvio\\\" --versao", {L"C:\\Program Files\\Olvio\\", L"--versao"}},
      {L"C:\\dir\\a.exe x", {L"C:\\dir\\a.exe", L"x"}},
      // Quotes group and are dropped, also in the middle of an argument.
      {L"a.exe \"--versao\"", {L"a.exe", L"--versao"}},
      {L"a.exe --ver\"sao\"", {L"a.exe", L"--versao"}},
      {L"a.exe \"a b\" c", {L"a.exe", L"a b", L"c"}},
      {L"a.exe \"a\tb\"", {L"a.exe", L"a\tb"}},
      {L"a.exe \"\"", {L"a.exe", L""}},
      {L"a.exe \"unclosed x", {L"a.exe", L"unclosed x"}},
      // A doubled quote inside quotes is one literal quote.
      {L"a.exe \"a\"\"b\" c", {L"a.exe", L"a\"b", L"c"}},
      // Backslashes: before a quote, 2n give n and the quote groups; 2n+1 give n and a
      // literal quote; before anything else they stay.
      {L"a.exe a\\\\\\b", {L"a.exe", L"a\\\\\\b"}},
      {L"a.exe a\\\"b", {L"a.exe", L"a\"b"}},
      {L"a.exe a\\\\\"b c\"", {L"a.exe", L"a\\b c"}},
      {L"a.exe a\\\\\\\"b", {L"a.exe", L"a\\\"b"}},
      {L"a.exe \\\"--versao\\\"", {L"a.exe", L"\"--versao\""}},
      {L"a.exe x\\", {L"a.exe", L"x\\"}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::split_command_line(c.line), c.args) << fs::path(c.line).string();
}

// A folder of its own under the temporary folder, removed again.
struct ScratchFolder {
  fs::path path;
  explicit ScratchFolder(const std::wstring& name) {
    path = fs::temp_directory_path() / (name + std::to_wstring(::GetCurrentProcessId()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

void write_whole(const fs::path& path, std::string_view text) {
  auto file = platform::create_file(path, platform::IfExists::Truncate, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(file) << file.error().text;
  ASSERT_TRUE(platform::write_all(**file, text));
  ASSERT_TRUE(platform::close_file(std::move(*file)));
}

constexpr wchar_t USER_SHELL_FOLDERS[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// Points one of the user's folders (a value of User Shell Folders: "AppData" for the
// roaming application data, Downloads' known-folder id) at another folder for the
// test's length, as a profile elsewhere would have it.
struct ShellFolderOverride {
  const wchar_t* name;
  std::wstring previous;
  bool had_previous = false;
  ShellFolderOverride(const wchar_t* value_name, const fs::path& folder) : name(value_name) {
    std::array<wchar_t, 1024> value{};
    DWORD size = sizeof value;
    had_previous = ::RegGetValueW(HKEY_CURRENT_USER, USER_SHELL_FOLDERS, name,
                                  RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value.data(),
                                  &size) == ERROR_SUCCESS;
    if (had_previous) previous = value.data();
    set(folder.native());
  }
  ~ShellFolderOverride() {
    if (had_previous)
      set(previous);
    else
      ::RegDeleteKeyValueW(HKEY_CURRENT_USER, USER_SHELL_FOLDERS, name);
  }
  void set(const std::wstring& value) const {
    ::RegSetKeyValueW(HKEY_CURRENT_USER, USER_SHELL_FOLDERS, name, REG_EXPAND_SZ, value.c_str(),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
};
constexpr wchar_t ROAMING_VALUE[] = L"AppData";

constexpr wchar_t DOWNLOADS_VALUE[] = L"{374DE290-123F-4565-9164-39C4925E467B}";  // FOLDERID_Downloads

TEST(WindowsFolders, SettingsUnderARoamingFolderWithOtherLetters) {
  // Letters no single ANSI code page holds together: a narrow conversion anywhere
  // on the way would lose them and save somewhere else, or nowhere.
  ScratchFolder scratch(L"olvio-roaming-");
  const fs::path roaming = scratch.path / L"users" / L"Jo\u00e3o \u00d1and\u00fa \u0141\u0119ski \u0416" / L"AppData" /
                           L"Roaming";
  fs::create_directories(roaming);
  ShellFolderOverride override_roaming(ROAMING_VALUE, roaming);

  ASSERT_EQ(platform::configuration_folder(), roaming);
  ASSERT_EQ(config_path(), roaming / L"Olvio" / L"cliente.json");

  const Config saved{"Restaurante Ç", "192.168.0.3", std::string(64, 'a'), true};
  save_config(saved);
  const fs::path file = roaming / L"Olvio" / L"cliente.json";
  ASSERT_NE(::GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES) << "cliente.json not at the UTF-16 path";
  EXPECT_EQ(test::read_text(file), serialize_config(saved));
  EXPECT_EQ(load_config(), saved);

  // A second save replaces the first in place (MoveFileExW over an existing file).
  Config changed = saved;
  changed.dark = false;
  save_config(changed);
  EXPECT_EQ(load_config(), changed);
  EXPECT_FALSE(fs::exists(roaming / L"Olvio" / L"cliente.tmp"));
}

// A save whose folder and name together pass MAX_PATH: the manifest's longPathAware
// (with the system's LongPathsEnabled) is what lets Windows take it; Wine takes it in
// any case, so this guards the client's own path handling. (Wine's shell gives no
// Downloads folder whose own path passes MAX_PATH.)
TEST(WindowsFolders, SavesWhereTheFolderAndTheNamePassMaxPath) {
  ScratchFolder scratch(L"olvio-caminho-longo-");
  fs::path downloads = scratch.path;
  while (downloads.native().size() < MAX_PATH - 60) downloads /= L"pasta comprida";
  fs::create_directories(downloads);
  ShellFolderOverride override_downloads(DOWNLOADS_VALUE, downloads);
  ASSERT_EQ(platform::downloads_folder(), downloads);

  std::vector<std::string> toasts;
  const SaveServices services{[&](const std::string& text) { toasts.push_back(text); },
                              [](const fs::path&, std::string_view) {}};
  // NB: ASCII: a name with other letters is saved under its UTF-8 bytes read as the
  // ANSI code page (std::filesystem::path from a std::string), a fault of its own.
  const std::string name = "relatorio de fechamento do caixa da noite de sabado.csv";
  save_download(name, "text/csv", "data:text/csv;base64,bWVzYTtpdGVtCjc7RmVpam9hZGEK", services);
  save_download(name, "text/csv", "data:text/csv;base64,bWVzYTtpdGVtCjc7RmVpam9hZGEK", services);
  const fs::path first = downloads / L"relatorio de fechamento do caixa da noite de sabado.csv";
  const fs::path second = downloads / L"relatorio de fechamento do caixa da noite de sabado (2).csv";
  ASSERT_GT(first.native().size(), static_cast<std::size_t>(MAX_PATH));
  auto utf8 = [](const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  };
  EXPECT_EQ(toasts, (std::vector<std::string>{"Arquivo salvo em " + utf8(first), "Arquivo salvo em " + utf8(second)}));
  EXPECT_EQ(test::read_text(first), "mesa;item\n7;Feijoada\n");
  EXPECT_EQ(test::read_text(second), "mesa;item\n7;Feijoada\n");
}

TEST(WindowsFolders, KnownFoldersOfTheProfile) {
  const auto home = platform::home_folder();
  ASSERT_TRUE(home);
  EXPECT_TRUE(fs::is_directory(*home)) << home->string();
  const auto roaming = platform::configuration_folder();
  ASSERT_TRUE(roaming);
  EXPECT_TRUE(roaming->is_absolute());
  // Downloads only when the folder is there.
  if (const auto downloads = platform::downloads_folder()) {
    EXPECT_TRUE(fs::is_directory(*downloads));
  }
}

TEST(WindowsFiles, RenameReplacesAnExistingFile) {
  ScratchFolder scratch(L"olvio-rename-");
  const fs::path from = scratch.path / L"cliente.tmp";
  const fs::path to = scratch.path / L"cliente.json";
  write_whole(from, "new");
  write_whole(to, "old");
  // Plain MoveFileW (and the C runtime's rename) refuse an existing target.
  const auto renamed = platform::rename_file(from, to);
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(test::read_text(to), "new");
  EXPECT_FALSE(fs::exists(from));

  const auto missing = platform::rename_file(scratch.path / L"none", to);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
  EXPECT_EQ(test::read_text(to), "new");
}

TEST(WindowsFiles, ExclusiveCreateRefusesWhatIsThere) {
  ScratchFolder scratch(L"olvio-create-");
  const fs::path file = scratch.path / L"olvio-garcom.novo.exe";
  write_whole(file, "first");
  const auto again = platform::create_file(file, platform::IfExists::Fail, fs::perms::owner_all);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().exists);
  EXPECT_EQ(test::read_text(file), "first");

  const fs::path folder = scratch.path / L"pasta";
  fs::create_directory(folder);
  const auto on_folder = platform::create_file(folder, platform::IfExists::Fail, fs::perms::owner_all);
  ASSERT_FALSE(on_folder);
  EXPECT_TRUE(on_folder.error().exists);

  const auto in_missing_folder =
      platform::create_file(scratch.path / L"none" / L"x", platform::IfExists::Fail, fs::perms::owner_all);
  ASSERT_FALSE(in_missing_folder);
  EXPECT_FALSE(in_missing_folder.error().exists);

  write_whole(file, "2");  // Truncate: the old bytes are gone
  EXPECT_EQ(test::read_text(file), "2");

  const fs::path link = scratch.path / L"segundo";
  ASSERT_TRUE(platform::make_hard_link(file, link));
  EXPECT_EQ(test::read_text(link), "2");
  ASSERT_TRUE(platform::remove_file(link));
  EXPECT_FALSE(fs::exists(link));
  EXPECT_TRUE(platform::remove_file(link));  // missing is fine
}

TEST(WindowsFileLock, SecondHolderWaitsForTheFirst) {
  ScratchFolder scratch(L"olvio-lock-");
  const fs::path path = scratch.path / L"cliente.lock";
  auto first = platform::lock_file(path);
  ASSERT_TRUE(first) << first.error();

  auto second = std::async(std::launch::async, [&] { return platform::lock_file(path).has_value(); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  first->reset();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(fs::exists(path));  // left behind on release

  const auto missing = platform::lock_file(scratch.path / L"none.lock", platform::LockFileMissing::Fail);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
}

TEST(WindowsRandom, FillsFromTheSystemGenerator) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(platform::fill_random(a));
  ASSERT_TRUE(platform::fill_random(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, decltype(a){});
}

}  // namespace
}  // namespace olvio
