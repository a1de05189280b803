// The owned handle: it closes what it holds exactly once, wherever it moved.
#include "platform/handle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace kalo::platform {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openDescriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Handle, ClosesWhatItHoldsWhenItGoes) {
  const int fd = openDescriptor();
  ASSERT_GE(fd, 0);
  {
    Handle handle(fd);
    EXPECT_TRUE(handle.valid());
    EXPECT_EQ(handle.native(), fd);
  }
  EXPECT_FALSE(isOpen(fd));
  EXPECT_FALSE(Handle().valid());
}

TEST(Handle, AMovedHandleClosesOnlyInItsNewOwner) {
  const int fd = openDescriptor();
  Handle first(fd);
  Handle second(std::move(first));
  EXPECT_FALSE(first.valid());
  first.reset();  // nothing to close
  EXPECT_TRUE(isOpen(fd));

  // Assigning over a handle closes the one it held before.
  const int other = openDescriptor();
  Handle third(other);
  third = std::move(second);
  EXPECT_FALSE(isOpen(other));
  EXPECT_TRUE(isOpen(fd));
  EXPECT_EQ(third.native(), fd);
  third.reset();
  EXPECT_FALSE(third.valid());
  EXPECT_FALSE(isOpen(fd));
}

TEST(Handle, ReleaseGivesUpOwnershipWithoutClosing) {
  const int fd = openDescriptor();
  int released = -1;
  {
    Handle handle(fd);
    released = handle.release();
    EXPECT_FALSE(handle.valid());
  }
  EXPECT_EQ(released, fd);
  EXPECT_TRUE(isOpen(fd));
  ::close(fd);
}

}  // namespace
}  // namespace kalo::platform
