// Desktop services the page asks for through the bridge: speech and file saving.
// Both run on behalf of page messages; neither answers the page.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace olvio {

inline constexpr std::size_t MAX_SPEECH_CHARS = 200;
inline constexpr int MAX_SPEECH_PROGRAMS = 4;

// Speaks on a worker thread with "spd-say", else "espeak-ng"; empty texts, texts
// over 200 characters and requests while 4 speech programs run are ignored.
// Returns at once.
void speak_text(const std::string& text);

// What a save tells the user and opens: the platform's desktop services, which
// main.cpp hands in.
struct SaveServices {
  std::function<void(const std::string& text)> show_toast;
  std::function<void(const std::filesystem::path& file, std::string_view content_type)> open_with_default_for_type;
};

// Saves a "saveFile" message's data URL into the Downloads folder and says so in a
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

// The nine characters \ / : * ? " < > | and controls become "_", Unicode white
// space is trimmed, and an empty, "." or ".." name becomes "download". A name
// starting with "." gets "_" before it (no hidden files), and a name over 255
// bytes loses the end of its stem, keeping its extension and valid UTF-8.
std::string sanitize_file_name(std::string_view name);
// "{stem} ({n}){ext}", split at the last dot, within 255 bytes like the above.
std::string numbered_name(std::string_view name, int n);
// Creates a new file in folder (never replacing one, even against a racing save),
// taking the next free number on a clash; a failed write leaves no file behind.
std::expected<std::filesystem::path, std::string> write_new_file(const std::filesystem::path& folder,
                                                                 std::string_view name, std::string_view bytes);

}  // namespace olvio
