// Owned Win32 handles inside the Windows platform code, over base/unique_handle.hpp:
// each closes its handle when it goes. Win32 says "no handle" in two ways, so there
// are two owners of a HANDLE: UniqueFileHandle for what CreateFileW returns
// (INVALID_HANDLE_VALUE when it fails), UniqueWinHandle for the calls that return
// null instead (pipes, processes, threads, jobs). Where the result of closing
// matters, as for a file just written, release() the handle and close it yourself.
#pragma once

#include <windows.h>

#include "base/unique_handle.hpp"

namespace olvio::platform {

struct WinHandleTraits {
  using Value = HANDLE;
  static constexpr Value INVALID = nullptr;
  static void close(Value handle) noexcept { ::CloseHandle(handle); }
};

struct FileHandleTraits {
  using Value = HANDLE;
  static inline const Value INVALID = INVALID_HANDLE_VALUE;  // a cast, so not constexpr
  static void close(Value handle) noexcept { ::CloseHandle(handle); }
};

// A FindFirstFileW search, ended by FindClose.
struct FindHandleTraits {
  using Value = HANDLE;
  static inline const Value INVALID = INVALID_HANDLE_VALUE;
  static void close(Value handle) noexcept { ::FindClose(handle); }
};

// An MSIHANDLE (msi.h's unsigned long), closed by MsiCloseHandle. Only the MSI's
// custom action uses it, and defines close, so that this header needs no msi.h.
struct MsiHandleTraits {
  using Value = unsigned long;
  static constexpr Value INVALID = 0;
  static void close(Value handle) noexcept;
};

using UniqueWinHandle = UniqueHandle<WinHandleTraits>;
using UniqueFileHandle = UniqueHandle<FileHandleTraits>;
using UniqueFindHandle = UniqueHandle<FindHandleTraits>;
using UniqueMsiHandle = UniqueHandle<MsiHandleTraits>;

}  // namespace olvio::platform
