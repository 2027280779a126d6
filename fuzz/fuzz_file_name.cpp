// The file name a page asks to save under. Names arrive as valid UTF-8 (the JSON
// parser sees to it); other bytes must still be handled safely.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "janela/desktop.hpp"

namespace {

// The scalar values of valid UTF-8, none for anything else.
std::optional<std::vector<char32_t>> scalars_of(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    const std::size_t extra = b0 < 0x80                ? 0
                              : b0 >= 0xC2 && b0 < 0xE0 ? 1
                              : b0 >= 0xE0 && b0 < 0xF0 ? 2
                              : b0 >= 0xF0 && b0 < 0xF5 ? 3
                                                        : 9;  // not a lead byte
    if (extra == 9 || text.size() - i <= extra) return std::nullopt;
    char32_t c = extra == 0 ? b0 : b0 & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      c = c << 6 | (b & 0x3F);
    }
    constexpr char32_t SHORTEST[] = {0, 0x80, 0x800, 0x10000};
    if (c < SHORTEST[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += extra + 1;
  }
  return out;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_forbidden(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Windows' device names, as it reads a file name's stem: up to the first dot, any
// letter case, trailing spaces ignored.
bool is_device_stem(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (stem == device) return true;
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  const std::string_view number = std::string_view(stem).substr(3);
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\u00B9" || number == "\u00B2" ||
         number == "\u00B3";
}

// What Windows' rules add: the file is created under the very name given.
void check_windows_name(std::string_view name) {
  using olvio::SaveRules;
  const std::string safe = olvio::sanitize_file_name(name, SaveRules::Windows);
  FUZZ_CHECK(!safe.empty() && safe.front() != '.' && safe.size() <= 255);
  FUZZ_CHECK(safe.back() != '.' && safe.back() != ' ' && !is_device_stem(safe));
  FUZZ_CHECK(olvio::sanitize_file_name(safe, SaveRules::Windows) == safe);
  for (const int n : {2, 10000}) {
    const std::string numbered = olvio::numbered_name(safe, n, SaveRules::Windows);
    FUZZ_CHECK(numbered.size() <= 255 && numbered.back() != '.' && numbered.back() != ' ' && !is_device_stem(numbered));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name = olvio::fuzz::as_text(data, size);
  const std::string safe = olvio::sanitize_file_name(name);
  FUZZ_CHECK(!safe.empty() && safe != "." && safe != "..");
  // Never a hidden file, never longer than a file name may be.
  FUZZ_CHECK(safe.front() != '.' && safe.size() <= 255);
  const std::string tenth = olvio::numbered_name(safe, 10);
  FUZZ_CHECK(tenth.front() != '.' && tenth.size() <= 255);
  check_windows_name(name);
  if (!scalars_of(name)) return 0;

  const auto out = scalars_of(safe);
  FUZZ_CHECK(out.has_value());
  FUZZ_CHECK(!is_space(out->front()) && !is_space(out->back()));
  for (const char32_t c : *out) FUZZ_CHECK(!is_forbidden(c));
  FUZZ_CHECK(olvio::sanitize_file_name(safe) == safe);
  // Shortening cuts between characters.
  FUZZ_CHECK(scalars_of(tenth).has_value());
  // A numbered copy of a safe name is still one file in the folder.
  const auto numbered = olvio::sanitize_file_name(olvio::numbered_name(safe, 2));
  FUZZ_CHECK(numbered.find('/') == std::string::npos);
  return 0;
}
