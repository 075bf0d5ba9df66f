// The host's addresses follow the kernel's announcements, checked in a network namespace of
// the test's own that holds nothing but loopback (root only; nothing is sent in it).
#include "net/address_watch.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "ring/ipv4.h"

namespace pulsefold {
namespace {

// Runs `checks` in a child in a new, empty network namespace; its exit code: 0 all held,
// 77 no namespace could be made, else the number of the first check that failed.
template <class Checks>
int InOwnNamespace(Checks checks) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    ::_exit(checks());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

bool Ip(const char* args) {
  return std::system((std::string("ip ") + args + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(AddressWatch, AnAddressCountsFromItsAdditionToItsRemovalWithOneReadPerChange) {
  const int result = InOwnNamespace([] {
    const std::uint32_t added = *ParseIPv4("10.250.7.1");
    AddressWatch watch;
    if (watch.Contains(added)) return 1;
    for (int i = 0; i < 1000; ++i) watch.Contains(added);
    if (watch.Reads() != 1) return 2;  // no read without a change
    if (!Ip("link set lo up") || !Ip("addr add 10.250.7.1/32 dev lo")) return 77;
    if (!watch.Contains(added)) return 3;  // at once, before any turn of a loop
    const std::uint64_t reads = watch.Reads();
    for (int i = 0; i < 1000; ++i) watch.Contains(added);
    if (watch.Reads() != reads) return 4;
    if (!Ip("addr del 10.250.7.1/32 dev lo")) return 77;
    if (watch.Contains(added)) return 5;
    return 0;
  });
  if (result == 77) GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace pulsefold
