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
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos;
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
