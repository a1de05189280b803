// The route-container model end to end: the app's API client over real TLS
// against the stand-in service, on the real app clock.
#include "app/core/async/detached.h"
#include "app/core/storage/preferences.h"
#include "app/features/android_auto/routes/route_containers.h"
#include "tests/app/support/standin_api.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/waits.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;

// The account number is part of the stored preference names checked below, as in
// "kalo_route_containers_snapshot_7_" followed by the network key.
constexpr std::int64_t kAccount = 7;
constexpr char kToken[] = "aGVhZA.cGF5bG9hZA.c2lnbg";
constexpr char kSnapshotPath[] = "/v1/subscription/auto/container";
constexpr char kConnectPath[] = "/v1/subscription/auto/container/connect";
// Spelled out, not the model's constant, so a change to either shows.
constexpr char kCapabilities[] =
    "containers-v1, confirmed-advance-v1, route-info-v1, ss-v1, failure-history-v1, engine-v1, sticky-auto-v1, "
    "awg31-v1, container-load-v1, template-probes-v1, automatic-probes-v1";
constexpr char kPausePrefix[] = "kalo_route_containers_probe_pause_";
constexpr char kSnapshotPrefix[] = "kalo_route_containers_snapshot_";
// Longer than any answer here takes, shorter than the client's time-outs.
constexpr int kWaitMs = 10'000;

// Parentheses matter here: they pick the constructor that repeats `c` 24 times, while braces would
// make a two-character string. Callers pass a hex digit, so hex('1') is an id of 24 ones.
std::string hex(char c) { return std::string(24, c); }

// Routes built here differ only in id and country, so the tests tell snapshots apart by routeId
// alone.
Json routeOf(char id, const char* country = "DE") {
  return Json{{"routeId", hex(id)},
              {"generation", hex('e')},
              {"technology", "vless"},
              {"basis", "tested"},
              {"country", country}};
}
// A snapshot answer of `routes`; `extra` members are added at its end.
std::string snapshotBody(Json routes, const std::string& extra = R"("ttlSeconds":300)") {
  // The revision hex('a') is also the kaloRouteRevision that connectAnswer writes, so the two
  // kinds of answer name the same revision.
  Json body{
      {"containerId", "box-1"}, {"revision", hex('a')}, {"validUntil", 1'800'000'000}, {"routes", std::move(routes)}};
  std::string text = body.dump();
  // The text goes in just before the closing brace: a body ending in `]}` becomes
  // `],"ttlSeconds":300}`. The leading comma is valid because the body already has members, and an
  // empty `extra` must be skipped or a stray comma would break the JSON.
  if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
  return text;
}
// A connect answer whose profile names routes by tag, in this order.
std::string connectAnswer(const std::vector<std::pair<std::string, std::string>>& tags) {
  // The object is joined as text because a plain nlohmann::json object sorts its keys and would
  // lose the order under test. Two tags give
  // `"z-tag":{"routeId":"222..."},"a-tag":{"routeId":"111..."}`. Tags are quoted and escaped by
  // dump(), but route ids are pasted in raw, so they must need no escaping.
  std::string routes;
  for (const auto& [tag, routeId] : tags) {
    routes += (routes.empty() ? "" : ",") + Json(tag).dump() + R"(:{"routeId":")" + routeId + R"("})";
  }
  return R"({"profile":{"outbounds":[{"tag":"proxy"}],"meta":{"kaloRoutes":{)" + routes + R"(},"kaloRouteRevision":")" +
         hex('a') + R"("}},"ticket":"ticket-1","expiresAt":1900000000})";
}

// A `times` of zero leaves the member out. The tests use such a rule as the standing answer and
// put a counted rule on top of it for the first one or two requests.
nlohmann::json rule(const std::string& path, int status, const std::string& body, int times = 0) {
  nlohmann::json out = {{"path", path}, {"status", status}, {"body", body}};
  if (times > 0) out["times"] = times;
  return out;
}

AuthAuthenticated signedIn() {
  return AuthAuthenticated(LoginMethod::email, Account{kAccount, QStringLiteral("a@example.org"), true, false},
                           QString::fromLatin1(kToken), QStringLiteral("refresh"));
}
// The tests vary only `id`: moving from link-1 to link-2 is what gives the model another network
// key while the transport stays "wifi".
QualityLink wifi(const QString& id = QStringLiteral("link-1")) {
  return QualityLink{std::nullopt, QStringLiteral("wifi"), id, QStringLiteral("nic-1"), true};
}

class RouteContainersTls : public testing::StandinApiTest {
 protected:
  // The language is set first because requests carry it as Accept-Language, which one test expects
  // to be "en". The directory member is declared before the preferences, so it is removed only
  // after the fixture has let go of them.
  RouteContainersTls() {
    setCurrentLang(AppLang::en);
    preferences_ = Preferences::open(dir_.path());
    model_ = makeModel();
  }
  // The model holds a callback into this fixture, so it is dropped while all the members are still
  // alive.
  ~RouteContainersTls() override { model_.reset(); }

  // The callback reads `preferences_` when it is called, so every model made in one test works on
  // the same store. A second model therefore starts with fresh state in memory but can meet keys
  // that an earlier one saved.
  std::unique_ptr<RouteContainers> makeModel() {
    return std::make_unique<RouteContainers>(providers_.read(appApiClientProvider), nullptr,
                                             [this] { return preferences_; });
  }

  // Runs `task` to its end on the event loop, for at most kWaitMs.
  template <class T>
  testing::Outcome<T> settle(QCoro::Task<T> task) {
    // Both the result slot and the task are shared with the detached coroutine. If the wait below
    // times out, this function returns while the coroutine may still run, and it then writes to
    // memory it co-owns instead of a dead stack frame.
    auto done = std::make_shared<std::optional<testing::Outcome<T>>>();
    auto held = std::make_shared<QCoro::Task<T>>(std::move(task));
    runDetached("settle", [done, held]() -> QCoro::Task<> { *done = co_await testing::captured(std::move(*held)); });
    if (!testing::runUntil([&] { return done->has_value(); }, kWaitMs)) {
      // A time-out is recorded as a failure without stopping the test, and the caller gets an
      // empty outcome, so callers must check `value` before they use it.
      ADD_FAILURE() << "no end within " << kWaitMs << " ms";
      return {};
    }
    return std::move(**done);
  }
  void setNetwork(const QualityLink& link = wifi()) { settle(model_->setNetwork(signedIn(), link)); }
  // An empty result means only that no refusal came back. It does not prove that a snapshot
  // arrived: a 503 also ends this way. That is why tests look at model_->snapshot() separately.
  std::optional<ContainerRefusal> getSnapshot(bool check = false) {
    testing::Outcome<std::optional<ContainerRefusal>> outcome = settle(model_->getSnapshot(signedIn(), check));
    EXPECT_FALSE(outcome.error) << "getSnapshot threw";
    return outcome.value.value_or(std::nullopt);
  }
  // The result has three layers: `error` for a throw, an outer `value` for a task that ended, and
  // an inner optional for the connection. So `made.value && !*made.value` means that connect
  // finished normally and made no connection.
  testing::Outcome<std::optional<ContainerConnection>> connect(ConnectRequest request = {}) {
    return settle(model_->connect(signedIn(), std::move(request)));
  }
  // The current network on link-1 with a fresh snapshot of routes 1 and 2
  // and probe route 4.
  void serve() {
    setNetwork();
    // `extra` replaces the default text, so ttlSeconds has to be repeated beside probeRoutes. The
    // rule answers once, which leaves nothing behind for later fetches.
    service_.rule(rule(kSnapshotPath, 200,
                       snapshotBody(Json::array({routeOf('1'), routeOf('2', "FR")}),
                                    R"("ttlSeconds":300,"probeRoutes":[")" + hex('4') + R"("])"),
                       1));
    // `check` is set because serve() can run twice in a test, and the second time the model
    // already holds a snapshot. ASSERT macros return from the enclosing function, so serve() must
    // stay void.
    ASSERT_FALSE(getSnapshot(/*check=*/true));
    ASSERT_TRUE(model_->snapshot());
  }
  // Matches on the prefix alone, so keys of any account or network are included and a copy stored
  // under an old network key would show up.
  std::vector<std::string> storedSnapshotKeys() const {
    std::vector<std::string> out;
    for (const std::string& key : preferences_->keys()) {
      if (key.starts_with(kSnapshotPrefix)) out.push_back(key);
    }
    return out;
  }

  QTemporaryDir dir_;
  std::shared_ptr<Preferences> preferences_;
  std::unique_ptr<RouteContainers> model_;
};

TEST_F(RouteContainersTls, ConcurrentCallersSendOnePostWithTheAccountsHeaders) {
  setNetwork();
  // The rule has no count, so a wrongly sent second request would also be answered with success.
  // It is the single-request check below that would catch it.
  service_.rule(rule(kSnapshotPath, 200, snapshotBody(Json::array({routeOf('1')}))));
  // Shared, so a caller that ends after a failed wait writes nothing gone.
  auto results = std::make_shared<std::vector<std::optional<ContainerRefusal>>>();
  // Both calls are started before the event loop is run to completion, so the second arrives while
  // the first is unfinished and has to share its request.
  for (int i = 0; i < 2; ++i) {
    runDetached("getSnapshot",
                [this, results]() -> QCoro::Task<> { results->push_back(co_await model_->getSnapshot(signedIn())); });
  }
  ASSERT_TRUE(testing::runUntil([&] { return results->size() == 2; }, kWaitMs));
  EXPECT_FALSE((*results)[0]);
  EXPECT_FALSE((*results)[1]);
  const nlohmann::json sent = onlyRequestTo(kSnapshotPath);
  EXPECT_EQ(sent["method"], "POST");
  // Comparing parsed objects ignores member order and spacing, yet still fails on any additional
  // member in the body.
  EXPECT_EQ(nlohmann::json::parse(sent["body"].get<std::string>()),
            (nlohmann::json{{"networkKey", *model_->networkKey()}, {"transport", "wifi"}}));
  EXPECT_EQ(headerOf(sent, "Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(headerOf(sent, "X-KALO-Auto-Capabilities"), kCapabilities);
  EXPECT_EQ(headerOf(sent, "Accept-Language"), "en");
  ASSERT_TRUE(model_->snapshot());
  EXPECT_EQ(model_->snapshot()->routes()[0].routeId, hex('1'));
  EXPECT_EQ(model_->available(), true);
  EXPECT_EQ(storedSnapshotKeys().size(), 1u);
}

// Each case first loads a good snapshot and then refetches into the case's answer. A 404, a shadow
// answer and an inactive 403 drop the snapshot from memory and from storage, while an undecodable
// 200 and a 503 keep both. Only the 403 returns a refusal, and only the 503 sets
// serverUnavailable.
TEST_F(RouteContainersTls, EachAnswerEndsAsItShould) {
  enum class Outcome { Cleared, Kept };
  const struct {
    const char* what;
    int status;
    std::string body;
    Outcome outcome;
    bool available;
    bool refreshFailed;
    bool serverUnavailable;
    bool inactive;  // the refusal comes back
  } cases[] = {
      {"404", 404, "", Outcome::Cleared, false, false, false, false},
      {"shadow", 200, R"({"shadow":true})", Outcome::Cleared, false, false, false, false},
      {"an undecodable 200", 200, R"({"containerId":"x"})", Outcome::Kept, true, true, false, false},
      {"403 inactive", 403, R"({"detail":"inactive"})", Outcome::Cleared, true, true, false, true},
      {"503", 503, "", Outcome::Kept, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh model keeps the flags of one case from leaking into the next.
    model_ = makeModel();
    setNetwork();
    // The newest rule answers first: a snapshot once, then the case.
    service_.rule(rule(kSnapshotPath, c.status, c.body));
    service_.rule(rule(kSnapshotPath, 200, snapshotBody(Json::array({routeOf('1')})), 1));
    ASSERT_FALSE(getSnapshot());
    onlyRequestTo(kSnapshotPath);
    ASSERT_TRUE(model_->snapshot());
    ASSERT_EQ(storedSnapshotKeys().size(), 1u);

    // The snapshot just loaded is still within its 300 seconds, so `check` is passed to make the
    // model ask the service again.
    const std::optional<ContainerRefusal> refusal = getSnapshot(/*check=*/true);
    onlyRequestTo(kSnapshotPath);
    EXPECT_EQ(model_->available(), c.available);
    EXPECT_EQ(model_->refreshFailed(), c.refreshFailed);
    EXPECT_EQ(model_->serverUnavailable(), c.serverUnavailable);
    EXPECT_EQ(model_->snapshot().has_value(), c.outcome == Outcome::Kept);
    // The EXPECT above does not stop the test, so the snapshot is tested again before it is
    // dereferenced.
    if (c.outcome == Outcome::Kept && model_->snapshot()) {
      EXPECT_EQ(model_->snapshot()->routes()[0].routeId, hex('1'));
    }
    EXPECT_EQ(storedSnapshotKeys().size(), c.outcome == Outcome::Kept ? 1u : 0u);
    if (c.inactive) {
      // This has to be an ASSERT: std::get on the next line throws if the variant holds another
      // type.
      ASSERT_TRUE(refusal && std::holds_alternative<AutoAccessError>(*refusal));
      EXPECT_TRUE(std::get<AutoAccessError>(*refusal).inactive());
    } else {
      EXPECT_FALSE(refusal);
    }
    // The store outlives the model, so a snapshot kept by this case would otherwise be there for
    // the next one. The loop walks a copied list, so removing keys does not disturb it.
    for (const std::string& key : storedSnapshotKeys()) preferences_->remove(key);
  }
}

TEST_F(RouteContainersTls, ANetworkChangeDuringADelayedAnswerChangesNothing) {
  setNetwork();
  // Route 2 is the standing answer and the delayed route 1 sits on top for one request. The first
  // caller takes the delayed answer and the fetch after the network change gets route 2 at once.
  service_.rule(rule(kSnapshotPath, 200, snapshotBody(Json::array({routeOf('2')}))));
  nlohmann::json delayed = rule(kSnapshotPath, 200, snapshotBody(Json::array({routeOf('1')})), 1);
  delayed["delayMs"] = 1500;
  service_.rule(delayed);
  // Copied now, because the model's key changes with the network and the first request has to be
  // matched against the old one.
  const std::string oldKey = *model_->networkKey();

  auto first = std::make_shared<std::optional<std::optional<ContainerRefusal>>>();
  runDetached("getSnapshot", [this, first]() -> QCoro::Task<> { *first = co_await model_->getSnapshot(signedIn()); });
  // The request is at the service, its answer still held back.
  ASSERT_TRUE(testing::runUntil([&] { return !requestsFor(kSnapshotPath).empty(); }, kWaitMs));
  ASSERT_FALSE(first->has_value());
  setNetwork(wifi(QStringLiteral("link-2")));
  // Read after the switch, so the comparison further down shows that the late answer itself did
  // not move the generation.
  const std::int64_t generation = model_->networkGeneration();
  ASSERT_NE(*model_->networkKey(), oldKey);

  EXPECT_FALSE(getSnapshot());
  ASSERT_TRUE(model_->snapshot());
  EXPECT_EQ(model_->snapshot()->routes()[0].routeId, hex('2'));
  ASSERT_TRUE(testing::runUntil([&] { return first->has_value(); }, kWaitMs));
  // The outer optional says that the caller ended, the inner one holds its refusal. An answer for
  // a network that is gone ends quietly, without a refusal.
  EXPECT_FALSE(**first);
  EXPECT_EQ(model_->networkGeneration(), generation);
  EXPECT_EQ(model_->snapshot()->routes()[0].routeId, hex('2'));
  EXPECT_FALSE(model_->refreshFailed());
  EXPECT_FALSE(model_->serverUnavailable());
  // Comparing the whole list also rules out a second entry under the old network key.
  EXPECT_EQ(storedSnapshotKeys(),
            std::vector<std::string>{kSnapshotPrefix + std::to_string(kAccount) + "_" + *model_->networkKey()});
  const std::vector<nlohmann::json> sent = requestsFor(kSnapshotPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(sent[0]["body"].get<std::string>())["networkKey"], oldKey);
  EXPECT_EQ(nlohmann::json::parse(sent[1]["body"].get<std::string>())["networkKey"], *model_->networkKey());
}

TEST_F(RouteContainersTls, AnAutomaticConnectKeepsTheAnswersTagOrder) {
  setNetwork();
  // The ttl is how long the snapshot is valid past the answer's date.
  const std::int64_t date = 1'800'000'000;  // "Fri, 15 Jan 2027 08:00:00 GMT"
  Json snapshot = Json::parse(snapshotBody(Json::array({routeOf('1'), routeOf('2', "FR")}), /*extra=*/""));
  // With the Date header below, the expected ttl is 1800000600 - 1800000000 = 600 seconds,
  // whatever the test machine's clock says.
  snapshot["validUntil"] = date + 600;  // and no ttlSeconds
  nlohmann::json dated = rule(kSnapshotPath, 200, snapshot.dump(), 1);
  // An explicit array is needed: a bare `{{"Date", "..."}}` would become a JSON object instead of
  // a list of name and value pairs.
  dated["headers"] = nlohmann::json::array({{"Date", "Fri, 15 Jan 2027 08:00:00 GMT"}});
  service_.rule(dated);
  ASSERT_FALSE(getSnapshot());
  ASSERT_TRUE(model_->snapshot());
  EXPECT_EQ(model_->snapshot()->ttl(), 600s);

  // The tags are in reverse alphabetical order on purpose: any step that sorted the keys would put
  // a-tag first and fail the comparison.
  service_.rule(rule(kConnectPath, 200, connectAnswer({{"z-tag", hex('2')}, {"a-tag", hex('1')}})));
  testing::Outcome<std::optional<ContainerConnection>> made = connect();
  ASSERT_FALSE(made.error);
  ASSERT_TRUE(made.value && *made.value);
  const ContainerConnection& connection = **made.value;
  EXPECT_EQ(connection.tags,
            (std::vector<std::pair<std::string, std::string>>{{"z-tag", hex('2')}, {"a-tag", hex('1')}}));
  EXPECT_EQ(connection.ticket, "ticket-1");
  // The connect answer carries no container id, so this one can only come from the snapshot loaded
  // before.
  EXPECT_EQ(connection.containerId, "box-1");
  const nlohmann::json sent = onlyRequestTo(kConnectPath);
  EXPECT_EQ(nlohmann::json::parse(sent["body"].get<std::string>())["mode"], "auto");
  EXPECT_EQ(sent["query"], "");
  EXPECT_EQ(headerOf(sent, "X-KALO-Auto-Capabilities"), kCapabilities);
}

TEST_F(RouteContainersTls, A409WithASnapshotIsAppliedAndRetriedExactlyOnce) {
  serve();
  const std::string newer = R"({"snapshot":)" + snapshotBody(Json::array({routeOf('7')})) + "}";
  // The 200 is added first and the single 409 on top, so the first request is refused with a newer
  // snapshot and the retry succeeds. Route 7 is in none of the routes from serve(), so seeing it
  // proves that the 409's snapshot was applied.
  service_.rule(rule(kConnectPath, 200, connectAnswer({{"proxy", hex('7')}})));
  service_.rule(rule(kConnectPath, 409, newer, 1));
  testing::Outcome<std::optional<ContainerConnection>> made = connect();
  ASSERT_FALSE(made.error);
  ASSERT_TRUE(made.value && *made.value);
  EXPECT_EQ((*made.value)->tags, (std::vector<std::pair<std::string, std::string>>{{"proxy", hex('7')}}));
  EXPECT_EQ(requestsFor(kConnectPath).size(), 2u);
  ASSERT_TRUE(model_->snapshot());
  EXPECT_EQ(model_->snapshot()->routes()[0].routeId, hex('7'));

  // A second 409 in a row ends the connect without a third request.
  serve();
  // Two 409s now cover the first request and its retry. A third request would reach the standing
  // 200 and return a connection, so both the empty result and the total of 2 + 2 = 4 requests
  // would expose it.
  service_.rule(rule(kConnectPath, 409, newer, 2));
  made = connect();
  ASSERT_FALSE(made.error);
  EXPECT_TRUE(made.value && !*made.value);
  EXPECT_EQ(requestsFor(kConnectPath).size(), 4u);
  EXPECT_EQ(model_->snapshot()->routes()[0].routeId, hex('7'));
}

TEST_F(RouteContainersTls, AProbe429PausesTheNextProbe) {
  serve();
  nlohmann::json limited = rule(kConnectPath, 429, "");
  limited["headers"] = nlohmann::json::array({{"Retry-After", "120"}});
  service_.rule(limited);
  // The pause is computed somewhere between these two clock readings. If they were 1000 and 1040,
  // a Retry-After of 120 seconds must give an end between 121000 and 121040 milliseconds.
  const std::int64_t before = AppClock::instance().nowMs();
  testing::Outcome<std::optional<ContainerConnection>> made = connect({.probe = hex('4')});
  const std::int64_t after = AppClock::instance().nowMs();
  ASSERT_FALSE(made.error);
  EXPECT_TRUE(made.value && !*made.value);
  EXPECT_EQ(nlohmann::json::parse(onlyRequestTo(kConnectPath)["body"].get<std::string>())["mode"], "probe");
  // The pause is stored per account and transport, here ending in "7_wifi", and not per network
  // key as snapshots are.
  const std::optional<Preferences::Value> pause = preferences_->get(kPausePrefix + std::to_string(kAccount) + "_wifi");
  ASSERT_TRUE(pause);
  // A stored value that is not an exact integer becomes 0 and so fails the lower bound.
  const std::int64_t until = exactInteger(*pause).value_or(0);
  EXPECT_GE(until, before + 120'000);
  EXPECT_LE(until, after + 120'000);

  // The standing 429 would answer again, so the result alone cannot show the pause. The request
  // count, still 1, does.
  made = connect({.probe = hex('4')});
  ASSERT_FALSE(made.error);
  EXPECT_TRUE(made.value && !*made.value);
  EXPECT_EQ(requestsFor(kConnectPath).size(), 1u) << "paused: nothing sent";
}

TEST_F(RouteContainersTls, ADirectProviderCheckReachesTheServiceAsTheQuery) {
  serve();
  service_.rule(rule(kConnectPath, 200, connectAnswer({{"proxy", hex('1')}})));
  testing::Outcome<std::optional<ContainerConnection>> made = connect({.directProviderCheck = true});
  ASSERT_FALSE(made.error);
  EXPECT_TRUE(made.value && *made.value);
  const nlohmann::json sent = onlyRequestTo(kConnectPath);
  // The service reports path and query apart, so the flag must leave the path unchanged. Without
  // the flag the query is empty, as the automatic connect test checks.
  EXPECT_EQ(sent["path"], kConnectPath);
  EXPECT_EQ(sent["query"], "directProviderCheck=1");
}

}  // namespace
}  // namespace kalo::app
