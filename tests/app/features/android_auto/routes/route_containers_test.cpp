// The route-container model in virtual time, over a scripted API client.
#include "app/features/android_auto/routes/route_containers.h"

#include "app/core/api/api_client.h"
#include "app/core/async/completion.h"
#include "app/core/async/detached.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/storage/preferences.h"
#include "tests/app/features/android_auto/routes/routes_fixture.h"
#include "tests/app/support/task_outcome.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <limits>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;

using RouteContainersTest = testing::RoutesFixture;
using testing::hex;
using testing::kAccount;
using testing::kDay;
using testing::routeOf;
using testing::ScriptedAdapter;
using testing::signedIn;
using testing::snapshotBody;
using testing::wifi;

// Two callers ask while the answer is held back, so the second meets a fetch already under way.
// Both must get their result from that single request.
TEST_F(RouteContainersTest, ConcurrentCallersShareOneFetch) {
  setNetwork(*model_);
  // The trailing true holds the answer until release(), which keeps the fetch open long enough for
  // the second caller to join it.
  adapter_->answers = {{200, snapshotBody(Json::array({routeOf('1')})), {}, std::nullopt, true}};
  std::vector<std::optional<ContainerRefusal>> results;
  for (int i = 0; i < 2; ++i) {
    // Detached, because both calls have to be pending at once and waiting for the first would
    // finish it before the second starts. The lambda refers to results, so the test must not end
    // before both have written to it.
    runDetached("getSnapshot",
                [this, &results]() -> QCoro::Task<> { results.push_back(co_await model_->getSnapshot(signedIn())); });
  }
  // Lets both callers run as far as the held answer. Releasing before that could let the first one
  // finish alone.
  QCoreApplication::processEvents();
  adapter_->release();
  ASSERT_TRUE(testing::runUntil([&] { return results.size() == 2; }, 2000));
  ASSERT_EQ(adapter_->seen.size(), 1u);
  const ApiRequest& sent = adapter_->seen[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url.path(), "/v1/subscription/auto/container");
  EXPECT_EQ(sent.header("Authorization"), "Bearer access-1");
  EXPECT_EQ(sent.header("X-KALO-Auto-Capabilities"), kRouteContainerCapabilities);
  EXPECT_EQ(sent.extras.accountId, kAccount);
  EXPECT_EQ(Json::parse(sent.body.toStdString()), (Json{{"networkKey", *model_->networkKey()}, {"transport", "wifi"}}));
  ASSERT_TRUE(model_->snapshot());
  EXPECT_EQ(model_->available(), true);
  EXPECT_FALSE(model_->refreshFailed());
  // Fresh now: asking again sends nothing unless asked to check.
  EXPECT_FALSE(getSnapshot());
  EXPECT_EQ(adapter_->seen.size(), 1u);
  // A check goes out even though the snapshot is still fresh, so it needs an answer of its own in
  // the script.
  adapter_->answers = {{200, snapshotBody(Json::array({routeOf('1')}))}};
  EXPECT_FALSE(getSnapshot(/*check=*/true));
  EXPECT_EQ(adapter_->seen.size(), 2u);
}

// Each case first loads a good snapshot and then checks again with the answer under test, so it
// shows what a failure does to a state already known. Refusals of access clear the snapshot, while
// server errors and unreadable answers keep it.
TEST_F(RouteContainersTest, AnswersEndAsThePartsOfTheModelSay) {
  const std::string good = snapshotBody(Json::array({routeOf('1')}));
  // Applied and Kept look the same to the assertions, as a snapshot remains in memory and in the
  // store. Cleared means it is gone from both.
  enum class Outcome { Applied, Kept, Cleared };
  const struct {
    const char* what;
    ScriptedAdapter::Answer answer;
    Outcome outcome;
    // A 404 and a shadow answer turn this to false, since they say that there are no containers.
    // The other answers leave the true of the first fetch, even where the snapshot is cleared.
    std::optional<bool> available;
    bool refreshFailed;
    bool serverUnavailable;
    int refusal;  // 0 none, 1 inactive, 2 Telegram
  } cases[] = {
      {"a snapshot", {200, good}, Outcome::Applied, true, false, false, 0},
      {"404", {404, ""}, Outcome::Cleared, false, false, false, 0},
      {"shadow", {200, R"({"shadow":true})"}, Outcome::Cleared, false, false, false, 0},
      {"shadow on another status", {500, R"({"shadow":true})"}, Outcome::Cleared, false, false, false, 0},
      {"an undecodable 200", {200, R"({"containerId":"x"})"}, Outcome::Kept, true, true, false, 0},
      {"a 200 that is no JSON", {200, "<html>"}, Outcome::Kept, true, true, false, 0},
      {"403 inactive", {403, R"({"detail":"inactive"})"}, Outcome::Cleared, true, true, false, 1},
      {"403 otherwise", {403, R"({"detail":"nope"})"}, Outcome::Cleared, true, true, false, 0},
      {"401", {401, ""}, Outcome::Cleared, true, true, false, 0},
      {"409 Telegram", {409, R"({"detail":"telegram_login_required"})"}, Outcome::Cleared, true, true, false, 2},
      {"503", {503, ""}, Outcome::Kept, true, true, true, 0},
      {"500", {500, ""}, Outcome::Kept, true, true, false, 0},
      {"no answer",
       {0, "", {}, http::Error{http::Error::Kind::Transport, "down", 0, http::Error::Detail::ConnectFailed, true}},
       Outcome::Kept,
       true,
       true,
       true,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model_ = makeModel();
    setNetwork(*model_);
    // The first answer sets up the known state and the second is the one the case is about.
    adapter_->answers = {{200, good}, c.answer};
    ASSERT_FALSE(getSnapshot());
    ASSERT_EQ(storedSnapshotKeys().size(), 1u);
    // Taken after the setup, so the assertion below counts only what the check itself causes: one
    // notification, whether it succeeded or failed.
    const int before = notified_;
    const std::optional<ContainerRefusal> refusal = getSnapshot(/*check=*/true);
    EXPECT_EQ(notified_, before + 1);
    EXPECT_EQ(model_->available(), c.available);
    EXPECT_EQ(model_->refreshFailed(), c.refreshFailed);
    EXPECT_EQ(model_->serverUnavailable(), c.serverUnavailable);
    EXPECT_EQ(model_->snapshot().has_value(), c.outcome != Outcome::Cleared);
    EXPECT_EQ(storedSnapshotKeys().size(), c.outcome == Outcome::Cleared ? 0u : 1u);
    // A refusal is returned only when the user can act on it, namely an inactive subscription or a
    // needed Telegram login. A plain 401 or 403 clears the snapshot but returns nothing.
    if (c.refusal == 0) {
      EXPECT_FALSE(refusal);
    } else if (c.refusal == 1) {
      ASSERT_TRUE(refusal && std::holds_alternative<AutoAccessError>(*refusal));
      EXPECT_TRUE(std::get<AutoAccessError>(*refusal).inactive());
      EXPECT_EQ(std::get<AutoAccessError>(*refusal).message(), "Your subscription is inactive.");
    } else {
      EXPECT_TRUE(refusal && std::holds_alternative<TelegramLoginRequired>(*refusal));
    }
    // The next case's model opens the same store and would restore this snapshot. The key "-"
    // stands in where the case has already cleared it.
    Preferences::open(dir_.path())->remove(storedSnapshotKeys().empty() ? "-" : storedSnapshotKeys()[0]);
  }
}

// The availability has three states: unknown, true and false. Only a known false for the account
// the model is bound to counts as having no containers.
TEST_F(RouteContainersTest, NoContainersIsToldOnlyForTheBoundAccount) {
  setNetwork(*model_);
  EXPECT_FALSE(model_->unavailableFor(signedIn()));  // not known yet
  adapter_->answers = {{404, ""}};
  EXPECT_FALSE(getSnapshot());
  EXPECT_TRUE(model_->unavailableFor(signedIn()));
  EXPECT_FALSE(model_->unavailableFor(signedIn(8)));
  setNetwork(*model_, wifi(), signedIn(8));  // another account: not known again
  EXPECT_FALSE(model_->available().has_value());
  EXPECT_FALSE(model_->unavailableFor(signedIn(8)));
}

// The first request is held while the link changes, and its answer is released when the new
// network already has a snapshot. Route 2 must survive the late arrival of route 1.
TEST_F(RouteContainersTest, ANetworkChangeDuringAnAnswerChangesNothing) {
  setNetwork(*model_);
  adapter_->answers = {{200, snapshotBody(Json::array({routeOf('1')})), {}, std::nullopt, true},
                       {200, snapshotBody(Json::array({routeOf('2')}))}};
  // The outer optional tells whether the call has ended and the inner one holds its refusal. A
  // single optional could not tell a pending call from one that ended without a refusal.
  std::optional<std::optional<ContainerRefusal>> first;
  runDetached("getSnapshot", [this, &first]() -> QCoro::Task<> { first = co_await model_->getSnapshot(signedIn()); });
  // The first request has to be on its way before the link changes, or there would be nothing to
  // supersede.
  QCoreApplication::processEvents();
  setNetwork(*model_, wifi("link-2"));
  const std::int64_t generation = model_->networkGeneration();
  // The new network fetches on its own, without waiting for the old answer.
  EXPECT_FALSE(getSnapshot());
  ASSERT_TRUE(model_->snapshot());
  EXPECT_EQ(model_->snapshot()->routes()[0].routeId, hex('2'));
  adapter_->release();
  ASSERT_TRUE(testing::runUntil([&] { return first.has_value(); }, 2000));
  EXPECT_EQ(model_->snapshot()->routes()[0].routeId, hex('2'));
  EXPECT_EQ(model_->networkGeneration(), generation);
  // The change of network cancels the old request through its token. Its late answer is ignored as
  // well, as the snapshot and generation checked above show.
  EXPECT_TRUE(adapter_->seen[0].cancelToken && adapter_->seen[0].cancelToken->isCancelled());
}

TEST_F(RouteContainersTest, TheSameLinkAgainOnlySchedulesTheFlushes) {
  int failures = 0, telemetry = 0;
  model_->setFlushes([&](const AuthAuthenticated&) { ++failures; }, [&](const AuthAuthenticated&) { ++telemetry; });
  setNetwork(*model_);
  // The first call changes the network and notifies. The counts taken here show that the second,
  // for the same link, does neither.
  const int notified = notified_;
  const std::int64_t generation = model_->networkGeneration();
  setNetwork(*model_);
  EXPECT_EQ(notified_, notified);
  EXPECT_EQ(model_->networkGeneration(), generation);
  EXPECT_EQ(failures, 0) << "posted, not run inside the call";
  QCoreApplication::processEvents();
  // Two calls with a usable link, each of which posts one run of each flush.
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(telemetry, 2);
  setNetwork(*model_, std::nullopt);  // no usable link: no network, no flush
  QCoreApplication::processEvents();
  EXPECT_EQ(failures, 2);
  EXPECT_FALSE(model_->networkKey());
  EXPECT_FALSE(model_->transport());
  // Without a network key there is nothing to ask about, so the call returns without a refusal and
  // sends nothing.
  EXPECT_FALSE(getSnapshot());
  EXPECT_EQ(adapter_->seen.size(), 0u);
}

TEST_F(RouteContainersTest, ANewModelOverTheSameStoreRestoresWhatWasKept) {
  setNetwork(*model_);
  adapter_->answers = {
      {200, snapshotBody(Json::array({routeOf('1'), routeOf('2', "FR")}), R"("networkCountry":"DE")")}};
  ASSERT_FALSE(getSnapshot());
  const std::string key = *model_->networkKey();
  const ContainerRoute second = model_->snapshot()->routes()[1];
  // The second route is chosen on purpose: the first is what the model falls back to, so finding
  // it after a restart would not prove that the selection was stored.
  QCoro::waitFor(model_->select(second, model_->networkGeneration(), model_->snapshot()->revision()));
  // The old model goes first, so what the next one knows can only come from the store.
  model_.reset();

  // Plays an application restart: the wall clock moves on and a new model binds to the same link.
  // The time has to move before the model reads the store, as the ages are judged then.
  const auto restart = [this](std::int64_t afterMs) {
    clock_.clock_.setWallClock(clock_.clock_.nowMs() + afterMs);
    std::unique_ptr<RouteContainers> model = makeModel();
    setNetwork(*model);
    return model;
  };
  std::unique_ptr<RouteContainers> again = restart(1000);
  EXPECT_EQ(*again->networkKey(), key) << "the salt is kept";
  ASSERT_TRUE(again->snapshot());
  // A restored snapshot does not count as fresh, even one second after it was fetched. It can be
  // shown, but a connection needs a new fetch first.
  EXPECT_FALSE(again->snapshot()->fresh());
  EXPECT_EQ(again->snapshot()->routes().size(), 2u);
  EXPECT_EQ(again->networkCountry(), "DE");
  ASSERT_TRUE(again->advancedSelection());
  EXPECT_EQ(again->advancedSelection()->routeId, hex('2'));
  again.reset();

  // Seven hours on, the country is forgotten; the snapshot stays 30 days.
  again = restart(7 * 3'600'000 - 1000);
  // The first restart already moved the clock by 1,000 ms, so the second adds seven hours less
  // that second, and the country is exactly seven hours old here.
  EXPECT_FALSE(again->networkCountry());
  EXPECT_TRUE(again->snapshot());
  again.reset();
}

// Network keys are derived from the salt, so after a change of salt no model can find the entries
// made under the old one. They have to be removed, for other accounts too, while entries not named
// after a network stay.
TEST_F(RouteContainersTest, ANewSaltRemovesTheKeysTheOldOneMade) {
  const struct {
    const char* what;
    std::optional<Preferences::Value> salt;  // none: removed
  } cases[] = {{"no salt", std::nullopt}, {"a salt that is no text", Preferences::Value(5)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<Preferences> store = Preferences::open(dir_.path());
    // Both cases start from an empty store, so the salt and the keys of the first do not affect
    // the second.
    for (const std::string& key : store->keys()) store->remove(key);
    model_ = makeModel();
    setNetwork(*model_);
    adapter_->answers = {{200, snapshotBody(Json::array({routeOf('1')}), R"("networkCountry":"DE")")}};
    ASSERT_FALSE(getSnapshot());
    const std::string oldKey = *model_->networkKey();
    // These have to go. They cover each kind of entry named after a network, both for the
    // signed-in account and for account 8, since the salt is shared between accounts.
    const std::vector<std::string> keyed = {"kalo_route_containers_snapshot_7_" + oldKey,
                                            "kalo_route_containers_country_7_" + oldKey,
                                            "kalo_route_containers_country_7_" + oldKey + "_time",
                                            "kalo_route_containers_7_" + oldKey,             // a legacy selection
                                            "kalo_route_containers_snapshot_8_" + hex('c'),  // of another account
                                            "kalo_route_containers_country_8_" + hex('c')};
    // Keyed by no network: the container's selection, the probe budget and pause.
    const std::vector<std::string> unkeyed = {"kalo_route_containers_7_container_box-1",
                                              "kalo_route_containers_probe_times_7",
                                              "kalo_route_containers_probe_pause_7_wifi",
                                              "kalo_route_containers_snapshot_7_short", "brio_failure_7_" + hex('c')};
    for (const std::string& key : keyed) {
      // Entries the model wrote itself keep their real values, and only the missing ones are
      // filled in.
      if (!store->get(key)) {
        ASSERT_TRUE(store->set(key, "x"));
      }
    }
    // The last two names mark the edges of the clean-up: one has the right prefix but an ending
    // unlike a network key, the other has such an ending under a foreign prefix.
    for (const std::string& key : unkeyed) ASSERT_TRUE(store->set(key, "x"));
    if (c.salt) {
      ASSERT_TRUE(store->set("kalo_route_containers_salt", *c.salt));
    } else {
      ASSERT_TRUE(store->remove("kalo_route_containers_salt"));
    }

    // The salt is changed behind the old model's back, and it takes a new model to notice that it
    // is missing or unusable.
    model_ = makeModel();
    setNetwork(*model_);
    EXPECT_NE(*model_->networkKey(), oldKey);
    EXPECT_FALSE(model_->snapshot());
    EXPECT_FALSE(model_->networkCountry());
    for (const std::string& key : keyed) EXPECT_FALSE(store->get(key)) << key;
    for (const std::string& key : unkeyed) EXPECT_TRUE(store->get(key)) << key;
    // A new salt has been written as text, which the next model needs to derive the same keys.
    const std::optional<std::string> salt = store->getString("kalo_route_containers_salt");
    ASSERT_TRUE(salt);
    // The next model keeps the new salt and what it keyed.
    store->set("kalo_route_containers_country_7_" + *model_->networkKey(), "NL");
    // The country is stored with the time it was learned. Without a current time the next model
    // would have no way to judge its age.
    store->set("kalo_route_containers_country_7_" + *model_->networkKey() + "_time", clock_.clock_.nowMs());
    const std::string newKey = *model_->networkKey();
    model_ = makeModel();
    setNetwork(*model_);
    EXPECT_EQ(*model_->networkKey(), newKey);
    EXPECT_EQ(model_->networkCountry(), "NL");
    EXPECT_EQ(store->getString("kalo_route_containers_salt"), salt);
  }
}

// Writes the stored entry by hand to control its age to the millisecond. Exactly 30 days still
// counts, and one millisecond more does not.
TEST_F(RouteContainersTest, AStoredSnapshotLastsExactlyThirtyDays) {
  const std::int64_t now = clock_.clock_.nowMs();
  constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  // The age is now - cachedAt. A time even 1 ms ahead is refused, and the extremes try the
  // arithmetic: for kLeast + now the true age is 2^63 ms, one more than a signed 64-bit integer
  // holds, so a wrapped result must not pass for a young entry.
  for (const auto& [cachedAt, restored] : std::vector<std::pair<std::int64_t, bool>>{{now, true},
                                                                                     {now - 30 * kDay, true},
                                                                                     {now - 30 * kDay - 1, false},
                                                                                     {now + 1, false},
                                                                                     {kLeast, false},
                                                                                     {kLeast + now, false},
                                                                                     {kMost, false}}) {
    SCOPED_TRACE(cachedAt);
    model_ = makeModel();
    // This model is needed only for the network key, which depends on the stored salt and so
    // cannot be written down in advance.
    setNetwork(*model_);
    const std::string key = "kalo_route_containers_snapshot_7_" + *model_->networkKey();
    Json stored = Json::parse(snapshotBody(Json::array({routeOf('1')})));
    stored["cachedAt"] = cachedAt;
    // The entry's validity ended long ago. Restoring depends on cachedAt alone.
    stored["validUntil"] = 0;
    ASSERT_TRUE(Preferences::open(dir_.path())->set(key, stored.dump()));
    // The entry was written past the first model, so a new one has to read it from the store.
    model_ = makeModel();
    setNetwork(*model_);
    EXPECT_EQ(model_->snapshot().has_value(), restored);
  }
}

TEST_F(RouteContainersTest, AtMost48StoredSnapshotsPerAccountAndNoneOfAProvisionalLink) {
  // One snapshot for each of the links 0 to 48, which is one more than the store keeps for an
  // account.
  for (int i = 0; i < 49; ++i) {
    setNetwork(*model_, wifi(QString("link-%1").arg(i)));
    adapter_->answers = {{200, snapshotBody(Json::array({routeOf('1')}))}};
    ASSERT_FALSE(getSnapshot());
  }
  std::vector<std::string> keys = storedSnapshotKeys();
  EXPECT_EQ(keys.size(), 48u);
  setNetwork(*model_, wifi("link-0"));  // the first one is gone from the store and from memory
  EXPECT_FALSE(model_->snapshot());
  setNetwork(*model_, wifi("link-48"));
  // The newest link still has its snapshot, so it is the oldest entry that makes room and not the
  // one just added.
  EXPECT_TRUE(model_->snapshot());

  // A snapshot without a confirmed route is not stored, and takes the
  // network's stored one away.
  adapter_->answers = {{200, snapshotBody(Json::array({routeOf('1', "DE", "starter")}))}};
  EXPECT_FALSE(getSnapshot(/*check=*/true));
  // 48 less the entry of link-48, the network in use. The other networks keep theirs.
  EXPECT_EQ(storedSnapshotKeys().size(), 47u);

  // A provisional link: its own key per model, nothing stored.
  const QualityLink provisional{std::nullopt, "wifi", "provisional/abc", "nic", true};
  setNetwork(*model_, provisional);
  // Kept to compare with a second model on the same link. Ordinary links give the same key in each
  // model that shares the salt, but a provisional one does not.
  const std::string firstKey = *model_->networkKey();
  adapter_->answers = {{200, snapshotBody(Json::array({routeOf('1')}), R"("networkCountry":"NL")")}};
  EXPECT_FALSE(getSnapshot());
  // The country is known while the model lives. The loop below shows that it was not written to
  // the store.
  EXPECT_EQ(model_->networkCountry(), "NL");
  EXPECT_EQ(storedSnapshotKeys().size(), 47u);
  for (const std::string& stored : Preferences::open(dir_.path())->keys()) {
    EXPECT_FALSE(stored.starts_with("kalo_route_containers_country_")) << stored;
  }
  std::unique_ptr<RouteContainers> other = makeModel();
  setNetwork(*other, provisional);
  EXPECT_NE(*other->networkKey(), firstKey);
  // With a different key and nothing stored, the second model starts without knowing anything
  // about this link.
  EXPECT_FALSE(other->snapshot());
  EXPECT_FALSE(other->networkCountry());
}

}  // namespace
}  // namespace kalo::app

namespace kalo::app {
namespace {

// A connect answer whose profile names these routes by tag.
std::string connectAnswer(const std::vector<std::pair<std::string, std::string>>& tags, const std::string& extra = "") {
  Json routes = Json::object();
  // Added in the order given, which the answer keeps. TheConnectionCarriesTheAnswer relies on that
  // when it compares the tags.
  for (const auto& [tag, routeId] : tags) routes[tag] = Json{{"routeId", routeId}};
  Json body{{"profile",
             {{"outbounds", Json::array({Json{{"tag", "proxy"}}})},
              {"meta", {{"kaloRoutes", routes}, {"kaloRouteRevision", hex('a')}}}}},
            {"ticket", "ticket-1"},
            {"expiresAt", 1'900'000'000},
            {"failureReceipt", "receipt-1"},
            {"attemptIssuedAt", 1'800'000'123}};
  std::string text = body.dump();
  // The extra members go in as raw text just before the closing brace, so "exploring":true turns
  // {...} into {...,"exploring":true}. The caller has to pass valid members without a leading
  // comma.
  if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
  return text;
}

// Gives the tests a model with a fresh snapshot and three ways to look at a connection: its
// result, its thrown error and the body it sent.
class RouteConnect : public RouteContainersTest {
 protected:
  // A fresh snapshot of routes 1 (DE), 2 (FR) and 3 (starter), probe route 4.
  void serve(const std::string& extra = R"("probeRoutes":[")" + hex('4') + R"("],"attemptHistory":true)",
             Json routes = Json::array({routeOf('1'), routeOf('2', "FR"), routeOf('3', "NL", "starter")})) {
    setNetwork(*model_);
    adapter_->answers = {{200, snapshotBody(std::move(routes), extra)}};
    // Asked for as a check, so the scripted snapshot is fetched even if an earlier serve() left a
    // fresh one behind.
    ASSERT_FALSE(getSnapshot(/*check=*/true));
    ASSERT_TRUE(model_->snapshot());
    // Forgets the snapshot request, so that seen counts only what the connection sends.
    adapter_->seen.clear();
  }
  // An exception passes straight through to the test, so this is for connections that are expected
  // to end without one.
  std::optional<ContainerConnection> connect(ConnectRequest request = {}) {
    return QCoro::waitFor(model_->connect(signedIn(), std::move(request)));
  }
  // Catches what the connection throws and keeps it in the outcome, for tests where the exception
  // is the result.
  testing::Outcome<std::optional<ContainerConnection>> attempt(ConnectRequest request = {}) {
    return testing::runToEnd(model_->connect(signedIn(), std::move(request)));
  }
  // Needs at least one request in seen, as back() on an empty list is undefined.
  Json lastBody() const { return Json::parse(adapter_->seen.back().body.toStdString()); }
  std::vector<std::string> keys(std::size_t n) {
    std::vector<std::string> out;
    // Each key has 24 characters, 22 times "c" and two digits: 3 gives "03" and 16 gives "16". The
    // length holds for up to 100 keys.
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::string(22, 'c') + (i < 10 ? "0" : "") + std::to_string(i));
    return out;
  }
  // Returns a copy, so a test can change it or use it after the model has replaced its snapshot.
  ContainerRoute route(char id) {
    for (const ContainerRoute& r : model_->snapshot()->routes()) {
      if (r.routeId == hex(id)) return r;
    }
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
    // an empty route goes back.
    ADD_FAILURE() << "no route " << id;
    return {};
  }
};

TEST_F(RouteConnect, TheBodyNamesTheModeAndOnlyWhatItMaySend) {
  serve();
  const std::string net = R"("networkKey":")" + *model_->networkKey() + R"(","transport":"wifi")";
  const std::string box = R"("containerId":"box-1","revision":")" + hex('a') + R"(")";
  // A probe wins over a selection, and a selection over automatic. The keep list goes only with
  // automatic mode and only with 1 to 16 entries: a list of 17 is left out as a whole, not cut to
  // 16.
  const struct {
    const char* what;
    ConnectRequest request;
    std::string body;
  } cases[] = {
      {"automatic", {}, "{" + net + "," + box + R"(,"mode":"auto"})"},
      {"keep 16",
       {.keep = keys(16)},
       "{" + net + "," + box + R"(,"mode":"auto","keepRoutes":)" + Json(keys(16)).dump() + "}"},
      {"keep 17", {.keep = keys(17)}, "{" + net + "," + box + R"(,"mode":"auto"})"},
      {"keep none", {.keep = std::vector<std::string>{}}, "{" + net + "," + box + R"(,"mode":"auto"})"},
      {"with an attempt id",
       {.attemptId = "att-1"},
       "{" + net + R"(,"attemptId":"att-1",)" + box + R"(,"mode":"auto"})"},
      {"manual",
       {.keep = keys(2), .selected = route('1')},
       "{" + net + "," + box + R"(,"mode":"manual","routeId":")" + hex('1') + R"("})"},
      {"a probe with a selection",
       {.keep = keys(2), .probe = hex('4'), .selected = route('1')},
       "{" + net + "," + box + R"(,"mode":"probe","routeId":")" + hex('4') + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The answer does not matter here, as only the request is looked at. A 500 ends the attempt
    // without a connection to clean up.
    adapter_->answers = {{500, ""}};
    connect(c.request);
    ASSERT_FALSE(adapter_->seen.empty());
    // Compared as text, so the order of the members is part of what is checked, including the
    // attempt id's place before the container.
    EXPECT_EQ(adapter_->seen.back().body.toStdString(), c.body);
    EXPECT_EQ(adapter_->seen.back().url.path(), "/v1/subscription/auto/container/connect");
    EXPECT_EQ(adapter_->seen.back().header("X-KALO-Auto-Capabilities"), kRouteContainerCapabilities);
  }
  // Without the snapshot's attempt history no attempt id goes out.
  serve("");
  adapter_->answers = {{500, ""}};
  connect({.attemptId = "att-1"});
  EXPECT_FALSE(lastBody().contains("attemptId"));
  // A provider check goes as the query the adapter sends direct.
  adapter_->answers = {{500, ""}};
  connect({.directProviderCheck = true});
  EXPECT_EQ(adapter_->seen.back().url.query(), "directProviderCheck=1");
}

// Each of these refusals is made locally. A selected route has to match the snapshot in its
// generation as well as its id, and a probe has to be among the probe routes offered.
TEST_F(RouteConnect, NothingIsSentWithoutAFreshSnapshotOrAnOfferedRoute) {
  EXPECT_FALSE(connect());  // no network yet
  serve();
  clock_.clock_.advance(301s);  // the snapshot's 300 s have passed
  EXPECT_FALSE(connect());
  serve();
  // The id is still served, so the changed generation alone makes this route unknown.
  ContainerRoute stale = route('1');
  stale.generation = hex('f');
  EXPECT_FALSE(connect({.selected = stale}));
  // The snapshot offers only route 4 for probing.
  EXPECT_FALSE(connect({.probe = hex('5')}));
  EXPECT_TRUE(adapter_->seen.empty());
}

TEST_F(RouteConnect, EachAnswerEndsAsItShould) {
  // Needed before the table is built, since its entries take their routes from the current
  // snapshot.
  serve();
  // Names two routes of the snapshot, which suits an automatic connection. A manual one accepts
  // only a single tag with the route it asked for, so the same answer fails there.
  const std::string good = connectAnswer({{"proxy", hex('1')}, {"other", hex('2')}});
  // None means that the call ends normally without a connection. The last three are exceptions,
  // which tell the caller why trying again as before will not help.
  enum class End { Connection, None, Inactive, Telegram, NoRoutes };
  const struct {
    const char* what;
    ConnectRequest request;
    ScriptedAdapter::Answer answer;
    End end;
    // Raised by 502, 503, 504 and a failed transport, but not by a cancelled request or a probe,
    // whose trouble may lie with the one route being tried.
    bool serverUnavailable;
  } cases[] = {
      {"200", {}, {200, good}, End::Connection, false},
      {"403 inactive", {}, {403, R"({"detail":"inactive"})"}, End::Inactive, false},
      {"409 Telegram", {}, {409, R"({"detail":"telegram_login_required"})"}, End::Telegram, false},
      {"401", {}, {401, ""}, End::None, false},
      {"403 otherwise", {}, {403, R"({"detail":"no"})"}, End::None, false},
      {"a probe's 401", {.probe = hex('4')}, {401, ""}, End::None, false},
      {"502", {}, {502, ""}, End::None, true},
      {"503", {}, {503, ""}, End::None, true},
      {"504", {}, {504, ""}, End::None, true},
      {"a probe's 503 leaves it", {.probe = hex('4')}, {503, ""}, End::None, false},
      {"409 route_unavailable, automatic", {}, {409, R"({"detail":"route_unavailable"})"}, End::NoRoutes, false},
      {"409 route_unavailable, manual",
       {.selected = route('1')},
       {409, R"({"detail":"route_unavailable"})"},
       End::None,
       false},
      {"409 without a snapshot", {}, {409, R"({"detail":"other"})"}, End::None, false},
      {"409 not JSON", {}, {409, "conflict"}, End::None, false},
      {"200 without a ticket", {}, {200, R"({"profile":{}})"}, End::None, false},
      {"200, a tag of a route not in the snapshot", {}, {200, connectAnswer({{"proxy", hex('9')}})}, End::None, false},
      {"200, no tags", {}, {200, connectAnswer({})}, End::None, false},
      {"200, a bad route id", {}, {200, connectAnswer({{"proxy", "nope"}})}, End::None, false},
      {"200 manual, two tags", {.selected = route('1')}, {200, good}, End::None, false},
      {"200 manual, another route",
       {.selected = route('1')},
       {200, connectAnswer({{"proxy", hex('2')}})},
       End::None,
       false},
      {"200 manual, its route",
       {.selected = route('1')},
       {200, connectAnswer({{"proxy", hex('1')}})},
       End::Connection,
       false},
      {"200 probe, its route", {.probe = hex('4')}, {200, connectAnswer({{"p", hex('4')}})}, End::Connection, false},
      {"no answer",
       {},
       {0, "", {}, http::Error{http::Error::Kind::Transport, "down", 0, http::Error::Detail::ConnectFailed, true}},
       End::None,
       true},
      {"cancelled",
       {},
       {0, "", {}, http::Error{http::Error::Kind::Cancelled, "stop", 0, http::Error::Detail::Cancelled, true}},
       End::None,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A successful snapshot fetch also resets serverUnavailable. Without it the true left by the
    // 504 case would carry over into the probe's 503, which has to leave the flag false.
    serve();
    adapter_->answers = {c.answer};
    const auto outcome = attempt(c.request);
    // No answer in this table leads to a second request, not even a 409 that brings no snapshot.
    EXPECT_EQ(adapter_->seen.size(), 1u);
    switch (c.end) {
      case End::Connection: EXPECT_TRUE(outcome.value && *outcome.value); break;
      // The value must be there and hold nothing. A missing value means that the call threw, which
      // the message then says.
      case End::None: EXPECT_TRUE(outcome.value && !*outcome.value) << (outcome.error ? "threw" : ""); break;
      case End::Inactive: {
        const auto error = testing::thrownAs<AutoAccessError>(outcome);
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->inactive());
        break;
      }
      case End::Telegram: EXPECT_TRUE(testing::thrownAs<TelegramLoginRequired>(outcome)); break;
      case End::NoRoutes: {
        const auto error = testing::thrownAs<ContainerRoutesUnavailable>(outcome);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(), "No servers are currently available for this network.");
        // This error must not be taken for an inactive subscription, which would send the user to
        // the wrong remedy.
        EXPECT_FALSE(error->inactive());
        break;
      }
    }
    EXPECT_EQ(model_->serverUnavailable(), c.serverUnavailable);
  }
}

TEST_F(RouteConnect, TheConnectionCarriesTheAnswer) {
  serve();
  // The tags are deliberately not in alphabetical order, so a sorted result would show in the
  // comparison below.
  adapter_->answers = {{200, connectAnswer({{"b-tag", hex('2')}, {"a-tag", hex('1')}})}};
  const std::optional<ContainerConnection> made = connect();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->ticket, "ticket-1");
  EXPECT_EQ(made->containerId, "box-1");
  // Ties the connection to the network it was made on. selectionForHandover() has to tell that
  // network from a later one.
  EXPECT_EQ(made->networkGeneration, model_->networkGeneration());
  EXPECT_EQ(made->tags, (std::vector<std::pair<std::string, std::string>>{{"b-tag", hex('2')}, {"a-tag", hex('1')}}));
  EXPECT_EQ(made->failureReceipt, "receipt-1");
  EXPECT_EQ(made->attemptIssuedAt, 1'800'000'123);
  EXPECT_EQ(made->profile.containerTicket(), "ticket-1");
  EXPECT_EQ(made->profile.expiresAt(), 1'900'000'000);
  EXPECT_EQ(made->profile.updateInterval(), std::chrono::seconds(600));
  // Here the source is the profile text itself, whereas a profile from a mobile lease has no
  // source.
  EXPECT_EQ(made->profile.source(), made->profile.profile());
  EXPECT_EQ(made->profile.meta().revision, hex('a'));
  EXPECT_TRUE(Json::parse(made->profile.profile()).contains("outbounds"));
}

// The grammar allows numbers of any size: one beyond a double stays as it is
// written in the profile and is no number where the answer is read.
TEST_F(RouteConnect, ANumberBeyondADoubleStaysInTheProfileAndIsNoTerm) {
  serve();
  std::string answer = connectAnswer({{"a-tag", hex('1')}});
  // Replaced in the text because a double cannot hold 1E400. The 15 is the length of
  // {"tag":"proxy"}, and the 22 below is that of the expiry with its ten digits.
  answer.replace(answer.find(R"({"tag":"proxy"})"), 15, R"({"tag":"proxy","mtu":1E400})");
  answer.replace(answer.find(R"("expiresAt":1900000000)"), 22, R"("expiresAt":1E400)");
  adapter_->answers = {{200, answer}};
  const std::optional<ContainerConnection> made = connect();
  ASSERT_TRUE(made);
  EXPECT_NE(made->profile.profile().find(R"([{"tag":"proxy","mtu":1E400}])"), std::string::npos)
      << made->profile.profile();
  // The connection is still made, only without an expiry. A mobile lease with the same number
  // there is refused altogether.
  EXPECT_FALSE(made->profile.expiresAt());
}

TEST_F(RouteConnect, ExploringWithoutRoutesTakesUpToFourUnknownRoutes) {
  for (std::size_t n : {4u, 5u}) {
    SCOPED_TRACE(n);
    // No routes and no probe routes, so the tags below cannot be matched against the snapshot.
    serve("", Json::array());
    std::vector<std::pair<std::string, std::string>> tags;
    // Counts up from '5', so four tags name routes 5 to 8 and the fifth adds route 9, which
    // exceeds the limit.
    for (std::size_t i = 0; i < n; ++i) tags.emplace_back("t" + std::to_string(i), hex(static_cast<char>('5' + i)));
    adapter_->answers = {{200, connectAnswer(tags, R"("exploring":true)")}};
    // Five routes refuse the whole answer; the first four are not picked out of it.
    EXPECT_EQ(connect().has_value(), n == 4);
  }
}

TEST_F(RouteConnect, A409WithASnapshotIsAppliedAndRetriedOnce) {
  serve();
  const std::string newer = R"({"snapshot":)" + snapshotBody(Json::array({routeOf('7')})) + "}";
  // Route 7 exists only in the snapshot that comes with the 409. The second answer is therefore
  // accepted only if that snapshot was applied before the retry.
  adapter_->answers = {{409, newer}, {200, connectAnswer({{"proxy", hex('7')}})}};
  std::optional<ContainerConnection> made = connect();
  ASSERT_TRUE(made);
  EXPECT_EQ(adapter_->seen.size(), 2u);
  EXPECT_EQ(model_->snapshot()->routes()[0].routeId, hex('7'));

  serve();
  const std::string newest = R"({"snapshot":)" + snapshotBody(Json::array({routeOf('8')})) + "}";
  // The third answer would succeed, so a connection here would reveal a second retry.
  adapter_->answers = {{409, newer}, {409, newest}, {200, connectAnswer({{"proxy", hex('8')}})}};
  EXPECT_FALSE(connect());
  EXPECT_EQ(adapter_->seen.size(), 2u) << "one retry only";
  EXPECT_EQ(model_->snapshot()->routes()[0].routeId, hex('8')) << "the retry's snapshot is applied too";
}

TEST_F(RouteConnect, AProbe429PausesProbesOnThatTransport) {
  serve();
  adapter_->answers = {{429, "", {{"Retry-After", "120"}}}};
  EXPECT_FALSE(connect({.probe = hex('4')}));
  const auto pause = Preferences::open(dir_.path())->get("kalo_route_containers_probe_pause_7_wifi");
  ASSERT_TRUE(pause);
  // The pause is stored as the wall-clock time at which it ends, 120 s from now, under the account
  // and the transport.
  EXPECT_EQ(*pause, clock_.clock_.nowMs() + 120'000);
  // Cleared so that the next assertion sees only what the paused probe sends.
  adapter_->seen.clear();
  EXPECT_FALSE(connect({.probe = hex('4')}));
  EXPECT_TRUE(adapter_->seen.empty()) << "paused: nothing sent";
  // The pause outlives the model.
  model_ = makeModel();
  // Fetching a snapshot is not held back by the pause and does not lift it.
  serve();
  EXPECT_FALSE(connect({.probe = hex('4')}));
  EXPECT_TRUE(adapter_->seen.empty());
  // Moves to the exact end of the pause, at which probing is allowed again.
  clock_.clock_.setWallClock(clock_.clock_.nowMs() + 120'000);
  adapter_->answers = {{500, ""}};
  connect({.probe = hex('4')});
  EXPECT_EQ(adapter_->seen.size(), 1u);

  // A header sent twice: its first value.
  adapter_->answers = {{429, "", {{"Retry-After", "60"}, {"Retry-After", "90"}}}};
  EXPECT_FALSE(connect({.probe = hex('4')}));
  EXPECT_EQ(*Preferences::open(dir_.path())->get("kalo_route_containers_probe_pause_7_wifi"),
            clock_.clock_.nowMs() + 60'000);

  // A probe that gets no answer says nothing about the service.
  clock_.clock_.setWallClock(clock_.clock_.nowMs() + 60'000);
  adapter_->answers = {
      {0, "", {}, http::Error{http::Error::Kind::Transport, "down", 0, http::Error::Detail::ConnectFailed, true}}};
  // Sent only because the clock has passed the second pause. During a pause no request would go
  // out and the flag would stay false for the wrong reason.
  EXPECT_FALSE(connect({.probe = hex('4')}));
  EXPECT_FALSE(model_->serverUnavailable());
}

TEST(RetryAt, ReadsSecondsOrADate) {
  // In seconds this is 1,700,000,000, which is 14 November 2023, 22:13:20 GMT. The dates in the
  // table are counted from there, so 22:23:20 is 600 s away.
  const std::int64_t now = 1'700'000'000'000;
  const struct {
    std::optional<std::string> header;
    // A readable wait is kept between 1 s and 86,400 s, and an unreadable or missing one becomes
    // 300 s. The number of 23 digits fits no 64-bit integer but still means a long wait, so it
    // gets the maximum and not the default.
    std::int64_t waitMs;
  } cases[] = {
      {"0", 1000},
      {"120", 120'000},
      {" 30 ", 30'000},
      {"100000", 86'400'000},
      {"99999999999999999999999", 86'400'000},
      {"-5", 300'000},
      {"soon", 300'000},
      {"", 300'000},
      {std::nullopt, 300'000},
      {"Tue, 14 Nov 2023 22:13:20 GMT", 1000},  // exactly now: at least 1 s
      {"Tue, 14 Nov 2023 22:23:20 GMT", 600'000},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 1000},  // in the past
      {"Wed, 22 Nov 2023 22:13:20 GMT", 86'400'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    EXPECT_EQ(RouteContainers::retryAt(c.header, now) - now, c.waitMs);
  }
}

TEST_F(RouteConnect, SelectAndHandover) {
  serve();
  // select() is given the generation and revision that the choice was made from. If the model has
  // moved on since, the choice refers to routes that may no longer be offered, so it is ignored.
  const std::int64_t generation = model_->networkGeneration();
  const std::string revision = model_->snapshot()->revision();
  QCoro::waitFor(model_->select(route('2'), generation, hex('b')));  // another revision
  EXPECT_EQ(model_->advancedSelection()->routeId, hex('1'));         // the first Advanced route
  QCoro::waitFor(model_->select(route('3'), generation, revision));  // a starter route is no Advanced route
  EXPECT_EQ(model_->advancedSelection()->routeId, hex('1'));
  QCoro::waitFor(model_->select(route('2'), generation, revision));
  EXPECT_EQ(model_->advancedSelection()->routeId, hex('2'));
  // Stored under the container's id and not the network key, with the route id before the slash.
  EXPECT_EQ(Preferences::open(dir_.path())->getString("kalo_route_containers_7_container_box-1"),
            hex('2') + "/" + hex('e'));

  adapter_->answers = {{200, connectAnswer({{"proxy", hex('2')}})}};
  std::optional<ContainerConnection> made = connect({.selected = route('2')});
  ASSERT_TRUE(made);
  EXPECT_EQ(model_->selectionForHandover(*made)->routeId, hex('2'));
  // The same connection as if it had been made automatically. With no selected route there is
  // nothing to hand over.
  ContainerConnection unselected = *made;
  unselected.selected.reset();
  EXPECT_FALSE(model_->selectionForHandover(unselected));
  // The same network, the route no longer confirmed but still served: kept.
  adapter_->answers = {{200, snapshotBody(Json::array({routeOf('2', "FR", "starter")}))}};
  ASSERT_FALSE(getSnapshot(/*check=*/true));
  EXPECT_EQ(model_->selectionForHandover(*made)->routeId, hex('2'));
  // Another network: the remembered route, else none.
  setNetwork(*model_, wifi("link-9"));
  // The new network has neither a snapshot nor a remembered route yet, and the old network's route
  // is not carried across.
  EXPECT_FALSE(model_->selectionForHandover(*made));
  adapter_->answers = {{200, snapshotBody(Json::array({routeOf('5'), routeOf('6', "NL")}))}};
  ASSERT_FALSE(getSnapshot());
  // The second route again, because the first could also come from the default and would not show
  // that the selection was remembered.
  const ContainerRoute remembered = model_->snapshot()->routes()[1];
  QCoro::waitFor(model_->select(remembered, model_->networkGeneration(), model_->snapshot()->revision()));
  ASSERT_TRUE(model_->selectionForHandover(*made));
  // The connection was made with route 2, but on another network the route remembered there takes
  // its place.
  EXPECT_EQ(model_->selectionForHandover(*made)->routeId, hex('6'));
}

TEST_F(RouteConnect, AtMost48SelectionKeysPerAccount) {
  serve();
  auto store = Preferences::open(dir_.path());
  // Fills the account's quota exactly. The selection of box-1 is then the 49th key and pushes out
  // old-0, the first one written.
  for (int i = 0; i < 48; ++i) store->set("kalo_route_containers_7_container_old-" + std::to_string(i), "x/y");
  store->set("kalo_route_containers_70_container_other", "x/y");  // another account's
  // Only keys of account 7 count towards the limit. Account 70 shares the first digit, so the
  // match has to include the separator after the number.
  QCoro::waitFor(model_->select(route('2'), model_->networkGeneration(), model_->snapshot()->revision()));
  EXPECT_FALSE(store->get("kalo_route_containers_7_container_old-0"));
  EXPECT_TRUE(store->get("kalo_route_containers_7_container_old-1"));
  EXPECT_TRUE(store->get("kalo_route_containers_7_container_box-1"));
  EXPECT_TRUE(store->get("kalo_route_containers_70_container_other"));
  // Again for the same container: nothing more is removed.
  QCoro::waitFor(model_->select(route('1'), model_->networkGeneration(), model_->snapshot()->revision()));
  // Writing to a key that exists does not raise the count, so old-1, now the oldest, stays.
  EXPECT_TRUE(store->get("kalo_route_containers_7_container_old-1"));
}

}  // namespace
}  // namespace kalo::app
