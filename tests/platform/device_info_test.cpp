// What the computer says of itself: its host name and its system's name.
#include "platform/device_info.h"

#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kalo::platform {
namespace {

// Checks prettyNameFrom() on fixed os-release texts and localDeviceInfo() against the running
// computer. Each OsRelease row carries a case name, a text and the value expected from it, and an
// empty value covers both a missing name and a malformed one. The last test asks the system itself
// for the same facts and compares, so it needs no fixed host name or distribution.
struct OsRelease {
  std::string name;
  std::string text;
  std::string prettyName;
};
// Found by GoogleTest through the argument's type; without it a failing case would print the
// struct as raw bytes.
void PrintTo(const OsRelease& c, std::ostream* os) { *os << c.name; }

class DeviceInfoPrettyName : public ::testing::TestWithParam<OsRelease> {};

TEST_P(DeviceInfoPrettyName, IsReadFromTheOsReleaseText) {
  EXPECT_EQ(prettyNameFrom(GetParam().text), GetParam().prettyName);
}

// In "Escaped" a backslash goes only before a quote, backslash, dollar or backtick, so the final
// \n stays two characters. Single quotes keep every backslash.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceInfoPrettyName,
    ::testing::Values(
        OsRelease{"DoubleQuoted",
                  "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
                  "Debian GNU/Linux 12 (bookworm)"},
        OsRelease{"SingleQuoted", "PRETTY_NAME='Fedora \"Linux\" $1 \\`x\\`'\n", "Fedora \"Linux\" $1 \\`x\\`"},
        OsRelease{"Unquoted", "ID=arch\nPRETTY_NAME=Arch\n", "Arch"},
        OsRelease{"Escaped", R"(PRETTY_NAME="A \"quoted\" \\ \$HOME \`cmd\` \n")", "A \"quoted\" \\ $HOME `cmd` \\n"},
        OsRelease{"EscapedUnquoted", R"(PRETTY_NAME=a\$b\\c)", "a$b\\c"},
        OsRelease{"EndingInAnEscapedBackslash", R"(PRETTY_NAME="a\\")", "a\\"},
        OsRelease{"ClosingQuoteEscaped", R"(PRETTY_NAME="a\")", ""},
        OsRelease{"QuoteLeftOpen", "PRETTY_NAME=\"Debian\n", ""},
        OsRelease{"QuotesOfTwoKinds", "PRETTY_NAME=\"Debian'\n", ""}, OsRelease{"EmptyValue", "PRETTY_NAME=\"\"\n", ""},
        OsRelease{"Absent", "NAME=\"Debian\"\nID=debian\n", ""},
        OsRelease{"OnlyInAComment", "# PRETTY_NAME=\"Commented\"\nNAME=x\n", ""},
        OsRelease{"OnlyAsPartOfOtherNames", "XPRETTY_NAME=\"a\"\nPRETTY_NAME_X=\"b\"\nPRETTY_NAME\n", ""},
        OsRelease{"BlanksAndCarriageReturns", "\n  PRETTY_NAME=\"Spaced\"  \r\n\n", "Spaced"},
        OsRelease{"LastAssignmentWins", "PRETTY_NAME=\"First\"\nPRETTY_NAME=\"Second\"", "Second"},
        OsRelease{"Utf8", "PRETTY_NAME=\"Débian ✓\"\n", "Débian ✓"}, OsRelease{"EmptyText", "", ""}),
    testing_support::CaseName{});

TEST(DeviceInfo, NamesThisComputerAndItsSystem) {
  const DeviceInfo info = localDeviceInfo();
  // One byte more than gethostname() is told of, and zeroed, so the name ends in a null even if it
  // fills the space.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(info.computerName, host);
  EXPECT_EQ(info.buildNumber, 0);

  std::ifstream osRelease("/etc/os-release");
  std::ostringstream text;
  text << osRelease.rdbuf();
  // Reading through rdbuf() leaves the file stream's own state alone, so this asks whether the
  // file opened; without it the name must be empty.
  EXPECT_EQ(info.productName, osRelease ? prettyNameFrom(text.str()) : "");
}

}  // namespace
}  // namespace kalo::platform
