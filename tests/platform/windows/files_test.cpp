// The Windows half of the platform seam where Windows differs: the command line's
// rules and UTF-16 paths through the known folders. The rename, the exclusive
// creation, the lock and the random generator both builds promise are in
// tests/platform/.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "janela/desktop.hpp"
#include "platform/folders.hpp"
#include "platform/paths.hpp"
#include "support/temp_folder.hpp"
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

using test::read_text;
using test::TempFolder;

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
  TempFolder scratch("olvio-roaming");
  ASSERT_FALSE(scratch.path.empty());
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
  TempFolder scratch("olvio-caminho-longo");
  ASSERT_FALSE(scratch.path.empty());
  fs::path downloads = scratch.path;
  while (downloads.native().size() < MAX_PATH - 60) downloads /= L"pasta comprida";
  fs::create_directories(downloads);
  ShellFolderOverride override_downloads(DOWNLOADS_VALUE, downloads);
  ASSERT_EQ(platform::downloads_folder(), downloads);

  std::vector<std::string> toasts;
  const SaveServices services{[&](const std::string& text) { toasts.push_back(text); },
                              [](const fs::path&, std::string_view) {}};
  const std::string name = "relatorio de fechamento do caixa da noite de sabado.csv";
  save_download(name, "text/csv", "data:text/csv;base64,bWVzYTtpdGVtCjc7RmVpam9hZGEK", services);
  save_download(name, "text/csv", "data:text/csv;base64,bWVzYTtpdGVtCjc7RmVpam9hZGEK", services);
  const fs::path first = downloads / L"relatorio de fechamento do caixa da noite de sabado.csv";
  const fs::path second = downloads / L"relatorio de fechamento do caixa da noite de sabado (2).csv";
  ASSERT_GT(first.native().size(), static_cast<std::size_t>(MAX_PATH));
  EXPECT_EQ(toasts, (std::vector<std::string>{"Arquivo salvo em " + platform::path_to_utf8(first),
                                              "Arquivo salvo em " + platform::path_to_utf8(second)}));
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

}  // namespace
}  // namespace olvio
