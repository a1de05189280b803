/*
 * Checks which strings are accepted as failure codes and what a report sends over HTTP for them.
 * One test calls the normaliser alone with a table of inputs. The other runs the whole report
 * against the API fixture and reads the recorded request back. The answer for the path is set
 * before the report that meets it, and requests stay on record for the whole test, so later counts
 * include earlier sends.
 */
#include "app/features/android_auto/connection/vpn_failure_report.h"

#include "app/core/app_info.h"
#include "tests/app/support/standin_api.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

TEST(VpnFailureCode, TakesALetterThenUpTo47LettersDigitsAndUnderscores) {
  struct Case {
    QString code;
    std::optional<QString> normalised;
  };
  // The length limit sits at 48 characters: one letter plus 47 passes, plus 48 does not. A code
  // ending in a newline is listed because a pattern's end anchor can match before a final newline
  // and let it through.
  for (const Case& c : {
           Case{"engine_core_start", "engine_core_start"},
           Case{"Engine_Profile", "engine_profile"},
           Case{"ab", "ab"},
           Case{"a" + QString(47, 'b'), "a" + QString(47, 'b')},
           Case{"a" + QString(48, 'b'), std::nullopt},
           Case{"a", std::nullopt},
           Case{"1abc", std::nullopt},
           Case{"_abc", std::nullopt},
           Case{"ab-c", std::nullopt},
           Case{"abc\n", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(vpnFailureCode(c.code), c.normalised) << c.code.toStdString();
  }
}

class ReportVpnFailureTest : public testing::StandinApiTest {};

TEST_F(ReportVpnFailureTest, SendsTheNormalisedCodeAndNothingForAnotherShape) {
  answer("/v1/app/vpn-failure", 204, "");
  ApiClient& api = providers_.read(appApiClientProvider);
  (void)testing::runToEnd(reportVpnFailure(api, QStringLiteral("Engine_Profile")));
  const nlohmann::json record = onlyRequestTo("/v1/app/vpn-failure");
  EXPECT_EQ(record["method"], "POST");
  // The body is compared as text, so the order of the keys and the absence of spaces are part of
  // what is checked.
  EXPECT_EQ(record["body"], R"({"code":"engine_profile","platform":"windows","os_major":0,"app_version":")" +
                                (AppInfo::version() + "+" + AppInfo::build()).toStdString() + R"("})");
  EXPECT_EQ(headerOf(record, "Content-Type"), "application/json");

  (void)testing::runToEnd(reportVpnFailure(api, QStringLiteral("1bad")));
  // Still the one request from above: a code of the wrong shape ends the report before anything is
  // sent.
  EXPECT_EQ(requestsFor("/v1/app/vpn-failure").size(), 1u);

  // A failing service or no service at all: the report ends quietly.
  answer("/v1/app/vpn-failure", 500, "{}");
  EXPECT_FALSE(testing::runToEnd(reportVpnFailure(api, QStringLiteral("tunnel"))).error);
  const http::TestRouting refused = refusedRouting();  // outlives the client, which keeps its address
  auto unreachable = client(refused);
  EXPECT_FALSE(testing::runToEnd(reportVpnFailure(*unreachable, QStringLiteral("tunnel"))).error);
}

}  // namespace
}  // namespace kalo::app
