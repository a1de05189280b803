/*
 * Runs the account client against prepared HTTP answers and checks what it makes of them. A case
 * sets an answer, runs the call to its end, and looks at the outcome and then at the recorded
 * request. Failures fall into two kinds: a bad status or no reply gives an AccountApiException
 * with a code, while a 200 reply with a malformed body gives an ApiBodyError. The last test covers
 * the date parser on its own.
 */
#include "app/features/account/account_api.h"

#include "tests/app/support/standin_api.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::runToEnd;
using testing::thrownAs;

// The members without their braces, so a case can close the object at once or append a
// subscription first.
const std::string kAccount = R"("id":1,"email":null,"email_verified":false,"locale":"en","has_telegram":true)";

QDateTime utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

class AccountApiTest : public testing::StandinApiTest {
 protected:
  AccountApi& api() { return providers_.read(accountApiProvider); }

  // A function that returns a value can't use the ASSERT macros, so a wrong outcome is recorded as
  // a failure and a placeholder exception returned. The caller's checks then go on without
  // dereferencing an empty result.
  template <class T>
  static AccountApiException failureOf(const testing::Outcome<T>& outcome) {
    auto error = thrownAs<AccountApiException>(outcome);
    if (!error) {
      ADD_FAILURE() << "did not fail with an AccountApiException";
      return AccountApiException(AccountErrorCode::unknown, "none");
    }
    return *error;
  }
};

TEST_F(AccountApiTest, GetReadsTheSubscription) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<SubscriptionSummary> subscription;
  };
  // A missing subscription and a null one both read as none. The expiry is compared in UTC: 12:30
  // at +03:00 becomes 9:30.
  const Case cases[] = {
      {"no subscription", "{" + kAccount + "}", std::nullopt},
      {"null subscription", "{" + kAccount + R"(,"subscription":null})", std::nullopt},
      {"with expiry",
       "{" + kAccount +
           R"(,"subscription":{"id":3,"status":"active","expires_at":"2025-06-01T12:30:00+03:00","max_devices":5}})",
       SubscriptionSummary{"active", utc(2025, 6, 1, 9, 30, 0)}},
      {"null expiry",
       "{" + kAccount + R"(,"subscription":{"id":3,"status":"trial","expires_at":null,"max_devices":5}})",
       SubscriptionSummary{"trial", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("/v1/account", 200, c.body);
    auto outcome = runToEnd(api().get("h.p.s"));
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->subscription, c.subscription);
    nlohmann::json record = onlyRequestTo("/v1/account");
    EXPECT_EQ(record["method"], "GET");
    EXPECT_EQ(headerOf(record, "Authorization"), "Bearer h.p.s");
  }
}

TEST_F(AccountApiTest, AReplyThatBreaksTheMemberRulesIsABodyError) {
  struct Case {
    const char* name;
    std::string body;
    const char* message;  // when it matters
  };
  // A missing expires_at is an error although a null one is valid, so the reader has to tell the
  // two apart. The device limit is required as well, even though the summary compared above
  // doesn't show it.
  const Case cases[] = {
      {"no expiry member", "{" + kAccount + R"(,"subscription":{"id":3,"status":"active","max_devices":5}})",
       "Missing subscription expiry"},
      {"unparsable expiry",
       "{" + kAccount + R"(,"subscription":{"id":3,"status":"a","expires_at":"tomorrow","max_devices":5}})", nullptr},
      {"no device limit", "{" + kAccount + R"(,"subscription":{"id":3,"status":"a","expires_at":null}})", nullptr},
      {"subscription a text", "{" + kAccount + R"(,"subscription":"active"})", nullptr},
      {"account without locale",
       R"({"id":1,"email":null,"email_verified":false,"has_telegram":true,"subscription":null})", nullptr},
      {"account id as text", R"({"id":"1","email":null,"email_verified":false,"locale":"en","has_telegram":true})",
       nullptr},
      {"not an object", "[]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("/v1/account", 200, c.body);
    auto outcome = runToEnd(api().get("t"));
    auto error = thrownAs<ApiBodyError>(outcome);
    ASSERT_TRUE(error);
    // Only the missing expiry has its wording fixed; the null check also keeps EXPECT_STREQ from
    // comparing against a null pointer.
    if (c.message != nullptr) {
      EXPECT_STREQ(error->what(), c.message);
    }
  }
}

TEST_F(AccountApiTest, StatusesDecideTheOutcome) {
  struct Case {
    bool remove;
    int status;
    std::optional<AccountErrorCode> code;  // none: success
    const char* message;
  };
  // Deleting treats 404 as success, as the account is gone either way. 204 is also fine for a
  // delete but an error for a read, which needs a body.
  const Case cases[] = {
      {false, 401, AccountErrorCode::unauthorized, "Access token rejected"},
      {false, 500, AccountErrorCode::unknown, "HTTP 500"},
      {false, 204, AccountErrorCode::unknown, "HTTP 204"},
      {true, 200, std::nullopt, nullptr},
      {true, 204, std::nullopt, nullptr},
      {true, 404, std::nullopt, nullptr},
      {true, 401, AccountErrorCode::unauthorized, "Access token rejected"},
      {true, 403, AccountErrorCode::unknown, "HTTP 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.remove ? "DELETE " : "GET ") + std::to_string(c.status));
    answer("/v1/account", c.status, "{}");
    // The two calls yield different results, so both are reduced to an Outcome<bool> that the
    // checks below can share.
    testing::Outcome<bool> outcome = c.remove ? runToEnd(testing::ended(api().deleteAccount("h.p.s")))
                                              : runToEnd(testing::discarded(api().get("h.p.s")));
    if (c.code) {
      AccountApiException failure = failureOf(outcome);
      EXPECT_EQ(failure.code(), *c.code);
      EXPECT_EQ(failure.message(), c.message);
    } else {
      EXPECT_TRUE(outcome.value);
    }
    // Checked after failures too: the method and the bearer token must be right whatever the
    // status.
    nlohmann::json record = onlyRequestTo("/v1/account");
    EXPECT_EQ(record["method"], c.remove ? "DELETE" : "GET");
    EXPECT_EQ(headerOf(record, "Authorization"), "Bearer h.p.s");
  }
  // An answer the client's status check refused is read the same way.
  auto refuses404 = testing::refusingClient(404);
  // The temporary AccountApi lives until the end of the full expression, so it outlasts the call
  // that runToEnd drives.
  EXPECT_TRUE(runToEnd(testing::ended(AccountApi(*refuses404).deleteAccount("t"))).value);
  auto refuses401 = testing::refusingClient(401);
  EXPECT_EQ(failureOf(runToEnd(AccountApi(*refuses401).get("t"))).code(), AccountErrorCode::unauthorized);

  EXPECT_EQ(AccountApiException(AccountErrorCode::unauthorized, "Access token rejected").toString(),
            "AccountApiException(AccountErrorCode.unauthorized, Access token rejected)");
}

TEST_F(AccountApiTest, NoReplyIsANetworkFailure) {
  const http::TestRouting refused = refusedRouting();
  auto refusedClient = client(refused);
  AccountApi offline(*refusedClient);
  AccountApiException lost = failureOf(runToEnd(offline.get("t")));
  EXPECT_EQ(lost.code(), AccountErrorCode::network);
  // Only checked for being non-empty, since the text of a real connection failure may differ
  // between systems.
  EXPECT_FALSE(lost.message().isEmpty());
  EXPECT_EQ(failureOf(runToEnd(testing::ended(offline.deleteAccount("t")))).code(), AccountErrorCode::network);

  // An error without a text falls back to "Network error"; one with a text, as below, keeps it.
  auto silent = testing::failingClient("");
  AccountApiException quiet = failureOf(runToEnd(AccountApi(*silent).get("t")));
  EXPECT_EQ(quiet.toString(), "AccountApiException(AccountErrorCode.network, Network error)");
  auto said = testing::failingClient("reset by peer");
  EXPECT_EQ(failureOf(runToEnd(testing::ended(AccountApi(*said).deleteAccount("t")))).message(), "reset by peer");
}

TEST(AccountApiExpiry, IsReadAsAStrictIsoDateTime) {
  // A time without an offset is taken as UTC, and a fraction is cut to milliseconds: .123456 gives
  // 123, and ",5" gives 500. Offsets may cross midnight: 00:30 at +01:00 is 23:30 the day before,
  // and 23:30 at -01:30 is 1:00 the day after.
  const std::pair<const char*, QDateTime> valid[] = {
      {"2025-06-01T12:30:00Z", utc(2025, 6, 1, 12, 30, 0)},
      {"2025-06-01t12:30:00z", utc(2025, 6, 1, 12, 30, 0)},
      {"2025-06-01 12:30:00", utc(2025, 6, 1, 12, 30, 0)},
      {"2025-06-01T12:30Z", utc(2025, 6, 1, 12, 30, 0)},
      {"2025-06-01T12:30:00.123456Z", utc(2025, 6, 1, 12, 30, 0, 123)},
      {"2025-06-01T12:30:00,5+00:00", utc(2025, 6, 1, 12, 30, 0, 500)},
      {"2025-06-01T00:30:00+01:00", utc(2025, 5, 31, 23, 30, 0)},
      {"2025-06-01T23:30:00-0130", utc(2025, 6, 2, 1, 0, 0)},
      {"2024-02-29T00:00:00-05", utc(2024, 2, 29, 5, 0, 0)},
  };
  for (const auto& [text, at] : valid) {
    SCOPED_TRACE(text);
    std::optional<QDateTime> parsed = parseIsoDateTime(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, at);
    // QDateTime's equality compares instants, so a result in another time zone would pass the line
    // above; the spec is checked separately.
    EXPECT_EQ(parsed->timeSpec(), Qt::UTC);
  }
  // Out-of-range fields must be refused, not rolled over: February 29 fails in 2025 but passes in
  // 2024 above, and hour 24 and second 60 fail too. A fraction needs at least one digit, and ten
  // are too many. Spaces or a newline around the text aren't trimmed away.
  for (const char* text :
       {"", "2025-06-01", "2025-06-01T12", "2025-6-1T12:30:00Z", "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
        "2025-06-01T24:00:00Z", "2025-06-01T12:60:00Z", "2025-06-01T12:30:60Z", "2025-06-01T12:30:00+24:00",
        "2025-06-01T12:30:00+01:60", "2025-06-01T12:30:00.Z", "2025-06-01T12:30:00.1234567890Z",
        " 2025-06-01T12:30:00Z", "2025-06-01T12:30:00Z ", "2025-06-01T12:30:00Z\n", "2025-06-01T12:30:00 UTC",
        "1748781000", "\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA5-06-01T12:30:00Z"}) {
    SCOPED_TRACE(text);
    // Decoded as UTF-8 because the last text holds non-ASCII characters where the year belongs.
    EXPECT_FALSE(parseIsoDateTime(QString::fromUtf8(text)));
  }
}

}  // namespace
}  // namespace kalo::app
