#include "app/features/notifications/notifications_api.h"

#include "app/core/api/api_client.h"
#include "app/core/i18n/app_lang.h"
#include "tests/app/support/standin_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>

namespace kalo::app {
namespace {

using testing::Outcome;
using testing::runToEnd;
using testing::thrownAs;

constexpr std::int64_t kAccountId = 42;
constexpr char kToken[] = "aGVhZA.c3RhbGU.c2lnbg";
// Differs from kToken in its middle part only, so a recorded Authorization header tells which of
// the two tokens a request carried.
constexpr char kFreshToken[] = "aGVhZA.ZnJlc2g.c2lnbg";
constexpr char kNotices[] = "/v1/notifications";
constexpr char kAck[] = "/v1/notifications/ack";
constexpr char kPrefs[] = "/v1/notifications/prefs";

// The default account is the one sent() expects on each request. RefreshingSession passes other
// ids to play a different user being signed in.
AuthAuthenticated session(std::int64_t account = kAccountId) {
  return AuthAuthenticated(LoginMethod::email, Account{account, QStringLiteral("a@example.org"), true, false},
                           QString::fromLatin1(kToken), QStringLiteral("refresh"));
}

// The last stage of a client: every request as it went out.
class Watch final : public Interceptor {
 public:
  QCoro::Task<ApiRequest> onRequest(ApiRequest request) override {
    // Keeps a copy before the request is handed on unchanged, so watching does not alter what the
    // service receives.
    sent.push_back(request);
    co_return request;
  }
  std::vector<ApiRequest> sent;
};

// A signed-in session whose refresh swaps the access token for kFreshToken,
// or is refused.
class RefreshingSession final : public AuthSession {
 public:
  // Starts signed out, so signIn() has to come before a refresh that is granted: refreshAccess()
  // takes the signed-in state with std::get, which throws on another state.
  RefreshingSession() : AuthSession(AuthUnauthenticated{}) {}
  void signIn(std::int64_t account) { setState(session(account)); }
  QCoro::Task<bool> refreshAccess() override {
    // Counted before the grant is looked at, so a refused refresh counts as well. The "refresh
    // refused" case expects 1 for this reason.
    ++refreshes;
    if (!grants) co_return false;
    setState(std::get<AuthAuthenticated>(state()).copyWith(QString::fromLatin1(kFreshToken), "refresh-2"));
    co_return true;
  }
  bool grants = true;
  int refreshes = 0;
};

// Keeps the order given. The expected lists are compared in order, so they must name the switches
// in the order the parser puts them.
NoticeSwitches switches(std::initializer_list<std::pair<const char*, bool>> list) {
  NoticeSwitches out;
  for (const auto& [name, on] : list) out.emplace_back(QString::fromLatin1(name), on);
  return out;
}

class NotificationsApiTest : public testing::StandinApiTest {
 protected:
  // The watch goes onto the shared client before a test makes its first call. sent() finds
  // requests in it only because the notifications API works through this same client.
  NotificationsApiTest() { providers_.read(appApiClientProvider).addInterceptor(watch_); }

  NotificationsApi& api() { return providers_.read(notificationsApiProvider); }

  // The one request to `path` since the last call, made as every call of
  // the client is: for the session's account with its access token.
  nlohmann::json sent(const std::string& path, const char* method) {
    // Takes the request off the count, so a loop that sends once per pass must call sent() once
    // per pass, or the next pass would find two.
    nlohmann::json record = onlyRequestTo(path);
    EXPECT_EQ(record["method"], method);
    EXPECT_EQ(headerOf(record, "Authorization"), std::string("Bearer ") + kToken);
    // The language is read now, not when the request was made, so a test must not change it
    // between the call and this check.
    EXPECT_EQ(headerOf(record, "Accept-Language"), langCode(currentLang()).toStdString());
    EXPECT_FALSE(watch_->sent.empty());
    // EXPECT_FALSE lets the test run on, and back() on an empty vector is undefined, hence the
    // second look.
    if (!watch_->sent.empty()) {
      // The account travels beside the request on the client's side, so it is checked on the
      // watched copy. This is the last request to any path, so sent() has to run before another
      // call is made.
      EXPECT_EQ(watch_->sent.back().extras.accountId, kAccountId);
    }
    return record;
  }

  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
};

// The three optional members default to none, which is also what the parser is expected to leave
// for a missing, empty or unusable value.
AppNotice notice(std::int64_t id, const char* kind, const char* title, const char* body,
                 std::optional<QString> action = std::nullopt, std::optional<QString> url = std::nullopt,
                 std::optional<QString> version = std::nullopt) {
  return AppNotice{id, kind, title, body, std::move(action), std::move(url), std::move(version)};
}

// The cursor read is the answer's when that is a JSON integer, otherwise the one sent, otherwise
// 0. With 41 sent, an answer of 57 gives 57, while 5.0, "57" or no cursor gives 41. A body that is
// no JSON object is no error either: it yields no notices and the same fallback.
TEST_F(NotificationsApiTest, FetchSendsTheCursorAndTheVersionAndReadsTheCursor) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> cursor;
    const char* version;
    std::string body;
    const char* query;
    std::int64_t cursorRead;
  };
  // A cursor of 0 in the answer is a value and not a gap, so it replaces the 41 sent. The plus
  // sign of a version must go out as %2B, because a bare plus in a query is commonly read as a
  // space.
  const Case cases[] = {
      {"no cursor, cursor 57", std::nullopt, "0.3.20+71", R"({"items":[],"cursor":57})", "app_version=0.3.20%2B71", 57},
      {"cursor 41, cursor 57", 41, "0.3.20+71", R"({"items":[],"cursor":57})", "after=41&app_version=0.3.20%2B71", 57},
      {"no cursor in the answer", 41, "0.3.20+71", R"({"items":[]})", "after=41&app_version=0.3.20%2B71", 41},
      {"no cursor either way", std::nullopt, "0.3.20+71", R"({"items":[]})", "app_version=0.3.20%2B71", 0},
      {"cursor a float", 41, "1.0.0+1", R"({"cursor":5.0})", "after=41&app_version=1.0.0%2B1", 41},
      {"cursor a float, none sent", std::nullopt, "1.0.0+1", R"({"cursor":5.0})", "app_version=1.0.0%2B1", 0},
      {"cursor a text", 41, "1.0.0+1", R"({"cursor":"57"})", "after=41&app_version=1.0.0%2B1", 41},
      {"cursor 0 kept", 41, "1.0.0+1", R"({"cursor":0})", "after=41&app_version=1.0.0%2B1", 0},
      {"a list for a body", 41, "1.0.0+1", R"([{"cursor":57}])", "after=41&app_version=1.0.0%2B1", 41},
      {"no JSON body", 41, "1.0.0+1", "<html>", "after=41&app_version=1.0.0%2B1", 41},
      {"a version needing escapes", std::nullopt, "1.0-beta&x=1", R"({"cursor":1})", "app_version=1.0-beta%26x%3D1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(kNotices, 200, c.body);
    Outcome<NoticeBatch> outcome = runToEnd(api().fetch(session(), c.cursor, QString::fromUtf8(c.version)));
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->cursor, c.cursorRead);
    EXPECT_TRUE(outcome.value->notices.empty());
    // Compares the raw query, so the escapes themselves are checked. Unescaped, the version
    // "1.0-beta&x=1" would end at the ampersand and add a parameter named x.
    EXPECT_EQ(sent(kNotices, "GET")["query"], c.query);
  }
}

// An item is kept when its id is a positive JSON integer, its kind and body are strings and its
// title is a non-empty string. Ids 0, -3, 1.0 and "4" are dropped, while an empty kind or body is
// fine. A bad action, url or version costs only that member, not the notice.
TEST_F(NotificationsApiTest, FetchLeavesOutTheItemsThatBreakTheRules) {
  answer(kNotices, 200, R"({"cursor":9,"items":[
    {"id":1,"kind":"update","title":"New version","body":"Get it","action":"open","url":"https://example.org/n/1","version":"0.4.0+80"},
    {"id":0,"kind":"broadcast","title":"Zero","body":"b"},
    {"id":1.0,"kind":"broadcast","title":"Float","body":"b"},
    {"id":-3,"kind":"broadcast","title":"Negative","body":"b"},
    {"id":"4","kind":"broadcast","title":"Text id","body":"b"},
    {"id":2,"kind":"","title":"Plain","body":"","action":"","url":"http://example.org/n/2","version":""},
    {"id":5,"kind":"broadcast","body":"no title"},
    {"id":6,"kind":"broadcast","title":"","body":"empty title"},
    {"id":7,"kind":3,"title":"Kind a number","body":"b"},
    {"id":8,"title":"No kind","body":"b"},
    {"id":9,"kind":"broadcast","title":"No body"},
    "a text", null, [1],
    {"id":3,"kind":"broadcast","title":"Last","body":"b","action":5,"url":"ftp://example.org/x","version":null}
  ]})");
  Outcome<NoticeBatch> outcome = runToEnd(api().fetch(session(), 4, "0.3.20+71"));
  ASSERT_TRUE(outcome.value);
  // The survivors stay in the order of the answer. Id 2 loses its empty action and version and its
  // http link, and id 3 loses a numeric action, an ftp link and a null version.
  const NoticeBatch expected{
      {notice(1, "update", "New version", "Get it", "open", "https://example.org/n/1", "0.4.0+80"),
       notice(2, "", "Plain", ""), notice(3, "broadcast", "Last", "b")},
      9};
  EXPECT_EQ(*outcome.value, expected);
  // Called for its checks and to use up this request, so that the loop below finds one request per
  // pass.
  sent(kNotices, "GET");

  // Without a list of items there are no notices.
  for (const char* body : {R"({"items":{"id":1}})", R"({"cursor":3})", R"({"items":null})"}) {
    SCOPED_TRACE(body);
    answer(kNotices, 200, body);
    Outcome<NoticeBatch> empty = runToEnd(api().fetch(session(), std::nullopt, "0.3.20+71"));
    ASSERT_TRUE(empty.value);
    EXPECT_TRUE(empty.value->notices.empty());
    sent(kNotices, "GET");
  }
}

TEST(AppNoticeFromJson, KeepsOnlyAnHttpsUrl) {
  struct Case {
    nlohmann::json url;
    std::optional<QString> kept;
  };
  const Case cases[] = {
      {"https://example.org/a?b=1#c", QStringLiteral("https://example.org/a?b=1#c")},
      {"HTTPS://example.org/", QStringLiteral("HTTPS://example.org/")},
      {"http://example.org/", std::nullopt},
      {"http:", std::nullopt},
      {"ftp://example.org/", std::nullopt},
      {"example.org/path", std::nullopt},
      {"https://exa mple.org/", std::nullopt},
      {"", std::nullopt},
      {7, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.dump());
    // The other members are valid, so the url alone decides the result. A refused url must still
    // leave a notice, which is what the ASSERT below demands in each case.
    std::optional<AppNotice> read =
        AppNotice::fromJson({{"id", 1}, {"kind", "k"}, {"title", "t"}, {"body", "b"}, {"url", c.url}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->url, c.kept);
  }
}

TEST_F(NotificationsApiTest, AckSendsTheFirstFiftyIdsOnly) {
  answer(kAck, 204, "");
  std::vector<std::int64_t> sixty(60);
  // Fills the list with 101 to 160. The first fifty are 101 to 150, and distinct values make a
  // wrong slice show up.
  std::iota(sixty.begin(), sixty.end(), 101);
  ASSERT_TRUE(runToEnd(testing::ended(api().ack(session(), sixty))).value);
  // Expects a single request, so the ten ids past the limit are left out and not sent in a second
  // batch.
  nlohmann::json record = sent(kAck, "POST");
  std::vector<std::int64_t> first(sixty.begin(), sixty.begin() + 50);
  // The body is compared as text, and ordered_json keeps "ids" before "event". The plain json type
  // would sort the keys and put "event" first.
  EXPECT_EQ(record["body"], nlohmann::ordered_json({{"ids", first}, {"event", "shown"}}).dump());
  EXPECT_EQ(headerOf(record, "Content-Type"), "application/json");

  // The status alone decides success here: a body that is not JSON must not turn a 200 into a
  // failure.
  answer(kAck, 200, "not read");
  ASSERT_TRUE(runToEnd(testing::ended(api().ack(session(), {7, 3}))).value);
  EXPECT_EQ(sent(kAck, "POST")["body"], R"({"ids":[7,3],"event":"shown"})");

  // An empty list has to finish successfully without a request. This is checked twice, at the
  // watch inside the client and at the service, whose total stays at the two earlier posts.
  const std::size_t before = watch_->sent.size();
  ASSERT_TRUE(runToEnd(testing::ended(api().ack(session(), {}))).value);
  EXPECT_EQ(watch_->sent.size(), before);
  EXPECT_EQ(requestsFor(kAck).size(), 2u);
}

// Four switches come back whatever the answer holds, each on unless it is literally false.
// "support" is added only when the answer names it, even with null. The order is fixed: the case
// that lists the names backwards still expects expiry first and support last.
TEST_F(NotificationsApiTest, PrefsReadsEverySwitch) {
  struct Case {
    const char* name;
    std::string body;
    NoticeSwitches expected;
  };
  // The result for an answer that says nothing usable. It has no "support", so a parser that
  // invented that switch would fail here.
  const NoticeSwitches allOn = switches({{"expiry", true}, {"broadcast", true}, {"update", true}, {"assistant", true}});
  const Case cases[] = {
      {"only update false", R"({"prefs":{"update":false}})",
       switches({{"expiry", true}, {"broadcast", true}, {"update", false}, {"assistant", true}})},
      {"support null", R"({"prefs":{"support":null}})",
       switches({{"expiry", true}, {"broadcast", true}, {"update", true}, {"assistant", true}, {"support", true}})},
      {"all false, names in another order",
       R"({"prefs":{"support":false,"assistant":false,"update":false,"broadcast":false,"expiry":false}})",
       switches(
           {{"expiry", false}, {"broadcast", false}, {"update", false}, {"assistant", false}, {"support", false}})},
      {"only JSON false turns a switch off",
       R"({"prefs":{"expiry":0,"broadcast":"false","update":null,"assistant":[]}})", allOn},
      {"prefs not an object", R"({"prefs":[false]})", allOn},
      {"no prefs", R"({"update":false})", allOn},
      {"a list for a body", R"([{"prefs":{"update":false}}])", allOn},
      {"an empty body", "", allOn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(kPrefs, 200, c.body);
    Outcome<NoticePrefs> outcome = runToEnd(api().prefs(session()));
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->switches, c.expected);
    nlohmann::json record = sent(kPrefs, "GET");
    EXPECT_EQ(record["body"], "");
    EXPECT_EQ(record["query"], "");
  }
}

// The other switches have no say: with only "update" off, on() stays true. Prefs holding no
// switches at all count as on too.
TEST(NoticePrefsOn, IsTheAssistantSwitch) {
  EXPECT_FALSE(NoticePrefs::fromJson({{"prefs", {{"assistant", false}}}}).on());
  EXPECT_TRUE(NoticePrefs::fromJson({{"prefs", {{"update", false}}}}).on());
  EXPECT_TRUE(NoticePrefs{}.on());
}

// A member that is not given is left out of the body and not sent as null, so giving neither sends
// "{}". The result comes from the service's answer: each case expects assistant and support off,
// whatever was sent.
TEST_F(NotificationsApiTest, SavePrefsSendsTheMembersGiven) {
  struct Case {
    const char* name;
    std::optional<NoticeSwitches> enabled;
    std::optional<QString> permission;
    const char* body;
  };
  const Case cases[] = {
      {"only permission", std::nullopt, QStringLiteral("granted"), R"({"permission":"granted"})"},
      {"both", switches({{"update", false}, {"support", true}}), QStringLiteral("denied"),
       R"({"prefs":{"update":false,"support":true},"permission":"denied"})"},
      {"only switches", switches({{"assistant", false}}), std::nullopt, R"({"prefs":{"assistant":false}})"},
      {"neither", std::nullopt, std::nullopt, "{}"},
  };
  // Set once for the whole loop, since the answer is the same for each case and only the request
  // differs.
  answer(kPrefs, 200, R"({"prefs":{"assistant":false,"support":false}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome<NoticePrefs> outcome = runToEnd(api().savePrefs(session(), c.enabled, c.permission));
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(
        outcome.value->switches,
        switches({{"expiry", true}, {"broadcast", true}, {"update", true}, {"assistant", false}, {"support", false}}));
    nlohmann::json record = sent(kPrefs, "PUT");
    EXPECT_EQ(record["body"], c.body);
    EXPECT_EQ(headerOf(record, "Content-Type"), "application/json");
  }
}

// Each operation, as far as the status rule sees it.
enum class Operation { fetch, ack, prefs, savePrefs };
// The tests below loop over this list, so an operation added to the enum but not here would go
// untested without any failure.
const Operation kOperations[] = {Operation::fetch, Operation::ack, Operation::prefs, Operation::savePrefs};

// Drops the differing results and gives each operation the same Task<bool>, so one runToEnd()
// serves them all. An exception passes through co_await to the outcome. The api is held by
// reference and must live until the task has ended.
QCoro::Task<bool> call(NotificationsApi& api, Operation operation, AuthAuthenticated who) {
  switch (operation) {
    case Operation::fetch: co_await api.fetch(who, 1, QString::fromLatin1("1.0.0+1")); break;
    // One id of value 1. The list must not be empty, because ack() then succeeds without a request
    // and no status would be seen.
    case Operation::ack: co_await api.ack(who, std::vector<std::int64_t>(1, 1)); break;
    case Operation::prefs: co_await api.prefs(who); break;
    case Operation::savePrefs: co_await api.savePrefs(who, std::nullopt, QString::fromLatin1("granted")); break;
  }
  co_return true;
}

struct Endpoint {
  const char* path;
  const char* method;
};
// Must stay in step with call(). Loading and saving the prefs share a path and differ in the
// method alone.
Endpoint endpointOf(Operation operation) {
  switch (operation) {
    case Operation::fetch: return {kNotices, "GET"};
    case Operation::ack: return {kAck, "POST"};
    case Operation::prefs: return {kPrefs, "GET"};
    case Operation::savePrefs: return {kPrefs, "PUT"};
  }
  // Reached only for a value outside the enum, since each of the four enumerators returns above.
  return {};
}

// Both edges of the range are covered: 299 succeeds and 300 fails. Redirect statuses such as 304
// are failures carrying their own number, like the 4xx and 5xx ones.
TEST_F(NotificationsApiTest, EveryStatusOutside2xxFailsWithIt) {
  for (Operation operation : kOperations) {
    for (int status : {200, 201, 204, 299, 300, 304, 400, 401, 404, 429, 500, 503}) {
      SCOPED_TRACE(std::string(endpointOf(operation).path) + " " + endpointOf(operation).method + " " +
                   std::to_string(status));
      // HTTP allows no body with 204 and 304, so those two are answered without one.
      answer(endpointOf(operation).path, status, status == 204 || status == 304 ? "" : "{}");
      Outcome<bool> outcome = runToEnd(call(api(), operation, session()));
      if (status >= 200 && status <= 299) {
        EXPECT_TRUE(outcome.value);
      } else {
        std::optional<NotificationsApiException> error = thrownAs<NotificationsApiException>(outcome);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status(), status);
      }
      // Also shows that there was a single request with the first token, so the 401 in the list is
      // reported here and not repeated.
      sent(endpointOf(operation).path, endpointOf(operation).method);
    }
  }
  EXPECT_EQ(NotificationsApiException(401).toString(), "NotificationsApiException(401)");
  EXPECT_STREQ(NotificationsApiException(0).what(), "NotificationsApiException(0)");
}

// A 401 leads to one refresh and one repeat with the new token, and if that fails too the caller
// gets the 401. There is no second refresh, so a service that refuses each token cannot cause a
// loop.
TEST_F(NotificationsApiTest, A401IsRepairedByOneRefreshForTheSessionsAccount) {
  struct Case {
    const char* name;
    std::int64_t signedInAccount;
    bool grants;      // the refresh gives a new token
    bool freshWorks;  // the service takes the new token
    bool repaired;
    int refreshes;
    std::vector<const char*> tokens;  // of the requests the service saw
  };
  // In the last case account 7 is signed in while the request belongs to 42. A repeat would send
  // 42's request with 7's token, so neither a refresh nor a second request may happen.
  const Case cases[] = {
      {"repaired", kAccountId, true, true, true, 1, {kToken, kFreshToken}},
      {"refresh refused", kAccountId, false, true, false, 1, {kToken}},
      {"new token refused too", kAccountId, true, false, false, 1, {kToken, kFreshToken}},
      // The request is made for its own account only.
      {"another account signed in", 7, true, true, false, 0, {kToken}},
  };
  RefreshingSession refreshing;
  // The client reaches the session through a reference, so the session is declared first and
  // outlives it.
  auto client = makeAppApiClient(tunnel_, AppClock::instance(), [&]() -> AuthSession& { return refreshing; },
                                 &service_.routing(), {apiHost()});
  NotificationsApi repairing(*client);
  for (Operation operation : kOperations) {
    const Endpoint endpoint = endpointOf(operation);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(endpoint.path) + " " + endpoint.method + ": " + c.name);
      // Rules pile up over the cases, so the 401 is laid down anew on each pass. The third case
      // relies on it displacing the 200 that the first case left for the fresh token, and the 200
      // below has to follow it for the same reason.
      service_.rule({{"path", endpoint.path}, {"status", 401}, {"body", "{}"}});
      if (c.freshWorks) {
        service_.rule({{"path", endpoint.path},
                       {"header", nlohmann::json::array({"Authorization", std::string("Bearer ") + kFreshToken})},
                       {"status", 200},
                       {"body", "{}"}});
      }
      // Puts kToken back into the session, where a granted refresh of the pass before left
      // kFreshToken.
      refreshing.signIn(c.signedInAccount);
      refreshing.grants = c.grants;
      refreshing.refreshes = 0;
      // requestsFor() keeps the requests of earlier passes, so this pass's own begin at this
      // index.
      const std::size_t before = requestsFor(endpoint.path).size();

      Outcome<bool> outcome = runToEnd(call(repairing, operation, session()));
      if (c.repaired) {
        EXPECT_TRUE(outcome.value);
      } else {
        // The caller sees the service's 401 also when the refresh itself was refused, not an error
        // about refreshing.
        std::optional<NotificationsApiException> error = thrownAs<NotificationsApiException>(outcome);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status(), 401);
        EXPECT_EQ(error->toString(), "NotificationsApiException(401)");
      }
      EXPECT_EQ(refreshing.refreshes, c.refreshes);
      std::vector<nlohmann::json> records = requestsFor(endpoint.path);
      // Must stop the test on a mismatch, because the loop below indexes that many records.
      ASSERT_EQ(records.size() - before, c.tokens.size());
      for (std::size_t i = 0; i < c.tokens.size(); ++i) {
        EXPECT_EQ(records[before + i]["method"], endpoint.method);
        EXPECT_EQ(headerOf(records[before + i], "Authorization"), std::string("Bearer ") + c.tokens[i]);
        if (i > 0) {  // the repeat is the same request
          EXPECT_EQ(records[before + i]["query"], records[before]["query"]);
          EXPECT_EQ(records[before + i]["body"], records[before]["body"]);
        }
      }
    }
  }
}

// A failure without any status stays the HTTP client's own error type. Callers can thus tell "no
// answer" from NotificationsApiException, which carries a status.
TEST_F(NotificationsApiTest, NoAnswerReachesTheCallerAsTheClientsError) {
  const http::TestRouting refused = refusedRouting();
  auto refusedClient = client(refused);
  NotificationsApi offline(*refusedClient);
  for (Operation operation : kOperations) {
    SCOPED_TRACE(endpointOf(operation).path);
    std::optional<HttpClientError> error = thrownAs<HttpClientError>(runToEnd(call(offline, operation, session())));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type(), HttpClientError::Type::connection);
  }
  // Here the service is reachable but drops the request. Only the exception's type is checked, not
  // which kind of client error it is.
  service_.rule({{"path", kNotices}, {"drop", true}});
  EXPECT_TRUE(thrownAs<HttpClientError>(runToEnd(call(api(), Operation::fetch, session()))));
}

}  // namespace
}  // namespace kalo::app
