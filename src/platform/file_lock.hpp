// An exclusive lock that other processes of the same user respect: two clients
// saving cliente.json, or installing an update beside the same executable, take
// turns. Call lock_file(path); the lock holds until the FileLock is dropped.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace olvio::platform {

struct LockedFile;  // per platform
struct ReleaseLock {
  void operator()(LockedFile* file) const;
};
using FileLock = std::unique_ptr<LockedFile, ReleaseLock>;

enum class LockFileMissing { Create, Fail };

// Opens the lock file at path (a symbolic link there is not followed; a missing file
// is created, or fails with the system's text for ENOENT) and waits until no other
// holder is left. The file stays behind when released: deleting a lock file would
// let a waiter lock a file no longer there. The error is the system's text.
std::expected<FileLock, std::string> lock_file(const std::filesystem::path& path,
                                               LockFileMissing missing = LockFileMissing::Create);

}  // namespace olvio::platform
