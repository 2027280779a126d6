#include "janela/desktop.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "janela/ipc.hpp"
#include "main/file_io.hpp"
#include "main/threads.hpp"
#include "platform/desktop.hpp"
#include "tls/base64.hpp"

extern char** environ;

namespace olvio {
namespace {

constexpr int MAX_NAME_NUMBER = 10000;

// Decodes one scalar value of valid UTF-8 (page text comes through the JSON parser).
char32_t next_scalar(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  int extra = b0 < 0x80 ? 0 : b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b0 : extra == 1 ? (b0 & 0x1F) : extra == 2 ? (b0 & 0x0F) : (b0 & 0x07);
  ++i;
  for (; extra > 0 && i < text.size(); --extra, ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_replaced(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Runs a program found on PATH to its end; true when it exited with 0.
bool run_to_end(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::expected<std::string, std::string> data_url_bytes(std::string_view data) {
  const std::size_t comma = data.find(',');
  return decode_base64_strict(comma == std::string_view::npos ? data : data.substr(comma + 1));
}

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  std::vector<std::pair<std::size_t, bool>> marks;  // byte offset of each scalar, and whether it is space
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t start = i;
    const char32_t c = next_scalar(name, i);
    marks.emplace_back(out.size(), false);
    if (is_replaced(c)) {
      out.push_back('_');
    } else {
      out.append(name.substr(start, i - start));
      marks.back().second = is_unicode_space(c);
    }
  }
  std::size_t first = 0, last = marks.size();
  while (first < last && marks[first].second) ++first;
  while (last > first && marks[last - 1].second) --last;
  const std::size_t begin = first < marks.size() ? marks[first].first : out.size();
  const std::size_t end = last < marks.size() ? marks[last].first : out.size();
  std::string trimmed = out.substr(begin, end - begin);
  // "." and ".." would name a folder, not a file.
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return "download";
  return trimmed;
}

std::string numbered_name(std::string_view name, int n) {
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

std::expected<std::filesystem::path, std::string> write_new_file(const std::filesystem::path& folder,
                                                                 std::string_view name, std::string_view bytes) {
  for (int n = 1; n <= MAX_NAME_NUMBER; ++n) {
    const std::filesystem::path path = folder / (n == 1 ? std::string(name) : numbered_name(name, n));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
    const bool written = write_all(fd, bytes);
    if (::close(fd) != 0 || !written) {
      ::unlink(path.c_str());
      return std::unexpected(path.string() + ": gravação falhou");
    }
    return path;
  }
  return std::unexpected("nenhum nome livre para " + std::string(name));
}

void speak_text(const std::string& text) {
  if (text.empty() || scalar_count(text) > MAX_SPEECH_CHARS) return;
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

void save_download(const std::string& name, const std::string& mime, const std::string& data) {
  auto bytes = data_url_bytes(data);
  if (!bytes) {
    platform::show_toast(std::string(SAVE_FAILED_TEXT));
    return;
  }
  std::filesystem::path folder;
  if (auto downloads = platform::downloads_folder()) folder = *downloads;
  else if (auto home = platform::home_folder()) folder = *home;
  else folder = std::filesystem::current_path();

  auto saved = write_new_file(folder, sanitize_file_name(name), *bytes);
  if (!saved) {
    platform::show_toast(std::string(SAVE_FAILED_TEXT));
    return;
  }
  platform::show_toast("Arquivo salvo em " + saved->string());
  if (mime == "application/pdf") platform::open_with_default_handler(platform::file_uri(*saved));
}

}  // namespace olvio
