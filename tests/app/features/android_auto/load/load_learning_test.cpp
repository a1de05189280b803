// Load learning in virtual time over a scripted API client and a real
// preferences file: account binding, frames, hints and uploads.
#include "app/features/android_auto/load/load_learning.h"

#include "app/core/api/app_api_client.h"
#include "app/features/android_auto/load/load_probe_hints.h"
#include "app/features/android_auto/quality/quality_values.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "common/protocol/load_events.h"
#include "tests/app/features/android_auto/routes/routes_fixture.h"
#include "tests/app/support/waits.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kalo::app::testing {
namespace {

using namespace std::chrono_literals;

const std::string kRevision = "0123456789abcdef01234567";
const std::string kRevisionB = "76543210fedcba9876543210";
const std::string kContextA = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kContextB = "bbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kContextC = "cccccccccccccccccccccccc";
const std::string kRoute1 = "111111111111111111111111";
const std::string kRoute2 = "222222222222222222222222";
const std::string kTicket = "ticket_0123456789-abcdefghijklmn";  // 32 characters
const std::string kTicket2 = "ticket_9876543210-abcdefghijklmn";

Json meta(const std::string& revision = kRevision) {
  return Json{{"kaloLoadQuality", true},
              {"kaloRouteRevision", revision},
              {"kaloRoutes",
               {{"r1", {{"routeId", kRoute1}, {"tech", "vless"}}}, {"r2", {{"routeId", kRoute2}, {"tech", "vless"}}}}}};
}
LoadDirectory directoryOf(const std::string& revision = kRevision) { return *LoadDirectory::parse(meta(revision)); }

std::string eventId(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
  return text;
}

struct EventSpec {
  int n;
  std::int64_t at;
  std::string context = kContextA;
  std::string direction = "down";
  std::string outcome = "kept";
  std::string route = "r1";
};

// A load event as the engine forwards it, naming its route by tag; a failed
// one has nothing measured.
Json event(const EventSpec& spec) {
  protocol::LoadEvent e;
  e.id = eventId(spec.n);
  e.at = spec.at;
  e.route = spec.route;
  e.tech = "vless";
  e.passiveBps = 2'000'000 + spec.n;
  e.confirmedBeforeBps = 1'500'000;
  e.outcome = spec.outcome;
  e.direction = spec.direction;
  e.network = "wifi";
  e.networkContext = spec.context;
  if (spec.outcome == "failed") {
    e.passiveBps = 0;
    e.confirmedBeforeBps.reset();
  }
  EXPECT_TRUE(e.valid()) << protocol::toJson(e).dump();
  return protocol::toJson(e);
}

Json statsOf(Json events, const std::string& epoch = "epoch-1", const std::string& revision = kRevision) {
  return Json{{"routeRevision", revision}, {"epoch", epoch}, {"loadEvents", std::move(events)}};
}

ScriptedAdapter::Answer acknowledging(std::vector<std::string> ids, int status = 200) {
  return {status, Json{{"acknowledged", ids}}.dump()};
}

class LoadLearningTest : public ::testing::Test {
 public:
  LoadLearningTest() : client_(scriptedClient(adapter_)) { learning_ = make(); }
  ~LoadLearningTest() override { learning_.reset(); }

  std::unique_ptr<LoadLearning> make() {
    return std::make_unique<LoadLearning>(
        *client_, nullptr, [this] { return Preferences::open(dir_.path()); }, clock_.clock_);
  }
  std::int64_t now() const { return clock_.clock_.nowMs(); }
  std::shared_ptr<Preferences> store() { return Preferences::open(dir_.path()); }
  std::optional<Json> stored() {
    std::optional<std::string> text = store()->getString(kLoadOutcomesKey);
    return text ? decodeJson(*text) : std::nullopt;
  }
  std::vector<std::string> storedIds() {
    std::vector<std::string> ids;
    if (std::optional<Json> state = stored()) {
      for (const Json& row : (*state)["rows"]) ids.push_back(row["body"]["id"].get<std::string>());
    }
    return ids;
  }
  // Stores rows of `events` as the account's (or another owner's) state.
  void storeRows(const std::vector<Json>& events, std::int64_t account = kAccount) {
    const LoadDirectory directory = directoryOf();
    Json rows = Json::array();
    for (const Json& e : events) rows.push_back(LoadOutcome::parse(e, kRevision, now(), false, &directory)->stored());
    Json state{{"owner", qualityId("load/" + std::to_string(account))}, {"rows", rows}};
    store()->setOrThrow(kLoadOutcomesKey, state.dump());
  }

  void signIn(std::int64_t account = kAccount, const QString& token = "access-1") {
    learning_->session(QualitySession{account, token});
  }
  std::vector<Json> profile(std::optional<std::string> ticket = kTicket,
                            std::optional<LoadDirectory> directory = directoryOf(), std::int64_t account = kAccount) {
    return QCoro::waitFor(learning_->profile(account, std::move(directory), std::move(ticket)));
  }
  void observe(Json stats, std::int64_t account = kAccount) { QCoro::waitFor(learning_->observe(account, stats)); }
  // The uploads so far: their bodies.
  std::vector<Json> uploads() const {
    std::vector<Json> out;
    for (const ApiRequest& request : adapter_->seen) {
      if (request.url.path().endsWith("/auto/quality/load")) out.push_back(*decodeJson(request.body.toStdString()));
    }
    return out;
  }
  static std::vector<std::string> idsOf(const Json& upload) {
    std::vector<std::string> ids;
    for (const Json& e : upload["events"]) ids.push_back(e["id"].get<std::string>());
    return ids;
  }
  // Signed in, one outcome learned, its upload on its way with its answer
  // held back until the adapter releases it.
  bool uploadHeldOnItsWay() {
    signIn();
    profile(std::nullopt);
    observe(statsOf(Json::array({event({1, now()})})));
    ScriptedAdapter::Answer held = acknowledging({eventId(1)});
    held.held = true;
    adapter_->answers.push_back(held);
    profile(kTicket);
    return runUntil([this] { return uploads().size() == 1; }, 2000);
  }
  // Moves virtual time on. The timers that fall due fire within the move,
  // and an upload one starts reaches the adapter and has its answer handled
  // before the move returns (waits resume at once, not through the event
  // loop; the checks that an upload went right after a move hold to that);
  // what was queued on the way runs after it. So a check that nothing went
  // reads the end of the move, with no wait that hopes.
  void advance(std::chrono::milliseconds by) {
    clock_.clock_.advance(by);
    runQueued();
  }
  // Runs the events queued so far, without waiting for any to come.
  static void runQueued() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }

  InstalledClock clock_;
  QTemporaryDir dir_;
  ScriptedAdapter* adapter_ = nullptr;
  std::unique_ptr<ApiClient> client_;
  std::unique_ptr<LoadLearning> learning_;
};

TEST_F(LoadLearningTest, TicketForm) {
  EXPECT_TRUE(LoadLearning::isTicket(kTicket));
  EXPECT_FALSE(LoadLearning::isTicket(kTicket.substr(1)));
  EXPECT_FALSE(LoadLearning::isTicket(kTicket + "a"));
  EXPECT_FALSE(LoadLearning::isTicket(std::string(31, 'a') + "."));
}

// A sign-in from none reads back the account's own stored outcomes; a
// stored state of another owner, one that does not decode, or one beyond
// the size bound is removed. An unreadable or foreign state also sets the
// cut-off, so the running engine's earlier events are not learned.
TEST_F(LoadLearningTest, SignInRestoresOnlyTheAccountsOwnState) {
  struct Case {
    const char* name;
    std::function<void(LoadLearningTest&)> prepare;
    bool restored;
    bool kept;
    bool cutOff;
  };
  const std::vector<Case> cases = {
      {"own state",
       [](LoadLearningTest& t) {
         t.storeRows({event({1, t.now() - 1000})});
       },
       true, true, false},
      {"another owner",
       [](LoadLearningTest& t) {
         t.storeRows({event({1, t.now() - 1000})}, kAccount + 1);
       },
       false, false, true},
      {"not JSON", [](LoadLearningTest& t) { t.store()->setOrThrow(kLoadOutcomesKey, "{broken"); }, false, false, true},
      {"not a text", [](LoadLearningTest& t) { t.store()->setOrThrow(kLoadOutcomesKey, Json::object()); }, false, false,
       true},
      {"rows not a list",
       [](LoadLearningTest& t) {
         t.store()->setOrThrow(kLoadOutcomesKey,
                               Json{{"owner", qualityId("load/" + std::to_string(kAccount))}, {"rows", 1}}.dump());
       },
       false, false, true},
      {"oversized",
       [](LoadLearningTest& t) {
         t.storeRows({event({1, t.now() - 1000})});
         std::string text = *t.store()->getString(kLoadOutcomesKey);
         text.insert(text.size() - 1, ",\"pad\":\"" + std::string(196'608, 'p') + "\"");
         t.store()->setOrThrow(kLoadOutcomesKey, text);
       },
       false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    learning_ = make();
    store()->removeOrThrow(kLoadOutcomesKey);
    c.prepare(*this);
    const std::int64_t before = now() - 500;  // an event of the running engine before the sign-in
    advance(1ms);
    signIn();
    const std::vector<Json> hints = profile(std::nullopt);
    EXPECT_EQ(hints.size(), c.restored ? 1u : 0u);
    EXPECT_EQ(store()->get(kLoadOutcomesKey).has_value(), c.kept);
    observe(statsOf(Json::array({event({50, before, kContextB})})));
    EXPECT_EQ(storedIds().empty() || storedIds().back() != eventId(50), c.cutOff);
    learning_->session(std::nullopt);
  }
}

// Another account forgets the first one's outcomes and removes them from the
// store, and the engine run seen under the first is not learned for the
// second; signing out removes them too; a new access token keeps everything.
TEST_F(LoadLearningTest, AccountChanges) {
  signIn(kAccount, "access-1");
  profile(std::nullopt);
  observe(statsOf(Json::array({event({1, now()})}), "epoch-A"));
  ASSERT_EQ(storedIds(), std::vector<std::string>{eventId(1)});

  signIn(kAccount, "access-2");  // the same account: nothing forgotten
  learning_->newConnection();
  EXPECT_EQ(profile(std::nullopt).size(), 1u);
  EXPECT_EQ(storedIds(), std::vector<std::string>{eventId(1)});
  adapter_->answers.push_back(acknowledging({eventId(1)}));
  profile(kTicket);  // the upload goes with the new token
  ASSERT_TRUE(runUntil([this] { return uploads().size() == 1; }, 2000));
  EXPECT_EQ(adapter_->seen.back().header("authorization"), "Bearer access-2");

  signIn(kAccount + 1);
  EXPECT_TRUE(QCoro::waitFor(learning_->profile(kAccount, directoryOf(), std::nullopt)).empty());  // not its session
  EXPECT_TRUE(QCoro::waitFor(learning_->profile(kAccount + 1, directoryOf(), std::nullopt)).empty());
  EXPECT_FALSE(store()->get(kLoadOutcomesKey).has_value());
  advance(1ms);
  observe(statsOf(Json::array({event({2, now()})}), "epoch-A"), kAccount + 1);  // the ignored epoch
  EXPECT_FALSE(store()->get(kLoadOutcomesKey).has_value());
  observe(statsOf(Json::array({event({2, now() - 10}), event({3, now()})}), "epoch-B"), kAccount + 1);
  EXPECT_EQ(storedIds(), std::vector<std::string>{eventId(3)});  // before the switch: not learned

  learning_->session(std::nullopt);
  QCoro::waitFor(learning_->observe(kAccount + 1, statsOf(Json::array({event({4, now()})}), "epoch-B")));
  EXPECT_FALSE(store()->get(kLoadOutcomesKey).has_value());
  signIn(kAccount + 1);
  EXPECT_TRUE(profile(std::nullopt, directoryOf(), kAccount + 1).empty());
}

// Only frames of the current directory's revision count; the last 24 events
// of a frame are looked at; the 97th outcome pushes out the oldest; an
// unchanged frame again adds and saves nothing, but still tries an upload.
TEST_F(LoadLearningTest, ObserveLearnsEachEventOnce) {
  signIn();
  profile(std::nullopt);
  observe(statsOf(Json::array({event({1, now()})}), "epoch-1", kRevisionB));
  EXPECT_FALSE(store()->get(kLoadOutcomesKey).has_value());

  Json frame = Json::array();
  for (int n = 1; n <= 25; ++n) frame.push_back(event({n, now() - 100'000 + n}));
  observe(statsOf(frame));
  std::vector<std::string> ids = storedIds();
  ASSERT_EQ(ids.size(), 24u);
  EXPECT_EQ(ids.front(), eventId(2));

  for (int batch = 0; batch < 3; ++batch) {
    Json more = Json::array();
    for (int n = 0; n < 24; ++n) more.push_back(event({100 + batch * 24 + n, now() - 50'000 + batch * 24 + n}));
    observe(statsOf(more));
  }
  ASSERT_EQ(storedIds().size(), 96u);
  observe(statsOf(Json::array({event({500, now()})})));
  ids = storedIds();
  ASSERT_EQ(ids.size(), 96u);
  EXPECT_EQ(ids.front(), eventId(3));  // the oldest, event 2, went
  EXPECT_EQ(ids.back(), eventId(500));

  // With a ticket: the repeated frame saves nothing but uploads once the
  // wait the first answer asked for is over. The wall clock moves alone, so
  // the retry timer of that answer is not what sends.
  // Answers that store nothing themselves.
  adapter_->answers.push_back({500, ""});
  profile(kTicket);
  ASSERT_TRUE(runUntil([this] { return uploads().size() == 1; }, 2000));
  store()->removeOrThrow(kLoadOutcomesKey);
  clock_.clock_.setWallClock(now() + 31'000);
  adapter_->answers.push_back({500, ""});
  observe(statsOf(Json::array({event({500, now() - 31'000})})));
  EXPECT_FALSE(store()->get(kLoadOutcomesKey).has_value());
  EXPECT_EQ(uploads().size(), 2u);
}

// The newest outcome of each network context and direction gives a hint, at
// most four; failed outcomes, context-free ones and those of another
// revision give none. The list is kept per revision until a new connection.
TEST_F(LoadLearningTest, HintsNewestFirstOnePerContextAndDirection) {
  signIn();
  profile(std::nullopt);
  const std::int64_t t = now();
  observe(statsOf(Json::array({
      event({10, t - 6000, kContextC, "down"}),  // a fifth pair, the oldest: past the four
      event({1, t - 5000, kContextA, "down"}),
      event({2, t - 4000, kContextA, "down", "kept", "r2"}),
      event({3, t - 3000, kContextA, "up"}),
      event({4, t - 2000, kContextB, "down"}),
      event({5, t - 1000, kContextB, "up"}),
      event({9, t - 1500, kContextB, "up", "kept", "r2"}),  // older than 5 on the same pair
      event({6, t - 500, kContextB, "down", "failed"}),
      event({7, t - 400, ""}),
  })));
  learning_->newConnection();  // the first profile's list is cached
  std::vector<Json> hints = profile(std::nullopt);
  ASSERT_EQ(hints.size(), 4u);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const Json& hint : hints) seen.emplace_back(hint["networkContext"], hint["direction"]);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {kContextB, "up"}, {kContextB, "down"}, {kContextA, "up"}, {kContextA, "down"}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(hints[3]["routeId"], kRoute2);  // event 2, newer than event 1

  EXPECT_TRUE(profile(std::nullopt, directoryOf(kRevisionB)).empty());
  // Cached for the revision: a newer outcome shows only after newConnection.
  auto routeFor = [](const std::vector<Json>& list, const std::string& context, const char* direction) {
    for (const Json& hint : list) {
      if (hint["networkContext"] == context && hint["direction"] == direction) return hint["routeId"];
    }
    return Json();
  };
  EXPECT_EQ(routeFor(profile(std::nullopt), kContextA, "down"), kRoute2);
  observe(statsOf(Json::array({event({8, t - 100, kContextA, "down", "kept", "r1"})})));
  EXPECT_EQ(routeFor(profile(std::nullopt), kContextA, "down"), kRoute2);
  learning_->newConnection();
  EXPECT_EQ(routeFor(profile(std::nullopt), kContextA, "down"), kRoute1);
}

// What each answer to an upload leads to: the next attempt's time, or none.
TEST_F(LoadLearningTest, UploadAnswers) {
  struct Case {
    const char* name;
    ScriptedAdapter::Answer answer;
    std::optional<std::chrono::seconds> next;  // when the remaining events go
  };
  const std::vector<Case> cases = {
      {"nothing acknowledged", acknowledging({}), 30s},
      {"one acknowledged", acknowledging({eventId(1)}), 1s},
      {"409", {409, ""}, std::nullopt},
      {"404", {404, ""}, std::nullopt},
      {"403", {403, ""}, std::nullopt},
      {"500 with Retry-After", {500, "", {{"Retry-After", "120"}}}, 120s},
      {"503 with Retry-After 0", {503, "", {{"Retry-After", "0"}}}, 30s},
      {"200 without a list", {200, "{\"acknowledged\":1}"}, 30s},
      {"network error", {0, "", {}, http::Error{http::Error::Kind::Transport, "refused"}}, 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    learning_ = make();
    adapter_->seen.clear();
    adapter_->answers.clear();
    store()->removeOrThrow(kLoadOutcomesKey);
    signIn();
    profile(std::nullopt);
    observe(statsOf(Json::array({event({1, now() - 10}), event({2, now()})})));
    adapter_->answers.push_back(c.answer);
    adapter_->answers.push_back(acknowledging({eventId(1), eventId(2)}));
    profile(kTicket);
    ASSERT_TRUE(runUntil([this] { return uploads().size() == 1; }, 2000));
    const Json first = uploads()[0];
    EXPECT_EQ(first["ticket"], kTicket);
    EXPECT_EQ(idsOf(first), (std::vector<std::string>{eventId(1), eventId(2)}));
    EXPECT_EQ(adapter_->seen[0].header("authorization"), "Bearer access-1");
    EXPECT_EQ(adapter_->seen[0].extras.accountId, kAccount);
    if (c.next) {
      advance(*c.next - 1ms);
      EXPECT_EQ(uploads().size(), 1u);
      advance(1ms);
      ASSERT_EQ(uploads().size(), 2u);
      const std::vector<std::string> expected = c.answer.status == 200 && c.next == 1s
                                                    ? std::vector<std::string>{eventId(2)}
                                                    : std::vector<std::string>{eventId(1), eventId(2)};
      EXPECT_EQ(idsOf(uploads()[1]), expected);
    } else {
      advance(3600s);
      EXPECT_EQ(uploads().size(), 1u);
    }
    learning_->session(std::nullopt);
  }
}

// At most 8 events an upload; acknowledged batches follow a second apart;
// nothing goes once the ticket's 900 s have passed; outcomes of another
// revision wait for a profile of theirs.
TEST_F(LoadLearningTest, UploadBatchesWithinTheTicketsLife) {
  signIn();
  profile(std::nullopt);
  Json frame = Json::array();
  for (int n = 1; n <= 20; ++n) frame.push_back(event({n, now() - 100 + n}));
  observe(statsOf(frame));
  adapter_->answers.push_back(
      acknowledging({eventId(1), eventId(2), eventId(3), eventId(4), eventId(5), eventId(6), eventId(7), eventId(8)}));
  profile(kTicket);
  ASSERT_TRUE(runUntil([this] { return uploads().size() == 1; }, 2000));
  EXPECT_EQ(idsOf(uploads()[0]).size(), 8u);
  adapter_->answers.push_back(acknowledging({}));  // the second batch: none taken
  advance(1s);
  ASSERT_EQ(uploads().size(), 2u);
  EXPECT_EQ(idsOf(uploads()[1]).front(), eventId(9));

  // Retries every 30 s until the ticket runs out 900 s after the profile.
  for (int i = 0; i < 40; ++i) {
    adapter_->answers.push_back(acknowledging({}));
    advance(30s);
  }
  // At 0 s, 1 s, then 31 s to 871 s: the wait after that one ends past 900 s.
  const std::size_t sent = uploads().size();
  EXPECT_EQ(sent, 31u);
  advance(3600s);
  EXPECT_EQ(uploads().size(), sent);
  observe(statsOf(Json::array({event({30, now()})})));  // learned, but the ticket is over
  EXPECT_EQ(uploads().size(), sent);

  // A profile of revision B: the outcomes of revision A wait.
  adapter_->answers.push_back(acknowledging({}));
  profile(kTicket, directoryOf(kRevisionB));
  advance(1s);
  EXPECT_EQ(uploads().size(), sent);
  profile(kTicket);
  EXPECT_TRUE(runUntil([&] { return uploads().size() == sent + 1; }, 2000));
}

// An answer that comes after the account changed is void: nothing is marked
// and no retry is set up for the new account.
TEST_F(LoadLearningTest, AnswerAfterASessionChangeIsIgnored) {
  ASSERT_TRUE(uploadHeldOnItsWay());
  signIn(kAccount + 1);
  adapter_->release();  // the answer is handled within
  runQueued();
  EXPECT_FALSE(store()->get(kLoadOutcomesKey).has_value());
  advance(3600s);
  EXPECT_EQ(uploads().size(), 1u);
}

// The service's probe hints are asked for only for the session's account,
// a profile with a directory and a load ticket; an account change starts
// them afresh, without the spacing of the old account's fetch.
TEST_F(LoadLearningTest, ProbeHintsNeedTheAccountADirectoryAndATicket) {
  auto link = []() -> QCoro::Task<QualityLink> { co_return wifi(); };
  learning_ = std::make_unique<LoadLearning>(
      *client_, std::make_unique<LoadProbeHints>(*client_, link, clock_.clock_),
      [this] { return Preferences::open(dir_.path()); }, clock_.clock_);
  signIn();
  auto asked = [this] {
    return std::count_if(adapter_->seen.begin(), adapter_->seen.end(),
                         [](const ApiRequest& r) { return r.url.path().endsWith("/auto/quality/load/hints"); });
  };
  auto global = [this](std::int64_t account, std::optional<LoadDirectory> directory,
                       std::optional<std::string> ticket) {
    return QCoro::waitFor(learning_->globalHints(account, std::move(directory), std::move(ticket)));
  };
  EXPECT_TRUE(global(kAccount + 1, directoryOf(), kTicket).empty());
  EXPECT_TRUE(global(kAccount, std::nullopt, kTicket).empty());
  EXPECT_TRUE(global(kAccount, directoryOf(), kTicket.substr(1)).empty());
  EXPECT_TRUE(global(kAccount, directoryOf(), std::nullopt).empty());
  EXPECT_EQ(asked(), 0);

  Json entries = Json::array();
  for (const char* direction : {"down", "up"}) {
    entries.push_back({{"route", kRoute1}, {"alternative", kRoute2}, {"network", "wifi"}, {"direction", direction}});
  }
  const ScriptedAdapter::Answer answer{200, Json{{"hints", entries}}.dump()};
  adapter_->answers = {answer, answer};
  const std::vector<Json> hints = global(kAccount, directoryOf(), kTicket);
  EXPECT_EQ(asked(), 2);
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0]["direction"], "down");
  EXPECT_EQ(hints[0]["fromId"], kRoute1);
  EXPECT_EQ(hints[0]["routeId"], kRoute2);

  EXPECT_TRUE(global(kAccount, directoryOf(), kTicket2).empty());  // within 240 s of the last fetch
  EXPECT_EQ(asked(), 2);
  signIn(kAccount + 1);
  adapter_->answers = {answer, answer};
  EXPECT_EQ(global(kAccount + 1, directoryOf(), kTicket2).size(), 2u);
  EXPECT_EQ(asked(), 4);
}

// Disposed: the upload in flight is cancelled, its answer changes nothing,
// and nothing is learned or sent any more.
TEST_F(LoadLearningTest, DisposeEndsTheUploadAndForgetsTheSession) {
  ASSERT_TRUE(uploadHeldOnItsWay());
  ASSERT_TRUE(adapter_->seen.back().cancelToken);
  const CancelToken upload = *adapter_->seen.back().cancelToken;

  learning_->dispose();
  EXPECT_TRUE(upload.isCancelled());
  adapter_->release();  // the answer is handled within
  runQueued();
  observe(statsOf(Json::array({event({2, now()})})));
  EXPECT_EQ(storedIds(), std::vector<std::string>{eventId(1)});
  EXPECT_FALSE(stored()->dump().find("\"ack\":true") != std::string::npos);
  advance(3600s);
  EXPECT_EQ(uploads().size(), 1u);
}

class SwitchableAuth final : public AuthNotifier {
 public:
  using AuthNotifier::AuthNotifier;
  void set(AuthState state) { setState(std::move(state)); }
};

// The app's load learning follows the session: the signed-in account's
// token goes with its uploads, a new token at once, and signing out
// removes what was learned.
TEST(LoadLearningProvider, FollowsTheSessionState) {
  InstalledClock clock;
  const auto stored = [] { return Preferences::openDefault()->get(kLoadOutcomesKey).has_value(); };
  Preferences::openDefault()->removeOrThrow(kLoadOutcomesKey);
  ProviderContainer providers;
  ScriptedAdapter* adapter = nullptr;
  providers.override(appApiClientProvider, [&adapter](ProviderContainer&) { return scriptedClient(adapter); });
  SwitchableAuth* auth = nullptr;
  providers.override(authNotifierProvider, [&auth](ProviderContainer& c) {
    auto made = std::make_unique<SwitchableAuth>(c);
    auth = made.get();
    return made;
  });
  providers.read(authNotifierProvider);
  auth->set(signedIn(kAccount, "token-1"));

  LoadLearning& learning = providers.read(loadLearningProvider);
  auto uploadsWith = [&adapter](const std::string& token) {
    return std::count_if(adapter->seen.begin(), adapter->seen.end(), [&token](const ApiRequest& r) {
      return r.url.path().endsWith("/auto/quality/load") && r.header("authorization") == "Bearer " + token;
    });
  };
  QCoro::waitFor(learning.profile(kAccount, directoryOf(), std::nullopt));
  QCoro::waitFor(learning.observe(kAccount, statsOf(Json::array({event({1, clock.clock_.nowMs()})}))));
  EXPECT_TRUE(stored());
  adapter->answers.push_back(acknowledging({eventId(1)}));
  QCoro::waitFor(learning.profile(kAccount, directoryOf(), kTicket));
  EXPECT_TRUE(runUntil([&] { return uploadsWith("token-1") == 1; }, 2000));

  auth->set(signedIn(kAccount, "token-2"));
  clock.clock_.advance(2s);
  adapter->answers.push_back(acknowledging({eventId(2)}));
  QCoro::waitFor(learning.observe(kAccount, statsOf(Json::array({event({2, clock.clock_.nowMs()})}))));
  EXPECT_TRUE(runUntil([&] { return uploadsWith("token-2") == 1; }, 2000));

  auth->set(AuthUnauthenticated{});
  EXPECT_TRUE(runUntil([&] { return !stored(); }, 2000));
  QCoro::waitFor(learning.observe(kAccount, statsOf(Json::array({event({3, clock.clock_.nowMs()})}))));
  EXPECT_FALSE(stored());
}

}  // namespace
}  // namespace kalo::app::testing
