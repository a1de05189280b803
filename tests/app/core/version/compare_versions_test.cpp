/*
 * Pins down how version texts are ordered and which ones count as a full three-part version. The
 * comparison is lenient about odd parts, while the three-part check refuses them.
 */
#include "app/core/version/compare_versions.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

TEST(CompareVersionsTest, ComparesPartByPartAsWholeNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const QString thirty(30, QLatin1Char('9'));
  // Missing and non-numeric parts count as 0, so "1.2" equals "1.2.0" and "1.a" equals "1"; a
  // negative part sorts below 0.
  for (const Case& c : {
           Case{"1.2", "1.2.0", 0},
           Case{"1.10", "1.9", 1},
           Case{"1.9", "1.10", -1},
           Case{"1.a", "1.0", 0},
           Case{"1.a", "1", 0},
           Case{"", "0.0", 0},
           Case{"0.3.21", "0.3.20", 1},
           Case{"1.02", "1.2", 0},
           Case{"2", "10", -1},
           Case{"1.-1", "1.0", -1},
       }) {
    EXPECT_EQ(compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.order) << c.a << " " << c.b;
  }
  // Parts beyond any integer type are compared exactly.
  EXPECT_EQ(compareVersions(QStringLiteral("1.") + thirty, QStringLiteral("1.") + thirty), 0);
  EXPECT_EQ(compareVersions(QStringLiteral("1.") + thirty + QLatin1Char('8'), QStringLiteral("1.") + thirty), 1);
  // A one with thirty zeros is just one more than thirty nines; a double would round both to the
  // same value.
  EXPECT_EQ(compareVersions(QStringLiteral("1.1") + QString(30, QLatin1Char('0')), QStringLiteral("1.") + thirty), 1);
}

TEST(CompareVersionsTest, AThreePartVersionIsThatAndNothingElse) {
  for (const char* yes : {"0.3.21", "10.0.0", "1.2.3"})
    EXPECT_TRUE(isThreePartVersion(QString::fromLatin1(yes))) << yes;
  // The newline case catches a pattern ending in $, which would accept it.
  for (const char* no : {"1.2", "1.2.3.4", "0.3.21\n", " 0.3.21", "+0.3.21", "1.2.a", "1..2", "", "\xd9\xa1.2.3"}) {
    EXPECT_FALSE(isThreePartVersion(QString::fromUtf8(no))) << no;
  }
}

}  // namespace
}  // namespace kalo::app
