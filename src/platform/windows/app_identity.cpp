/*
 * Finds out whether a Start-menu shortcut carries the program's identity and keeps the answer for
 * toasts. choose_app_identity tries the Programs folders, read_small_file loads the link,
 * shortcut_app_user_model_id steps over its variable-length parts to the property store block, and
 * id_in_property_store takes the text out. File bytes are decoded through Reader, so a truncated
 * file ends in nullopt. The answer is one flag that toast_app_id reads; until it is set,
 * PowerShell's identity is returned.
 */
#include "platform/windows/app_identity.hpp"

#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "platform/windows/handle.hpp"
#include "platform/windows/known_folder.hpp"

namespace olvio::platform {
namespace {

constexpr std::uint32_t HEADER_SIZE = 0x4C;
constexpr std::array<std::uint8_t, 16> LINK_CLSID = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                     0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// LinkFlags ([MS-SHLLINK] §2.1.1)
constexpr std::uint32_t HAS_TARGET_ID_LIST = 1u << 0, HAS_LINK_INFO = 1u << 1, IS_UNICODE = 1u << 7;
constexpr std::uint32_t STRING_DATA_FLAGS[] = {1u << 2, 1u << 3, 1u << 4, 1u << 5, 1u << 6};
constexpr std::uint32_t PROPERTY_STORE_SIGNATURE = 0xA0000009;
constexpr std::uint32_t STORAGE_VERSION = 0x53505331;  // "1SPS"
// PKEY_AppUserModel_ID: {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, 5, as its bytes lie in the file.
constexpr std::array<std::uint8_t, 16> APP_USER_MODEL_FORMAT = {0x55, 0x28, 0x4C, 0x9F, 0x79, 0x9F, 0x39, 0x4B,
                                                                0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3};
constexpr std::uint32_t APP_USER_MODEL_ID_PROPERTY = 5;
constexpr std::uint16_t VT_LPWSTR_TYPE = 0x1F;
constexpr std::size_t MAX_LINK_BYTES = 1 << 20;

// Bounds-checked little-endian reads over the file's bytes.
struct Reader {
  std::string_view bytes;
  // Subtracts rather than computing at + count, which could wrap for a huge count; the first test
  // keeps the subtraction from wrapping.
  bool has(std::size_t at, std::size_t count) const { return at <= bytes.size() && count <= bytes.size() - at; }
  std::optional<std::uint32_t> u32(std::size_t at) const {
    if (!has(at, 4)) return std::nullopt;
    std::uint32_t value = 0;
    // Highest byte first: 4C 00 00 00 gives 0x4C. The unsigned cast keeps bytes of 0x80 and above
    // from being sign-extended.
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
  }
  std::optional<std::uint16_t> u16(std::size_t at) const {
    if (!has(at, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8);
  }
  bool equals(std::size_t at, const std::array<std::uint8_t, 16>& expected) const {
    return has(at, 16) && std::memcmp(bytes.data() + at, expected.data(), 16) == 0;
  }
};

// [MS-PROPSTORE] §2.2: serialized property storages, each a format id and its values.
std::optional<std::wstring> id_in_property_store(const Reader& r, std::size_t at, std::size_t end) {
  while (true) {
    const auto storage_size = r.u32(at);
    if (!storage_size || *storage_size == 0) return std::nullopt;  // the terminal storage
    // A storage has at least 24 bytes: size 4, version 4, format id 16. at never passes end, so
    // end - at cannot wrap, and the minimum size makes each round move forward.
    if (*storage_size < 24 || *storage_size > end - at || r.u32(at + 4) != STORAGE_VERSION) return std::nullopt;
    const std::size_t storage_end = at + *storage_size;
    if (r.equals(at + 8, APP_USER_MODEL_FORMAT)) {
      for (std::size_t value = at + 24; value < storage_end;) {
        const auto value_size = r.u32(value);
        if (!value_size || *value_size == 0) break;
        // 9 bytes cover size, id and the reserved byte. The upper bound keeps value from passing
        // storage_end.
        if (*value_size < 9 || *value_size > storage_end - value) return std::nullopt;
        const auto id = r.u32(value + 4);
        const auto type = r.u16(value + 9);
        if (id == APP_USER_MODEL_ID_PROPERTY && type == VT_LPWSTR_TYPE) {
          // Size, id, a reserved byte, type, padding, then the count of characters
          // (the NUL included) and the characters.
          constexpr std::size_t TEXT_AT = 17;
          const auto count = r.u32(value + 13);
          // Dividing the room avoids multiplying a count taken from the file. A 12-character id
          // has count 13 and needs 17 + 26 = 43 bytes: (43 - 17) / 2 = 13 just fits.
          if (*value_size < TEXT_AT || !count || *count == 0 || *count > (*value_size - TEXT_AT) / 2)
            return std::nullopt;
          std::wstring text(*count - 1, L'\0');
          for (std::size_t i = 0; i + 1 < *count; ++i) {
            const auto c = r.u16(value + TEXT_AT + 2 * i);
            if (!c) return std::nullopt;
            text[i] = static_cast<wchar_t>(*c);
          }
          return text;
        }
        value += *value_size;
      }
    }
    at = storage_end;
  }
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  const UniqueFileHandle owned(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!owned) return std::nullopt;
  const HANDLE file = owned.get();
  std::string bytes;
  LARGE_INTEGER size{};
  // An empty file or one above 1 MiB leaves bytes empty and ends in nullopt, like a failed read.
  // The limit also makes the cast to DWORD lossless.
  if (::GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart <= static_cast<LONGLONG>(MAX_LINK_BYTES)) {
    bytes.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    if (!::ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) read = 0;
    bytes.resize(read);
  }
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

// Written on the UI thread, while a toast may be shown from a worker, hence atomic.
std::atomic<bool> g_own_identity{false};

}  // namespace

std::optional<std::wstring> shortcut_app_user_model_id(std::string_view link) {
  const Reader r{link};
  // The flags follow the 4-byte header size and the 16-byte class id: 4 + 16 = 0x14.
  const auto link_flags = r.u32(0x14);
  if (r.u32(0) != HEADER_SIZE || !r.equals(4, LINK_CLSID) || !link_flags) return std::nullopt;
  const std::uint32_t flags = *link_flags;
  std::size_t at = HEADER_SIZE;
  if (flags & HAS_TARGET_ID_LIST) {
    // This size leaves out its own two bytes: a list of 100 moves at from 76 to 178.
    const auto size = r.u16(at);
    if (!size) return std::nullopt;
    at += 2 + *size;
  }
  if (flags & HAS_LINK_INFO) {
    // Unlike the list above, this size includes its own four bytes, so less than 4 is malformed.
    const auto size = r.u32(at);
    if (!size || *size < 4) return std::nullopt;
    at += *size;
  }
  const std::size_t unit = flags & IS_UNICODE ? 2 : 1;
  // Strings lie in the order of their flag bits, absent ones taking no room. Counts are in
  // characters: 5 take 2 + 2 * 5 = 12 bytes in a Unicode link, else 7. If at passes the end, the
  // next read finds nothing.
  for (const std::uint32_t bit : STRING_DATA_FLAGS) {
    if (!(flags & bit)) continue;
    const auto count = r.u16(at);
    if (!count) return std::nullopt;
    at += 2 + unit * *count;
  }
  // ExtraData (§2.5): blocks until a terminal one smaller than 4 bytes.
  while (r.has(at, 4)) {
    const std::uint32_t size = *r.u32(at);
    if (size < 4) return std::nullopt;
    if (size < 8 || !r.has(at, size)) return std::nullopt;
    // The first such block settles the answer, even when it holds no id.
    if (r.u32(at + 4) == PROPERTY_STORE_SIGNATURE) return id_in_property_store(r, at + 8, at + size);
    at += size;
  }
  return std::nullopt;
}

void choose_app_identity() {
  for (const KNOWNFOLDERID* folder : {&FOLDERID_Programs, &FOLDERID_CommonPrograms}) {
    const auto programs = known_folder(*folder);
    if (!programs) continue;
    const auto link = read_small_file(*programs / SHORTCUT_NAME);
    // nullopt compares unequal to the text, so a link without an id moves the search on just as a
    // foreign id does.
    if (!link || shortcut_app_user_model_id(*link) != std::wstring(APP_USER_MODEL_ID)) continue;
    // The taskbar then groups the window under the shortcut, as the toasts are.
    if (SUCCEEDED(::SetCurrentProcessExplicitAppUserModelID(APP_USER_MODEL_ID))) g_own_identity = true;
    // A matching shortcut ends the search even if Windows refuses the identity; the flag then
    // stays false and toasts stay under PowerShell's.
    return;
  }
}

const wchar_t* toast_app_id() { return g_own_identity ? APP_USER_MODEL_ID : POWERSHELL_APP_ID; }

}  // namespace olvio::platform
