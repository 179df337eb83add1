#include "tests/support/free_port.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace tester::testsupport {
namespace {

std::vector<int> Ports(int n) {
  std::vector<int> ports;
  for (int i = 0; i < n; ++i) {
    auto [port, err] = FreePort();
    if (err) {
      ADD_FAILURE() << err.Text();
      break;
    }
    ports.push_back(port);
  }
  return ports;
}

// Two thousand ports each out of about twelve thousand: picked at random without claims,
// the two processes would share hundreds of them.
TEST(FreePortTest, NeverHandsOutAPortTwiceWhileItsClaimantLives) {
  constexpr int kEach = 2000;
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(toChild[1]);
    const std::vector<int> ports = Ports(kEach);
    for (const int p : ports) (void)!::write(toParent[1], &p, sizeof p);
    ::close(toParent[1]);
    char done = 0;
    (void)!::read(toChild[0], &done, 1);  // holds its claims until the parent has picked
    ::_exit(0);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  std::set<int> theirs;
  for (int p = 0; ::read(toParent[0], &p, sizeof p) == sizeof p;) theirs.insert(p);
  EXPECT_EQ(theirs.size(), static_cast<size_t>(kEach));

  const std::vector<int> mine = Ports(kEach);
  const std::set<int> distinct(mine.begin(), mine.end());
  EXPECT_EQ(distinct.size(), mine.size()) << "a port was handed out twice in one process";
  int shared = 0;
  for (const int p : mine) shared += theirs.contains(p) ? 1 : 0;
  EXPECT_EQ(shared, 0) << "ports of a live process handed to another";

  ::close(toChild[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tester::testsupport
