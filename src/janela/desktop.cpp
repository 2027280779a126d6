#include "janela/desktop.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "janela/app_origin.hpp"
#include "janela/ipc.hpp"
#include "base/threads.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace olvio {
namespace {

constexpr int MAX_NAME_NUMBER = 10000;
// NAME_MAX of Linux file systems; in UTF-8 it is also within Windows' 255 UTF-16 units.
constexpr std::size_t MAX_FILE_NAME_BYTES = 255;

bool is_replaced(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos;
}

// Embeddings, overrides and isolates reorder what follows them on screen.
bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// The longest start of text within max bytes that ends between two scalars.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && is_utf8_continuation(text[end])) --end;
  return text.substr(0, end);
}

std::size_t first_scalar_size(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t i = 0;
  decode_scalar(text, i);
  return i;
}

// "{stem}{suffix}{ext}" within NAME_MAX bytes, so a long name still saves. The stem
// gives way first but keeps its first scalar, so the name never becomes the bare
// extension (a hidden file); only an extension that leaves no room is cut too.
std::string fitted_name(std::string_view stem, std::string_view suffix, std::string_view ext) {
  std::string out;
  if (stem.size() + suffix.size() + ext.size() <= MAX_FILE_NAME_BYTES) {
    out.append(stem).append(suffix).append(ext);
    return out;
  }
  const std::size_t keep = first_scalar_size(stem);
  const std::size_t fixed = suffix.size() + ext.size();
  if (fixed + keep <= MAX_FILE_NAME_BYTES) {
    out.append(utf8_prefix(stem, MAX_FILE_NAME_BYTES - fixed)).append(suffix).append(ext);
  } else {
    out.append(stem.substr(0, keep)).append(suffix);
    out.append(utf8_prefix(ext, MAX_FILE_NAME_BYTES - out.size()));
  }
  return out;
}

// Where a name splits into stem and extension: its last dot, or its end.
std::size_t extension_start(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name.size() : dot;
}

std::string capped_name(std::string_view name) {
  const std::size_t at = extension_start(name);
  return fitted_name(name.substr(0, at), {}, name.substr(at));
}

// Drops white space at the end, and on Windows dots and spaces, which it drops itself
// when it creates the file.
void trim_end(std::string& name, SaveRules rules) {
  while (!name.empty()) {
    std::size_t at = name.size() - 1;
    while (at > 0 && is_utf8_continuation(name[at])) --at;
    std::size_t i = at;
    const char32_t c = decode_scalar(name, i);
    if (!is_white_space(c) && !(rules == SaveRules::Windows && c == '.')) break;
    name.resize(at);
  }
}

// Where "_" goes when the name's stem is one of Windows' device names: after the
// device word. The stem runs to the first dot and its trailing spaces do not count
// (Windows opens "nul .txt" as NUL).
std::optional<std::size_t> device_word_end(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  static constexpr std::string_view WORDS[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const std::string_view word : WORDS)
    if (equal_ignoring_ascii_case(stem, word)) return stem.size();
  if (stem.size() < 4 || !(equal_ignoring_ascii_case(stem.substr(0, 3), "COM") ||
                           equal_ignoring_ascii_case(stem.substr(0, 3), "LPT")))
    return std::nullopt;
  const std::string_view number = stem.substr(3);
  // 0-9, and the superscripts ¹ ² ³, which Windows also reads as port numbers.
  if ((number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\u00B9" || number == "\u00B2" ||
      number == "\u00B3")
    return stem.size();
  return std::nullopt;
}

// A name within 255 bytes as Windows creates it: no trailing dots or spaces, no
// device. The "_" may take a name cut to 255 bytes one over: then its end goes,
// which holds only a long extension (a device's stem is short).
std::string windows_safe(std::string name) {
  // Each round settles, or cuts, which may end the name in a dot again; a few rounds
  // always settle.
  for (int round = 0; round < 4; ++round) {
    trim_end(name, SaveRules::Windows);
    if (auto end = device_word_end(name)) name.insert(*end, 1, '_');
    if (name.size() <= MAX_FILE_NAME_BYTES) break;
    name.resize(utf8_prefix(name, MAX_FILE_NAME_BYTES).size());
  }
  return name;
}

// The speech programs get the client's standard streams and nothing else of it.
using platform::run_to_end;

}  // namespace

bool opens_as_pdf(std::string_view mime, std::string_view saved_name, std::string_view bytes) {
  constexpr std::string_view EXT = ".pdf";
  if (mime != "application/pdf" || !bytes.starts_with("%PDF-") || saved_name.size() < EXT.size()) return false;
  const std::string_view tail = saved_name.substr(saved_name.size() - EXT.size());
  return std::equal(tail.begin(), tail.end(), EXT.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

std::expected<std::string, std::string> data_url_bytes(std::string_view data) {
  const std::size_t comma = data.find(',');
  return decode_base64_strict(comma == std::string_view::npos ? data : data.substr(comma + 1));
}

std::string sanitize_file_name(std::string_view raw, SaveRules rules) {
  // Page text comes through the JSON parser, so it is valid UTF-8; repairing it
  // anyway keeps the scalar-by-scalar reading below, forwards and backwards, sound
  // for any bytes.
  const std::string name = to_valid_utf8(raw);
  std::string out;
  std::vector<std::pair<std::size_t, bool>> marks;  // byte offset of each scalar, and whether it is space
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t start = i;
    const char32_t c = decode_scalar(name, i);
    if (is_bidi_control(c)) continue;
    marks.emplace_back(out.size(), false);
    if (is_replaced(c)) {
      out.push_back('_');
    } else {
      out.append(std::string_view(name).substr(start, i - start));
      marks.back().second = is_white_space(c);
    }
  }
  std::size_t first = 0, last = marks.size();
  while (first < last && marks[first].second) ++first;
  while (last > first && marks[last - 1].second) --last;
  const std::size_t begin = first < marks.size() ? marks[first].first : out.size();
  const std::size_t end = last < marks.size() ? marks[last].first : out.size();
  std::string trimmed = out.substr(begin, end - begin);
  if (rules == SaveRules::Windows) trim_end(trimmed, rules);
  // "." and ".." would name a folder, not a file.
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return "download";
  // A page must not plant a hidden file such as ~/.xsessionrc or ~/.bash_profile,
  // which the login would run, when the save falls back to the home folder.
  if (trimmed.front() == '.') trimmed.insert(0, 1, '_');
  std::string capped = capped_name(trimmed);
  // A cut may end the name in white space, which the rule above trims, or leave a
  // device's name as the stem.
  trim_end(capped, SaveRules::Linux);
  if (rules == SaveRules::Windows) capped = windows_safe(std::move(capped));
  return capped;
}

std::string numbered_name(std::string_view name, int n, SaveRules rules) {
  const std::size_t at = extension_start(name);
  std::string numbered = fitted_name(name.substr(0, at), " (" + std::to_string(n) + ")", name.substr(at));
  return rules == SaveRules::Windows ? windows_safe(std::move(numbered)) : numbered;
}

std::optional<std::filesystem::path> save_folder(const SaveFolders& folders, SaveRules rules) {
  if (folders.downloads) return folders.downloads;
  if (folders.profile) return folders.profile;
  if (rules == SaveRules::Linux) return folders.working;
  return std::nullopt;
}

SaveFolders platform_save_folders() {
  SaveFolders folders{platform::downloads_folder(), platform::home_folder(), std::nullopt};
  std::error_code unknown;
  if (auto working = std::filesystem::current_path(unknown); !unknown) folders.working = std::move(working);
  return folders;
}

std::expected<std::filesystem::path, std::string> write_new_file(const std::filesystem::path& folder,
                                                                 std::string_view name, std::string_view bytes) {
  for (int n = 1; n <= MAX_NAME_NUMBER; ++n) {
    const std::filesystem::path path =
        folder / platform::path_from_utf8(n == 1 ? capped_name(name) : numbered_name(name, n));
    auto file = platform::create_file(path, platform::IfExists::Fail, static_cast<std::filesystem::perms>(0644));
    if (!file && file.error().exists) continue;
    if (!file) return std::unexpected(platform::path_to_utf8(path) + ": " + file.error().text);
    const bool written = platform::write_all(**file, bytes).has_value();
    if (!platform::close_file(std::move(*file)) || !written) {
      (void)platform::remove_file(path);
      return std::unexpected(platform::path_to_utf8(path) + ": gravação falhou");
    }
    return path;
  }
  return std::unexpected("nenhum nome livre para " + std::string(name));
}

void speak_text(const std::string& text) {
  // The bridge offers no speak() here, but any script of the app origin can post the
  // message; on Windows the program's name would be looked up beside the client
  // first, where a page can save one.
  if (!SPEECH_AVAILABLE) return;
  if (text.empty() || count_scalars(text) > MAX_SPEECH_CHARS) return;
  // Each worker runs one program at a time, so counting workers bounds the programs.
  // A page that floods "speak" is dropped here rather than filling the process table.
  static std::atomic<int> speaking{0};
  int now = speaking.load();
  do {
    if (now >= MAX_SPEECH_PROGRAMS) return;
  } while (!speaking.compare_exchange_weak(now, now + 1));
  // "--" ends the options, so a text starting with "-" is spoken, never obeyed.
  auto started = spawn_detached([text] {
    if (!run_to_end({"spd-say", "-l", "pt-BR", "-w", "--", text})) run_to_end({"espeak-ng", "-v", "pt-br", "--", text});
    --speaking;
  });
  if (!started) --speaking;  // silence, like a missing program
}

void save_download(const std::string& name, const std::string& mime, const std::string& data,
                   const SaveServices& services) {
  auto bytes = data_url_bytes(data);
  const std::optional<std::filesystem::path> folder = bytes ? save_folder(services.folders(), PLATFORM_SAVE_RULES)
                                                            : std::nullopt;
  if (!folder) {
    services.show_toast(std::string(SAVE_FAILED_TEXT));
    return;
  }
  auto saved = write_new_file(*folder, sanitize_file_name(name), *bytes);
  // Marked before anyone can open it, the PDF below included: Windows then warns
  // about a saved program, and a reader opens the PDF in its protected view. The
  // system's own check (an antivirus) may take the file away.
  if (!saved || services.mark(*saved, APP_ORIGIN) == platform::DownloadMark::Removed) {
    services.show_toast(std::string(SAVE_FAILED_TEXT));
    return;
  }
  services.show_toast("Arquivo salvo em " + platform::path_to_utf8(*saved));
  // The application for PDFs, not the one for whatever the file system takes the
  // file to be.
  if (opens_as_pdf(mime, platform::path_to_utf8(saved->filename()), *bytes))
    services.open_with_default_for_type(*saved, "application/pdf");
}

}  // namespace olvio
