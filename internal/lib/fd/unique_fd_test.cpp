#include "internal/lib/fd/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>

namespace tester::fd {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenDevNull() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFdTest, ClosesWhatItOwnsOnEveryPath) {
  const int raw = OpenDevNull();
  {
    unique_fd owner(raw);
    EXPECT_TRUE(owner.valid());
    EXPECT_EQ(owner.get(), raw);
  }
  EXPECT_FALSE(IsOpen(raw)) << "destruction closes";

  unique_fd a(OpenDevNull());
  const int first = a.get();
  const int second = OpenDevNull();
  a.reset(second);
  EXPECT_FALSE(IsOpen(first)) << "reset closes the old descriptor";
  EXPECT_TRUE(IsOpen(second));
  a.reset(second);
  EXPECT_TRUE(IsOpen(second)) << "resetting to the same descriptor keeps it";
  a.reset();
  EXPECT_FALSE(IsOpen(second));
  EXPECT_FALSE(a.valid());
}

TEST(UniqueFdTest, MovingHandsOverAndReleaseGivesUp) {
  const int raw = OpenDevNull();
  unique_fd a(raw);
  unique_fd b(std::move(a));
  EXPECT_EQ(a.get(), -1);  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(b.get(), raw);

  unique_fd c(OpenDevNull());
  const int overwritten = c.get();
  c = std::move(b);
  EXPECT_FALSE(IsOpen(overwritten)) << "assignment closes what the target owned";
  EXPECT_EQ(c.get(), raw);

  const int released = c.release();
  EXPECT_EQ(released, raw);
  EXPECT_FALSE(c.valid());
  EXPECT_TRUE(IsOpen(raw)) << "release does not close";
  ::close(released);
}

}  // namespace
}  // namespace tester::fd
