// Counts the times a file is renamed into place in one folder, for tests that
// check how many saves a race ends with.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace olvio::test {

// Windows tells of changes later, through a pending directory read: take() waits for
// the first rename (5 s at most), then until none has come for 300 ms.
class SaveWatch {
 public:
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS, and FILE_FLAG_OVERLAPPED
  // lets the read stay pending while the test goes on. The first read is armed here, so a rename
  // made before take() is already recorded.
  explicit SaveWatch(const std::filesystem::path& folder)
      : folder_(::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr)),
        event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    ok_ = folder_ != INVALID_HANDLE_VALUE && event_ != nullptr && arm();
  }
  ~SaveWatch() {
    // CancelIoEx only asks for the cancel. The waiting GetOverlappedResult holds the destructor
    // until the system has finished with buffer_ and overlapped_, which go away with this object.
    if (folder_ != INVALID_HANDLE_VALUE) {
      ::CancelIoEx(folder_, &overlapped_);
      DWORD ignored = 0;
      ::GetOverlappedResult(folder_, &overlapped_, &ignored, TRUE);
      ::CloseHandle(folder_);
    }
    if (event_ != nullptr) ::CloseHandle(event_);
  }
  SaveWatch(const SaveWatch&) = delete;
  SaveWatch& operator=(const SaveWatch&) = delete;

  bool ok() const { return ok_; }

  int take(std::string_view name) const {
    const std::wstring wanted(name.begin(), name.end());  // ASCII names
    int count = 0;
    for (int reads = 0; ok_ && reads < 1000; ++reads) {
      // The limit is for one read: a change to another file leaves count at 0, so the next wait is
      // again the long one.
      if (::WaitForSingleObject(event_, count == 0 ? 5000 : 300) != WAIT_OBJECT_0) break;
      DWORD length = 0;
      if (!::GetOverlappedResult(folder_, &overlapped_, &length, FALSE)) length = 0;
      // Records vary in length: NextEntryOffset counts from the current record, and 0 marks the
      // last.
      for (DWORD at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= length;) {
        const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_ + at);
        // FileNameLength is in bytes and the name has no terminator: 24 bytes make the 12
        // characters of "cliente.json".
        const std::wstring_view changed(info->FileName, info->FileNameLength / sizeof(wchar_t));
        if (info->Action == FILE_ACTION_RENAMED_NEW_NAME && changed == wanted) ++count;
        if (info->NextEntryOffset == 0) break;
        at += info->NextEntryOffset;
      }
      // A read completes once, so the next is armed, and only after the records are parsed,
      // because it reuses buffer_.
      if (!arm()) break;
    }
    return count;
  }

 private:
  bool arm() const {
    ::ResetEvent(event_);
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_;
    return ::ReadDirectoryChangesW(folder_, buffer_, sizeof buffer_, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME, nullptr,
                                   &overlapped_, nullptr) != 0;
  }

  HANDLE folder_;
  HANDLE event_;
  bool ok_ = false;
  mutable OVERLAPPED overlapped_{};
  alignas(DWORD) mutable char buffer_[16384];
};

}  // namespace olvio::test

#else

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace olvio::test {

// inotify queues renames in the kernel from construction on, so take() waits for nothing: it
// drains what is there.
class SaveWatch {
 public:
  explicit SaveWatch(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SaveWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  SaveWatch(const SaveWatch&) = delete;
  SaveWatch& operator=(const SaveWatch&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Renames into `name` since the last call.
  int take(std::string_view name) const {
    int count = 0;
    alignas(inotify_event) char buffer[4096];
    // The descriptor is non-blocking: read() returns -1 once the queue is empty, which ends the
    // loop.
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // The name is padded with null bytes that len includes, so the comparison stops at the
        // first null.
        if (event->len > 0 && std::string_view(event->name) == name) ++count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  }

 private:
  int fd_;
};

}  // namespace olvio::test

#endif  // _WIN32
