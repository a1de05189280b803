// The user an elevated worker acts for: the elevation tool's word, else the
// real user; a malformed word names nobody.
#include "platform/credentials.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <optional>
#include <string>

namespace kalo::platform {
namespace {

// Puts PKEXEC_UID back as it was after each test, set or unset, because the environment is shared
// by the whole test process.
class ElevatingUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept as a copy, since a later setenv can invalidate the pointer that getenv gave.
    if (const char* value = std::getenv("PKEXEC_UID")) saved_ = value;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("PKEXEC_UID", saved_->c_str(), 1);
    } else {
      ::unsetenv("PKEXEC_UID");
    }
  }

  std::optional<std::string> saved_;
};

TEST_F(ElevatingUser, IsTheRealUserWithoutTheToolsWord) {
  ::unsetenv("PKEXEC_UID");
  EXPECT_EQ(elevatingUser(), static_cast<unsigned>(::getuid()));
}

TEST_F(ElevatingUser, ReadsTheToolsWordStrictly) {
  struct Case {
    const char* text;
    std::optional<unsigned> user;
  };
  // Only digits pass, leading zeros included, up to 4294967294. Cut to 32 bits, 4294967296 would
  // become 0, which is root, so the range must be checked before narrowing. An empty word names
  // nobody; it does not fall back to the real user as an unset one does.
  for (const Case& c : {
           Case{"1000", 1000u},
           Case{"0", 0u},
           Case{"0001000", 1000u},
           Case{"4294967294", 4294967294u},
           Case{"4294967295", std::nullopt},  // (uid_t)-1 is no user
           Case{"4294967296", std::nullopt},
           Case{"99999999999", std::nullopt},
           Case{"", std::nullopt},
           Case{"-1", std::nullopt},
           Case{"+5", std::nullopt},
           Case{" 1000", std::nullopt},
           Case{"1000 ", std::nullopt},
           Case{"10a", std::nullopt},
       }) {
    ::setenv("PKEXEC_UID", c.text, 1);
    EXPECT_EQ(elevatingUser(), c.user) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace kalo::platform
