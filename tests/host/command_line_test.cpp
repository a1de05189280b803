/*
 * Checks that the host's argument list leaves out the program name and keeps one entry for each
 * further argument, in order.
 */
#include "host/command_line.h"

#include <gtest/gtest.h>

namespace kalo::host {
namespace {

TEST(CommandLine, ArgumentsAfterTheNameArriveAsUtf8AndInvalidOnesEmpty) {
  const char* argv[] = {"kalozuna", "--flag", "héllo 世界", "\xED\xA0\x80",  // an encoded surrogate
                        "\xC3\x28", "",       "tail\xFF",   nullptr};
  // One bad byte empties the whole argument: "tail\xFF" gives an empty string, not "tail", and
  // still holds its place.
  EXPECT_EQ(readCommandLineArguments(7, argv),
            (QStringList{"--flag", QStringLiteral("héllo 世界"), QString(), QString(), QString(), QString()}));
  EXPECT_EQ(readCommandLineArguments(1, argv), QStringList());
}

}  // namespace
}  // namespace kalo::host
