// Owned file descriptors (files, pipes and sockets) inside the Linux platform code: a
// UniqueFd closes its descriptor when it goes. Where the result of closing matters,
// as for a file just written, release() it and close it yourself.
#pragma once

#include "base/unique_handle.hpp"

namespace olvio {
namespace platform {

// Closes fd, ignoring the result: nothing useful can be done about a failed close
// of a descriptor that is being dropped.
void close_file_descriptor(int fd) noexcept;

struct FileDescriptorTraits {
  using Value = int;
  static constexpr int INVALID = -1;
  static void close(int fd) noexcept { close_file_descriptor(fd); }
};

}  // namespace platform

using UniqueFd = UniqueHandle<platform::FileDescriptorTraits>;

}  // namespace olvio
