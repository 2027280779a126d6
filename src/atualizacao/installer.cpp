#include "atualizacao/installer.hpp"

#include <cstdint>
#include <utility>
#include <variant>

#include "base/text.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace olvio {
namespace {

struct Range {
  char32_t first, last;
};

// Characters with no visible form: controls, separators other than the space,
// format characters, private use and noncharacters. Unassigned code points are shown
// as they are; telling them apart would need the whole Unicode table.
constexpr Range NON_PRINTABLE[] = {
    {0x00, 0x1F},       {0x7F, 0x9F},       {0xA0, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},
    {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0x3FFFF},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xEFFFE, 0xEFFFF}, {0xF0000, 0x10FFFF},
};

bool is_printable(char32_t c) {
  for (const Range& range : NON_PRINTABLE)
    if (c >= range.first && c <= range.last) return false;
  return true;
}

// Deletes whatever file or link is at path, creates it anew (exclusively, so a
// symbolic link planted there is never followed), writes all of bytes and makes them
// durable, with the permission bits of mode_from (0755 when they cannot be read).
// The error is the system's text.
std::expected<void, std::string> write_executable_file(const std::filesystem::path& path, std::string_view bytes,
                                                       const std::filesystem::path& mode_from) {
  using std::filesystem::perms;
  std::error_code unreadable;
  const std::filesystem::file_status source = std::filesystem::status(mode_from, unreadable);
  const perms mode = unreadable ? static_cast<perms>(0755) : source.permissions() & perms::all;
  // Truncating in place would write through a symbolic link planted there.
  if (auto removed = platform::remove_file(path); !removed) return removed;
  auto created = platform::create_file(path, platform::IfExists::Fail, static_cast<perms>(0700));
  if (!created) return std::unexpected(created.error().text);
  platform::File file = std::move(*created);
  if (auto written = platform::write_all(*file, bytes); !written) return written;
  // The mode given at creation is cut by the umask; this is not.
  if (auto mode_set = platform::set_permissions(*file, mode); !mode_set) return mode_set;
  // The file becomes the executable after two renames; it must be on disk first.
  if (auto flushed = platform::flush_file(*file); !flushed) return flushed;
  return platform::close_file(std::move(file));
}

std::expected<void, std::string> self_test(const std::filesystem::path& build, std::string_view version,
                                           std::chrono::milliseconds limit) {
  auto run = platform::run_for_output(build, "--versao", limit, MAX_SELF_TEST_OUTPUT);
  if (!run) return std::unexpected(run.error());
  std::string out = trim_white_space(run->out);
  if (run->exit_status == 0 && !run->out_cut && out == version) return {};
  if (run->out_cut) out += "\u2026";  // what was kept may look like a match; it is not one
  return std::unexpected("respondeu " + quoted_text(out) + ", esperado " + quoted_text(version));
}

std::string signer_text(const platform::Signer& signer) {
  return quoted_text(signer.common_name) + " (emitido por " + quoted_text(signer.issuer_common_name) + ")";
}

std::expected<void, std::string> signed_like_running(const std::filesystem::path& exe,
                                                     const std::filesystem::path& build) {
  const auto running = platform::check_signature(exe);
  if (!running) return std::unexpected("assinatura do novo executável não verificada: " + running.error());
  // The running build unsigned: nothing to compare with, and the new file is not read.
  if (std::holds_alternative<platform::Unsigned>(*running)) return {};
  const auto candidate = platform::check_signature(build);
  if (!candidate) return std::unexpected("assinatura do novo executável: " + candidate.error());
  return check_new_build_signature(*running, *candidate);
}

}  // namespace

std::expected<void, std::string> check_new_build_signature(const platform::SignatureCheck& running,
                                                           const platform::SignatureCheck& candidate) {
  if (std::holds_alternative<platform::Unsigned>(running)) return {};
  const platform::Signer* own = nullptr;
  if (const auto* valid = std::get_if<platform::Valid>(&running)) own = &valid->signer;
  if (const auto* invalid = std::get_if<platform::Invalid>(&running); invalid && invalid->signer)
    own = &*invalid->signer;
  if (own == nullptr)
    return std::unexpected("assinatura do novo executável não verificada: a do programa em execução é ilegível (" +
                           std::get<platform::Invalid>(running).reason + ")");
  if (std::holds_alternative<platform::Unsigned>(candidate))
    return std::unexpected("assinatura do novo executável ausente (esperada de " + signer_text(*own) + ")");
  if (const auto* invalid = std::get_if<platform::Invalid>(&candidate))
    return std::unexpected("assinatura do novo executável inválida: " + invalid->reason);
  const platform::Signer& theirs = std::get<platform::Valid>(candidate).signer;
  if (!platform::same_signer(*own, theirs)) {
    const bool same_names = own->subject == theirs.subject && own->issuer == theirs.issuer;
    return std::unexpected("assinatura do novo executável de outro signatário: " + signer_text(theirs) +
                           (same_names ? " sob outra raiz" : ", esperado " + signer_text(*own)));
  }
  return {};
}

std::filesystem::path new_build_path(const std::filesystem::path& exe) {
  return exe.parent_path() / platform::path_from_utf8(NEW_EXE_NAME);
}

std::filesystem::path previous_build_path(const std::filesystem::path& exe) {
  std::filesystem::path old = exe;
  old += platform::path_from_utf8(".old");
  return old;
}

std::filesystem::path install_lock_path(const std::filesystem::path& exe) {
  std::filesystem::path lock = exe;
  lock += platform::path_from_utf8(".lock");
  return lock;
}

void remove_leftovers(const std::filesystem::path& exe) {
  // Without the lock this could delete another client's tested build between its
  // self-test and its rename. Only an installation makes the lock file: the clean-up
  // runs every cycle, also where nothing is ever installed (a packaged /usr/bin run
  // by root), and must leave nothing there. Without the file the deletions are tried
  // all the same, for the leftovers of a build that installed without a lock. NB: a
  // first installation starting at that very moment may then lose its new build; it
  // fails, the executable untouched, and is tried again next cycle.
  const auto turn = platform::lock_file(install_lock_path(exe), platform::LockFileMissing::Fail);
  std::error_code ignored;
  std::filesystem::remove(new_build_path(exe), ignored);
  std::filesystem::remove(previous_build_path(exe), ignored);
}

std::expected<void, std::string> install_update(std::string_view bytes, std::string_view version,
                                                const std::filesystem::path& exe,
                                                std::chrono::milliseconds self_test_limit) {
  const std::filesystem::path build = new_build_path(exe);
  const std::filesystem::path old = previous_build_path(exe);
  std::error_code ignored;

  // Another client of the same executable would otherwise write the new-build file
  // under this one's self-test, or rename it away. A folder where the lock file cannot
  // be made (a packaged /usr/bin) cannot take the new build either: the failure is
  // told as the write's.
  const auto turn = platform::lock_file(install_lock_path(exe));
  if (!turn) return std::unexpected("gravar " + platform::path_to_utf8(build) + ": " + turn.error());

  if (auto written = write_executable_file(build, bytes, exe); !written)
    return std::unexpected("gravar " + platform::path_to_utf8(build) + ": " + written.error());

  if (auto checked = signed_like_running(exe, build); !checked) {
    std::filesystem::remove(build, ignored);
    return checked;
  }

  if (auto tested = self_test(build, version, self_test_limit); !tested) {
    std::filesystem::remove(build, ignored);
    return std::unexpected("teste do programa novo: " + tested.error());
  }

  std::filesystem::remove(old, ignored);
  // The previous build gets its ".old" name as a hard link rather than by a rename, so
  // the executable's path holds a program at every moment: the rename below replaces
  // it in one step, and a process killed in between leaves the old build in place.
  // Where no link can be made, or the running executable cannot be replaced (Windows:
  // the link would be made and the rename below refused), the rename, with its gap.
  const bool linked = RUNNING_EXE_REPLACEABLE && platform::make_hard_link(exe, old).has_value();
  if (!linked) {
    if (auto renamed = platform::rename_file(exe, old); !renamed)
      return std::unexpected("renomear " + platform::path_to_utf8(exe) + ": " + renamed.error());
  }
  if (auto installed = platform::rename_file(build, exe); !installed) {
    if (linked)
      std::filesystem::remove(old, ignored);  // the executable never moved
    else
      (void)platform::rename_file(old, exe);
    return std::unexpected("instalar " + platform::path_to_utf8(exe) + ": " + installed.error());
  }
  return {};
}

std::string quoted_text(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  std::string out = "\"";
  for (std::size_t at = 0; at < valid.size();) {
    const std::size_t start = at;
    const char32_t c = decode_scalar(valid, at);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_printable(c)) out.append(valid, start, at - start);
        else out += "\\u{" + lower_hex_number(c) + "}";
    }
  }
  return out + "\"";
}

std::string trim_white_space(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  std::size_t begin = 0, end = valid.size();
  for (std::size_t next = begin; begin < end && is_white_space(decode_scalar(valid, next));) begin = next;
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_utf8_continuation(valid[start])) --start;
    std::size_t next = start;
    if (!is_white_space(decode_scalar(valid, next))) break;
    end = start;
  }
  return valid.substr(begin, end - begin);
}

}  // namespace olvio
