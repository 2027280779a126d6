#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace olvio::platform {

// flock, not fcntl locks: those belong to the process, so a second lock taken by
// another thread of the same client would not wait, and closing any descriptor of
// the file would drop them.
struct LockedFile {
  int fd = -1;
};

void ReleaseLock::operator()(LockedFile* file) const {
  ::close(file->fd);  // releases the flock
  delete file;
}

std::expected<FileLock, std::string> lock_file(const std::filesystem::path& path, LockFileMissing missing) {
  const int create = missing == LockFileMissing::Create ? O_CREAT : 0;
  const int fd = ::open(path.c_str(), O_RDWR | create | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  FileLock lock(new LockedFile{fd});
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
  return lock;
}

}  // namespace olvio::platform
