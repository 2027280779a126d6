#include "platform/files.hpp"

#include <windows.h>

#include "platform/windows/wide.hpp"

namespace olvio::platform {

struct OpenFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~OpenFile() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

namespace {

std::unexpected<std::string> last_error() { return std::unexpected(error_text(::GetLastError())); }

}  // namespace

void CloseFile::operator()(OpenFile* file) const { delete file; }

std::expected<File, CreateError> create_file(const std::filesystem::path& path, IfExists if_exists,
                                             std::filesystem::perms) {
  // CREATE_NEW fails for anything already there, a symbolic link included, without
  // following it. No security attributes: the handle is never inherited.
  const DWORD disposition = if_exists == IfExists::Fail ? CREATE_NEW : CREATE_ALWAYS;
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // A folder at path refuses with access denied rather than "exists".
    const bool exists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
                        (if_exists == IfExists::Fail && error == ERROR_ACCESS_DENIED &&
                         ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES);
    return std::unexpected(CreateError{error_text(error), exists});
  }
  return File(new OpenFile{handle});
}

std::expected<void, std::string> write_all(OpenFile& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 1u << 24 ? 1u << 24 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(file.handle, bytes.data(), chunk, &written, nullptr)) return last_error();
    if (written == 0) return std::unexpected(std::string("WriteFile wrote nothing"));
    bytes.remove_prefix(written);
  }
  return {};
}

// Windows files have no permission bits; their folder's access list applies.
std::expected<void, std::string> set_permissions(OpenFile&, std::filesystem::perms) { return {}; }

std::expected<void, std::string> flush_file_data(OpenFile& file) {
  if (!::FlushFileBuffers(file.handle)) return last_error();
  return {};
}

std::expected<void, std::string> flush_file(OpenFile& file) { return flush_file_data(file); }

std::expected<void, std::string> close_file(File file) {
  const HANDLE handle = file->handle;
  file->handle = INVALID_HANDLE_VALUE;
  if (!::CloseHandle(handle)) return last_error();
  return {};
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  // DeleteFileW removes a symbolic link itself, not its target.
  if (!::DeleteFileW(path.c_str())) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return std::unexpected(error_text(error));
  }
  return {};
}

std::expected<void, std::string> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Write-through: the call returns once the new name is on the disk.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_error();
  return {};
}

std::expected<void, std::string> make_hard_link(const std::filesystem::path& existing,
                                                const std::filesystem::path& link) {
  if (!::CreateHardLinkW(link.c_str(), existing.c_str(), nullptr)) return last_error();
  return {};
}

}  // namespace olvio::platform
