// Desktop services the page asks for through the bridge: speech and file saving.
// Both run on behalf of page messages; neither answers the page.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/build_settings.hpp"
#include "platform/files.hpp"

namespace olvio {

inline constexpr std::size_t MAX_SPEECH_CHARS = 200;
inline constexpr int MAX_SPEECH_PROGRAMS = 4;

// Speaks on a worker thread with "spd-say", else "espeak-ng"; empty texts, texts
// over 200 characters and requests while 4 speech programs run are ignored, and so
// is every request in a build without speech (SPEECH_AVAILABLE), whatever a page posts.
// Returns at once.
void speak_text(const std::string& text);

// How a save names and places files: Linux's rules, or Windows', which add its
// reserved device names, its silent loss of trailing dots and spaces, and no saving
// into the working folder.
enum class SaveRules { Linux, Windows };
inline constexpr SaveRules PLATFORM_SAVE_RULES = PLATFORM_KEY == "windows" ? SaveRules::Windows : SaveRules::Linux;

// The folders a save may go to, each when the desktop names one.
struct SaveFolders {
  std::optional<std::filesystem::path> downloads, profile, working;
};
// Downloads, else the profile; then, on Linux only, the working folder. On Windows
// that is often the program's own folder (the Start-menu shortcut starts it there),
// where a saved DLL or program would be run by the client itself: no folder, and
// the save fails.
std::optional<std::filesystem::path> save_folder(const SaveFolders& folders, SaveRules rules);
// What the desktop names now.
SaveFolders platform_save_folders();

// What a save tells the user and opens: the platform's desktop services, which
// main.cpp hands in; where it looks for its folder and how it marks the file, the
// system's unless a test says otherwise.
struct SaveServices {
  std::function<void(const std::string& text)> show_toast;
  std::function<void(const std::filesystem::path& file, std::string_view content_type)> open_with_default_for_type;
  std::function<SaveFolders()> folders = platform_save_folders;
  std::function<platform::DownloadMark(const std::filesystem::path& file, std::string_view host_url)> mark =
      platform::mark_downloaded;
};

// Saves a "saveFile" message's data URL into the Downloads folder, marked as come
// from the app origin where the system keeps such a mark, and says so in a
// notification; a PDF is then opened with the default application for PDFs.
void save_download(const std::string& name, const std::string& mime, const std::string& data,
                   const SaveServices& services);

// Whether a saved file is opened after the save: only a PDF by every account, the
// page's type exactly "application/pdf", the saved name ending in ".pdf" (any case)
// and the bytes starting with "%PDF-"; the page's word alone could open a program.
bool opens_as_pdf(std::string_view mime, std::string_view saved_name, std::string_view bytes);

// The bytes of a data URL: strict base64 after its first ",", or the whole text
// when it has none.
std::expected<std::string, std::string> data_url_bytes(std::string_view data);

// The nine characters \ / : * ? " < > | and controls become "_", the bidirectional
// embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069) are dropped so
// that "fatura\u202Efdp.exe" cannot show as "faturaexe.pdf", Unicode white space is
// trimmed, and an empty, "." or ".." name becomes "download". Windows' rules then
// drop trailing dots and spaces and add "_" to a reserved device name's stem
// ("NUL" gives "NUL_", "com1.log" gives "com1_.log"), so the file is created under
// the very name the toast shows. A name starting with "." gets "_" before it (no
// hidden files), and a name over 255 bytes loses the end of its stem, keeping its
// extension and valid UTF-8.
std::string sanitize_file_name(std::string_view name, SaveRules rules = PLATFORM_SAVE_RULES);
// "{stem} ({n}){ext}", split at the last dot, within 255 bytes like the above.
std::string numbered_name(std::string_view name, int n, SaveRules rules = PLATFORM_SAVE_RULES);
// Creates a new file in folder (never replacing one, even against a racing save),
// taking the next free number on a clash; a failed write leaves no file behind.
std::expected<std::filesystem::path, std::string> write_new_file(const std::filesystem::path& folder,
                                                                 std::string_view name, std::string_view bytes);

}  // namespace olvio
