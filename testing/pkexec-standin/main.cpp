// pkexec-standin: test equipment that plays pkexec once the user has
// agreed. Usage: pkexec <program> [arguments...]. Installed setuid root, it
// becomes root for good and runs the program in its own process (the
// caller's child stays the same process), with an environment of PATH and
// PKEXEC_UID, the real user of its caller. A file beside it named as it is
// with ".uid" appended, when present, gives another user id for
// PKEXEC_UID, so that tests can name a user other than the caller.
#include <grp.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] != '/') return 127;
  std::string user = std::to_string(::getuid());
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::ifstream named(std::string(self, static_cast<std::size_t>(length)) + ".uid");
    std::string other;
    if (named >> other) user = other;
  }
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) return 127;
  const std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin", named = "PKEXEC_UID=" + user;
  std::vector<char*> environment{const_cast<char*>(path.c_str()), const_cast<char*>(named.c_str()), nullptr};
  ::execve(argv[1], argv + 1, environment.data());
  return 127;
}
