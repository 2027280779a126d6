/*
 * Checks that UniqueHandle closes what it owns exactly once, first with numbers whose closing is
 * only written to a shared list, then with the real descriptors of a pipe.
 */
#include "base/unique_handle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "platform/linux/file_descriptor.hpp"

namespace olvio {
namespace {

// Filled by CountingTraits::close in closing order; a test clears it first.
std::vector<int> closed;

struct CountingTraits {
  using Value = int;
  static constexpr int INVALID = -1;
  static void close(int value) noexcept { closed.push_back(value); }
};
using Counted = UniqueHandle<CountingTraits>;

TEST(UniqueHandle, ClosesEachHandleOnceWhateverItsRoute) {
  closed.clear();
  {
    Counted a(3), b(4), empty;
    EXPECT_TRUE(a);
    EXPECT_FALSE(empty);
    Counted moved(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(moved.get(), 3);
    b = std::move(moved);  // 4 goes, 3 lives on in b
    EXPECT_EQ(closed, std::vector<int>{4});
    auto& self = b;
    // A self-move must neither close 3 nor lose it.
    b = std::move(self);
    EXPECT_EQ(b.get(), 3);
    b.reset(5);
    EXPECT_EQ(closed, (std::vector<int>{4, 3}));
    Counted given(6);
    EXPECT_EQ(given.release(), 6);  // the caller closes it now
  }
  // Only b still owned a handle at the end of the block.
  EXPECT_EQ(closed, (std::vector<int>{4, 3, 5}));
}

TEST(UniqueFd, ClosesTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  { const UniqueFd read_end(fds[0]), write_end(fds[1]); }
  for (int fd : fds) EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << fd;
}

}  // namespace
}  // namespace olvio
