/*
 * Wraps the POSIX file calls behind one owning handle: create_file opens a descriptor into an
 * OpenFile, and the write, permission and flush calls borrow it until close_file takes it over. A
 * handle dropped before that still closes its descriptor, but the result is lost. The functions
 * that take only paths need no handle. A failure comes back as strerror's text.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/file_descriptor.hpp"

namespace olvio::platform {

struct OpenFile {
  UniqueFd fd;
};

namespace {

// Reads errno, so it must be called straight after the failing call, before anything else can
// overwrite it.
std::unexpected<std::string> errno_failure() { return std::unexpected(std::string(std::strerror(errno))); }

mode_t mode_of(std::filesystem::perms permissions) {
  return static_cast<mode_t>(permissions & std::filesystem::perms::mask);
}

}  // namespace

void CloseFile::operator()(OpenFile* file) const { delete file; }

std::expected<File, CreateError> create_file(const std::filesystem::path& path, IfExists if_exists,
                                             std::filesystem::perms permissions) {
  // O_CREAT with O_EXCL refuses a symbolic link too; O_NOFOLLOW says so.
  const int flags = if_exists == IfExists::Fail ? O_CREAT | O_EXCL | O_NOFOLLOW : O_CREAT | O_TRUNC;
  // The mode applies only when the open creates the file: an existing file that is truncated keeps
  // its permissions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, mode_of(permissions));
  if (fd < 0) {
    // Saved first, since building the text may change errno before the EEXIST test.
    const int error = errno;
    return std::unexpected(CreateError{std::strerror(error), error == EEXIST});
  }
  return File(new OpenFile{UniqueFd(fd)});
}

std::expected<void, std::string> write_all(OpenFile& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_failure();
    // Zero bytes for a non-empty request would otherwise repeat this loop for ever.
    if (n == 0) return std::unexpected(std::string("write wrote nothing"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> set_permissions(OpenFile& file, std::filesystem::perms permissions) {
  if (::fchmod(file.fd.get(), mode_of(permissions)) != 0) return errno_failure();
  return {};
}

std::expected<void, std::string> flush_file_data(OpenFile& file) {
  if (::fdatasync(file.fd.get()) != 0) return errno_failure();
  return {};
}

std::expected<void, std::string> flush_file(OpenFile& file) {
  if (::fsync(file.fd.get()) != 0) return errno_failure();
  return {};
}

// release() empties the UniqueFd before the close, so that dropping file at the end does not close
// the same number a second time.
std::expected<void, std::string> close_file(File file) {
  // NB: not retried on EINTR: on Linux the descriptor is gone even then.
  if (::close(file->fd.release()) != 0) return errno_failure();
  return {};
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_failure();
  return {};
}

std::expected<void, std::string> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_failure();
  return {};
}

std::expected<void, std::string> make_hard_link(const std::filesystem::path& existing,
                                                const std::filesystem::path& link) {
  // Unlike rename, link replaces nothing: it fails with EEXIST when the new name is taken.
  if (::link(existing.c_str(), link.c_str()) != 0) return errno_failure();
  return {};
}

// Linux keeps no mark of a file's origin that its programs heed before running one.
DownloadMark mark_downloaded(const std::filesystem::path&, std::string_view) { return DownloadMark::Unmarked; }

}  // namespace olvio::platform
