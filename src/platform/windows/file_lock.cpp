#include "platform/file_lock.hpp"

#include <windows.h>

#include <utility>

#include "platform/windows/handle.hpp"
#include "platform/windows/wide.hpp"

namespace olvio::platform {

// LockFileEx locks belong to the handle: a second lock_file in the same process, on
// its own handle, waits like another process would.
struct LockedFile {
  UniqueFileHandle handle;  // closing it releases the lock
};

void ReleaseLock::operator()(LockedFile* file) const { delete file; }

std::expected<FileLock, std::string> lock_file(const std::filesystem::path& path, LockFileMissing missing) {
  const DWORD disposition = missing == LockFileMissing::Create ? OPEN_ALWAYS : OPEN_EXISTING;
  // FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link at path is opened itself, not followed.
  UniqueFileHandle handle(
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return std::unexpected(error_text(::GetLastError()));
  FileLock lock(new LockedFile{std::move(handle)});
  OVERLAPPED whole{};
  // Without LOCKFILE_FAIL_IMMEDIATELY the call waits until the range is free.
  if (!::LockFileEx(lock->handle.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
    return std::unexpected(error_text(::GetLastError()));
  return lock;
}

}  // namespace olvio::platform
