#include "platform/file_lock.hpp"

#include <windows.h>

#include "platform/windows/wide.hpp"

namespace olvio::platform {

// LockFileEx locks belong to the handle: a second lock_file in the same process, on
// its own handle, waits like another process would.
struct LockedFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

void ReleaseLock::operator()(LockedFile* file) const {
  ::CloseHandle(file->handle);  // releases the lock
  delete file;
}

std::expected<FileLock, std::string> lock_file(const std::filesystem::path& path, LockFileMissing missing) {
  const DWORD disposition = missing == LockFileMissing::Create ? OPEN_ALWAYS : OPEN_EXISTING;
  // FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link at path is opened itself, not followed.
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(error_text(::GetLastError()));
  FileLock lock(new LockedFile{handle});
  OVERLAPPED whole{};
  // Without LOCKFILE_FAIL_IMMEDIATELY the call waits until the range is free.
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
    return std::unexpected(error_text(::GetLastError()));
  return lock;
}

}  // namespace olvio::platform
