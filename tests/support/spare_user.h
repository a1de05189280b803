#pragma once

// A second local user for tests that run as root: a user id that no account
// and no process of this machine uses, taken on in a forked child, so that
// nothing has to be added to or removed from the system's user list.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace kalo::test_users {

// An unused user id (and group id of the same number).
inline unsigned spareUser() {
  for (unsigned uid = 61999; uid > 61000; --uid) {
    if (::getpwuid(uid) == nullptr && ::getgrgid(uid) == nullptr) return uid;
  }
  return 61000;
}

// Gives up root for good in this process (a forked child): no supplementary
// groups, then the group, then the user. Only system calls, so it is safe
// between fork and exec.
inline bool becomeUser(unsigned uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

}  // namespace kalo::test_users
