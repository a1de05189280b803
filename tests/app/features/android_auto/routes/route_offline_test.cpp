// The offline lease in route containers: when a lease may be used, the
// record of a lease connection, the attempt history made from the engine's
// route events, and both surviving a restart.
#include "app/core/storage/preferences.h"
#include "app/features/android_auto/routes/route_containers.h"
#include "platform/secure_store.h"
#include "tests/app/features/android_auto/routes/lease_fixture.h"
#include "tests/app/support/virtual_requests.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr std::int64_t kNowMs = kNowSeconds * 1000;
// The numbers are account 7, device 31 and device generation 2, in the order deviceToken() takes
// them. Records of another account or device fall outside this prefix, and the helpers below would
// not see them.
constexpr char kHistoryPrefix[] = "brio_attempt_7_31_2_";

// The number and the time are Json so that a test can pass a float for a whole number. The default
// time lies 500 ms into the second, which shows the cut to whole seconds: kNowMs + 500 is recorded
// as kNowSeconds.
Json event(Json seq, const char* tag = "r1", const char* phase = "route_selected", Json at = kNowMs + 500) {
  Json e = Json::object();
  e["phase"] = phase;
  e["tag"] = tag;
  e["seq"] = std::move(seq);
  e["at"] = std::move(at);
  return e;
}

Json stats(Json events, const std::string& epoch = "e-1", const std::string& revision = hex('b')) {
  return Json{{"epoch", epoch}, {"routeRevision", revision}, {"routeEvents", std::move(events)}};
}

// Throws where a test body would assert: the gtest ASSERT macros return without a value, so they
// can't be used in a function that returns a profile.
AutoProfile leaseProfile(const Json& lease = leaseOf()) {
  std::optional<AutoProfile> profile = MobileLease::select(lease, withDevice(), std::nullopt, kNowSeconds);
  if (!profile) throw std::runtime_error("no lease profile");
  return *profile;
}

// Drives the model and checks mostly what it left in the preferences folder, which the helpers
// open for themselves. Tests bind a network first, since a remembered record holds the network key
// of that moment.
class OfflineLeaseTest : public LeaseFixture {
 protected:
  void bind(RouteContainers& model, const QualityLink& link = cellular()) {
    model.setFlushes({}, {});
    setNetwork(model, link, withDevice());
  }
  // The model on cellular, with the service's last container call
  // unanswered (503) when `unavailable`.
  void bindUnavailable(bool unavailable, const QualityLink& link = cellular()) {
    bind(*model_, link);
    adapter_->answers = {{unavailable ? 503 : 200, snapshotBody(Json::array({routeOf('1')}))}};
    getSnapshot();
    ASSERT_EQ(model_->serverUnavailable(), unavailable);
  }
  void events(const Json& statistics, std::optional<std::string> attempt = kAttempt, RouteContainers* model = nullptr) {
    QCoro::waitFor((model ? model : model_.get())->offlineEvents(withDevice(), std::move(attempt), statistics));
  }
  std::shared_ptr<Preferences> store() { return Preferences::open(dir_.path()); }
  std::optional<Json> activeRecord() {
    const std::optional<std::string> text = store()->getString(kActiveKey);
    return text ? decodeJson(*text) : std::nullopt;
  }
  // The attempt-history records, oldest first.
  std::vector<Json> history() {
    std::vector<std::string> keys;
    for (const std::string& key : store()->keys()) {
      if (key.starts_with(kHistoryPrefix)) keys.push_back(key);
    }
    // Sorting the keys as text gives the order of recording, not that of measuredAt: events 5 and
    // 3, recorded in that order, come back as 5, 3.
    std::sort(keys.begin(), keys.end());
    std::vector<Json> out;
    for (const std::string& key : keys) out.push_back(Json::parse(*store()->getString(key)));
    return out;
  }
  std::vector<std::int64_t> historySeconds() {
    std::vector<std::int64_t> out;
    for (const Json& record : history()) out.push_back(record["measuredAt"].get<std::int64_t>());
    return out;
  }
  // For cases that share one folder: without it the records of one case would be counted in the
  // next.
  void clearHistory() {
    for (const std::string& key : store()->keys()) {
      if (key.starts_with(kHistoryPrefix)) store()->remove(key);
    }
  }
  std::optional<AutoProfile> offline(bool afterNetworkError, const AuthAuthenticated& auth = withDevice()) {
    return QCoro::waitFor(model_->offline(auth, afterNetworkError));
  }
};

// Two conditions must hold together: the link is cellular, and the service is out of reach, either
// because its last answer was a 503 or because the caller comes from a network error. Ethernet
// with both signs of an outage is still refused.
TEST_F(OfflineLeaseTest, TheLeaseIsOnlyForCellularWhenTheServiceIsOutOfReach) {
  const struct {
    const char* what;
    bool unavailable;
    bool afterNetworkError;
    QualityLink link;
    bool usable;
  } cases[] = {
      {"reachable", false, false, cellular(), false},
      {"after a network error", false, true, cellular(), true},
      {"unavailable", true, false, cellular(), true},
      {"wifi after a network error", false, true, wifi(), false},
      {"ethernet, unavailable", true, true, QualityLink{std::nullopt, "ethernet", "eth-1", "eth0", true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model_ = makeModel();
    bindUnavailable(c.unavailable, c.link);
    // The read count shows that the conditions are checked before the secure store is touched: a
    // refused case adds 0 reads, a usable one exactly 1.
    const int readsBefore = secure_.reads();
    EXPECT_EQ(sectionOf(offline(c.afterNetworkError)),
              c.usable ? std::optional<std::string>("domestic") : std::nullopt);
    EXPECT_EQ(secure_.reads() - readsBefore, c.usable ? 1 : 0);
  }
}

// The first answer teaches the model the country DE, the second makes the service unavailable,
// without which the lease would be refused. With DE the ordinary section is chosen; the test
// above, without a country, gets the domestic one.
TEST_F(OfflineLeaseTest, TheLeaseFitsTheNetworksCountryAndTheModelsAccount) {
  bind(*model_);
  adapter_->answers = {{200, snapshotBody(Json::array({routeOf('1')}), R"("networkCountry":"DE")")}, {503, ""}};
  getSnapshot();
  getSnapshot(true);
  ASSERT_TRUE(model_->serverUnavailable());
  EXPECT_EQ(sectionOf(offline(false)), "ordinary");
  // A session of another account, with a lease of its own.
  const AuthAuthenticated other = signedIn(8, deviceToken(8, 31, 2));
  Json lease = leaseOf();
  lease["account"] = 8;
  secure_.entries()["brio_mobile_lease_8_31_2"] = leaseText(lease);
  // The other account's lease can be read on its own, so the refusal below comes from the model,
  // whose network was set for account 7, and not from a missing lease.
  ASSERT_TRUE(QCoro::waitFor(MobileLease::read(other, "cellular", std::nullopt)));
  EXPECT_FALSE(offline(true, other));
  model_->dispose();
  EXPECT_FALSE(offline(true));
}

// The read of the secure store is held, the model is changed, and the read is let go. The model's
// state has to be looked at again after the read, because what was checked before it may no longer
// hold.
TEST_F(OfflineLeaseTest, AModelThatMovedOnDuringTheReadGetsNoLease) {
  const struct {
    const char* what;
    std::function<void()> duringRead;
  } cases[] = {
      {"the same network", [] {}},
      {"another network", [this] { setNetwork(*model_, cellular("cell-2"), withDevice()); }},
      {"disposed", [this] { model_->dispose(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model_ = makeModel();
    bindUnavailable(true);
    hold_.close();
    auto outcome = std::make_shared<std::optional<Outcome<std::optional<AutoProfile>>>>();
    QCoro::Task<> running = intoOutcome(model_->offline(withDevice()), outcome);
    ASSERT_FALSE(*outcome);
    c.duringRead();
    hold_.open();
    ASSERT_TRUE(runUntil([&] { return outcome->has_value(); }, 5'000));
    EXPECT_EQ((*outcome)->value->has_value(), std::string(c.what) == "the same network");
  }
}

// The text is compared as a whole, so the order of the members counts too. The record copies what
// later checks need: the lease's end, the network of the moment and the route id behind each tag.
TEST_F(OfflineLeaseTest, RememberOfflineStoresTheRecordOfTheLeaseConnection) {
  bind(*model_);
  model_->rememberOffline(withDevice(), kAttempt, leaseProfile());
  Json expected = Json::object();
  expected["attempt"] = kAttempt;
  expected["revision"] = hex('b');
  expected["until"] = kNowSeconds + 3'600;
  expected["network"] = *model_->networkKey();
  expected["transport"] = "cellular";
  // The id of r3 is kept although it is no valid route id, and r4 is absent because its entry was
  // no object. Events of both are dropped later, when the history is made.
  expected["tags"] = Json{{"r1", hex('1')}, {"r2", hex('2')}, {"r3", "not-a-route"}};
  // Counting starts at 0, so the first event number that can be recorded is 1. There is no engine
  // member yet; the first accepted statistics add it.
  expected["seq"] = 0;
  EXPECT_EQ(store()->getString(kActiveKey), expected.dump());
}

// The grammar allows numbers of any size: a profile with one beyond a double
// is remembered, a route id of one kept as written, and a model that reads
// the record afresh records its connection's events.
TEST_F(OfflineLeaseTest, ANumberBeyondADoubleInTheProfileKeepsTheRecord) {
  // A double ends near 1.8e308, so 1E400 can't be put in as an ordinary number. Zeros mark the two
  // places and are replaced in the text; 7 and 11 are the lengths of the pieces taken out, name,
  // colon and zero.
  Json lease = leaseOf();
  lease["domestic"]["outbounds"][0]["mtu"] = 0;
  lease["domestic"]["meta"]["kaloRoutes"]["r3"]["routeId"] = 0;
  std::string text = lease.dump();
  text.replace(text.find(R"("mtu":0)"), 7, R"("mtu":1E400)");
  text.replace(text.find(R"("routeId":0)"), 11, R"("routeId":1E400)");
  const std::optional<Json> decoded = decodeKeepingNumbers(text);
  ASSERT_TRUE(decoded);
  bind(*model_);
  model_->rememberOffline(withDevice(), kAttempt, leaseProfile(*decoded));
  const std::optional<std::string> stored = store()->getString(kActiveKey);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find(R"("tags":{"r1":")" + hex('1') + R"(","r2":")" + hex('2') + R"(","r3":1E400})"),
            std::string::npos)
      << *stored;

  // The second model has nothing in memory and must read the record, 1E400 included, from the
  // store. The unusable id under r3 must not cost the events of r1.
  std::unique_ptr<RouteContainers> fresh = makeModel();
  bind(*fresh);
  events(stats(Json::array({event(1)})), kAttempt, fresh.get());
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(OfflineLeaseTest, AProfileWithoutRoutesOrADeviceIsNotRemembered) {
  bind(*model_);
  // The three calls lack one thing each: the route map, a device in the token, the attempt id. The
  // rest is in order, so a refusal has a single cause.
  Json noRoutes = leaseOf();
  noRoutes["domestic"]["meta"].erase("kaloRoutes");
  model_->rememberOffline(withDevice(), kAttempt, leaseProfile(noRoutes));
  model_->rememberOffline(signedIn(), kAttempt, leaseProfile());
  model_->rememberOffline(withDevice(), "", leaseProfile());
  EXPECT_FALSE(store()->get(kActiveKey));
  events(stats(Json::array({event(1)})));
  EXPECT_TRUE(history().empty());
}

// A lease profile without a route revision replaces the record before it,
// and no statistics match it: its connection records no events.
TEST_F(OfflineLeaseTest, AProfileWithoutRevisionReplacesTheRecordAndRecordsNothing) {
  bind(*model_);
  Json noRevision = leaseOf();
  noRevision["domestic"]["meta"].erase("kaloRouteRevision");
  Json emptyRevision = leaseOf();
  emptyRevision["domestic"]["meta"]["kaloRouteRevision"] = "";
  for (const Json& lease : {noRevision, emptyRevision}) {
    // A good record comes first, so that the null revision read below proves that it was replaced
    // and not merely left alone.
    model_->rememberOffline(withDevice(), kAttempt, leaseProfile());
    model_->rememberOffline(withDevice(), kAttempt, leaseProfile(lease));
    const std::optional<Json> stored = decodeJson(store()->getString(kActiveKey).value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_TRUE((*stored)["revision"].is_null());
    events(stats(Json::array({event(1)})));
    // An empty revision in the statistics must not count as equal to the stored null.
    events(stats(Json::array({event(1)}), "e-1", ""));
    EXPECT_TRUE(history().empty());
  }
}

TEST_F(OfflineLeaseTest, RouteEventsOfTheRightKindsBecomeAttemptHistoryOnce) {
  bind(*model_);
  model_->rememberOffline(withDevice(), kAttempt, leaseProfile());
  // The three broken events have numbers of their own, above the highest one recorded, so the
  // missing member is what refuses them and not a repeated number.
  Json noTag = event(7);
  noTag.erase("tag");
  Json noAt = event(9);
  noAt.erase("at");
  Json noPhase = event(12);
  noPhase.erase("phase");
  events(stats(Json::array({
      event(1), event(2, "r2", "first_data", kNowMs + 1'999), event(3, "r1", "route_switched", kNowMs + 3'000),
      event(4, "r1", "connected"),            // another phase
      event(5, "r3"),                         // a tag whose route id is no route id
      event(6, "r9"),                         // a tag of no route
      noTag,                                  //
      event(8.0),                             // a float sequence number
      noAt,                                   //
      event(10, "r1", "first_data", 1.7e12),  // a float time
      "an event",                             //
      event(0),                               // at or below the stored number
      event(-1),                              //
      event(2, "r1", "first_data"),           // a number already recorded
      event(11, "r4"),                        // a tag whose entry was no object
      noPhase,                                //
  })));
  const std::vector<Json> recorded = history();
  ASSERT_EQ(recorded.size(), 3u);
  // The milliseconds are dropped, not rounded: 500 ms gives kNowSeconds, 1'999 ms gives one second
  // more and not two, 3'000 ms gives three.
  const struct {
    const char* stage;
    std::string route;
    std::int64_t measuredAt;
  } expected[] = {{"route_selected", hex('1'), kNowSeconds},
                  {"first_data", hex('2'), kNowSeconds + 1},
                  {"route_switched", hex('1'), kNowSeconds + 3}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recorded[i]["attempt"], kAttempt);
    EXPECT_EQ(recorded[i]["stage"], expected[i].stage);
    EXPECT_EQ(recorded[i]["routeId"], expected[i].route);
    EXPECT_EQ(recorded[i]["measuredAt"], expected[i].measuredAt);
    EXPECT_EQ(recorded[i]["transport"], "cellular");
  }
  // The stored number is that of the highest recorded event.
  const std::optional<Json> record = activeRecord();
  ASSERT_TRUE(record);
  // Refused events don't raise the number: the list goes up to 12, yet 3 is stored, so a valid
  // event 4 could still be recorded later.
  EXPECT_EQ((*record)["seq"], 3);
  EXPECT_EQ((*record)["engine"], "e-1");
  EXPECT_EQ(record->items().begin().key(), "attempt");
  // Nothing is recorded again.
  events(stats(Json::array({event(1), event(2, "r2", "first_data"), event(3, "r1", "route_switched")})));
  EXPECT_EQ(history().size(), 3u);
}

TEST_F(OfflineLeaseTest, EventsOutOfOrderAreRecordedOnce) {
  bind(*model_);
  model_->rememberOffline(withDevice(), kAttempt, leaseProfile());
  // Event 3 stands after 5 in the same list and is still recorded. The numbers are held against
  // the one stored before the call, here 0, and not against the highest seen so far in the list.
  const Json listed =
      Json::array({event(5, "r1", "route_selected", kNowMs + 5'000), event(3, "r1", "first_data", kNowMs + 3'000)});
  events(stats(listed));
  EXPECT_EQ(historySeconds(), (std::vector<std::int64_t>{kNowSeconds + 5, kNowSeconds + 3}));
  // The highest number is stored, not the last one. With 3 stored, event 5 would pass again in the
  // next call and be recorded twice.
  EXPECT_EQ((*activeRecord())["seq"], 5);
  events(stats(listed));
  EXPECT_EQ(history().size(), 2u);
  Json more = listed;
  more.push_back(event(6, "r2", "route_switched", kNowMs + 6'000));
  events(stats(more));
  EXPECT_EQ(historySeconds(), (std::vector<std::int64_t>{kNowSeconds + 5, kNowSeconds + 3, kNowSeconds + 6}));
}

TEST_F(OfflineLeaseTest, EventIdsAreNameBasedOnTheAttemptEpochAndNumber) {
  bind(*model_);
  model_->rememberOffline(withDevice(), kAttempt, leaseProfile());
  events(stats(Json::array({event(5), event(6)})));
  // uuid5(UUID(attempt), "e-1/5") and ".../6", as Python's uuid module makes them.
  std::vector<Json> recorded = history();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["eventId"], "8a2f4737-26e2-5478-8876-d88bc672a521");
  EXPECT_EQ(recorded[1]["eventId"], "5916c587-47c0-52e7-a465-7fb92fd50f22");
  // The same connection remembered afresh records the same events under the same ids.
  model_->rememberOffline(withDevice(), kAttempt, leaseProfile());
  // Remembering set the number back to 0, so event 5 is recorded a second time. The equal id is
  // what shows the two records to be one event.
  events(stats(Json::array({event(5)})));
  recorded = history();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[2]["eventId"], recorded[0]["eventId"]);
  // Another epoch names other events.
  model_->rememberOffline(withDevice(), kAttempt, leaseProfile());
  events(stats(Json::array({event(5)}), "e-2"));
  EXPECT_NE(history().back()["eventId"], recorded[0]["eventId"]);
}

TEST_F(OfflineLeaseTest, TheRecordBindsTheAttemptFirstAndThenTheEngineEpoch) {
  bind(*model_);
  model_->rememberOffline(withDevice(), kAttempt, leaseProfile());
  // Statistics of another attempt, or without one, must leave the record unbound. If they could
  // set the engine, the epoch of the right connection would be shut out afterwards.
  events(stats(Json::array({event(1)})), "0e5a2f44-1b7d-4c52-8a36-2f1f6a3d9b10");
  events(stats(Json::array({event(1)})), std::nullopt);
  EXPECT_TRUE(history().empty());
  EXPECT_FALSE(activeRecord()->contains("engine"));

  events(stats(Json::array({event(1)})), kAttempt);
  EXPECT_EQ(history().size(), 1u);
  // Bound to epoch e-1: the attempt id no longer matters, the epoch does.
  events(stats(Json::array({event(2)}), "e-2"), kAttempt);
  EXPECT_EQ(history().size(), 1u);
  events(stats(Json::array({event(2)}), "e-1"), std::nullopt);
  EXPECT_EQ(history().size(), 2u);
  EXPECT_EQ((*activeRecord())["engine"], "e-1");
}

TEST_F(OfflineLeaseTest, EventsNeedTheRecordsNetworkRevisionAndACellularTransport) {
  bind(*model_);
  const std::string network = *model_->networkKey();
  // Written by hand and not by rememberOffline(), so that a case can spoil a single member.
  // Unspoiled, it matches the default statistics and the bound network, as the first case proves.
  const auto record = [&] {
    Json r = Json::object();
    r["attempt"] = kAttempt;
    r["revision"] = hex('b');
    r["until"] = kNowSeconds + 3'600;
    r["network"] = network;
    r["transport"] = "cellular";
    r["tags"] = Json{{"r1", hex('1')}};
    r["seq"] = 0;
    return r;
  };
  // The refused cases spoil the record, the statistics or, for the empty revision, both: two equal
  // but empty revisions are still no match.
  const struct {
    const char* what;
    std::function<void(Json&)> change;  // of the record
    Json statistics;
    bool recorded;
  } cases[] = {
      {"as remembered", {}, stats(Json::array({event(1)})), true},
      {"another route revision", {}, stats(Json::array({event(1)}), "e-1", hex('c')), false},
      {"no route revision in the statistics",
       {},
       Json{{"epoch", "e-1"}, {"routeEvents", Json::array({event(1)})}},
       false},
      {"no epoch", {}, Json{{"routeRevision", hex('b')}, {"routeEvents", Json::array({event(1)})}}, false},
      {"no events", {}, stats(Json::array()), false},
      {"an empty revision", [](Json& r) { r["revision"] = ""; }, stats(Json::array({event(1)}), "e-1", ""), false},
      {"no revision", [](Json& r) { r.erase("revision"); }, stats(Json::array({event(1)})), false},
      {"another network", [](Json& r) { r["network"] = "elsewhere"; }, stats(Json::array({event(1)})), false},
      {"no network", [](Json& r) { r["network"] = nullptr; }, stats(Json::array({event(1)})), false},
      {"another transport", [](Json& r) { r["transport"] = "wifi"; }, stats(Json::array({event(1)})), false},
      {"no end", [](Json& r) { r.erase("until"); }, stats(Json::array({event(1)})), false},
      {"an end as text", [](Json& r) { r["until"] = "1700003600"; }, stats(Json::array({event(1)})), false},
      {"an attempt that is no UUID", [](Json& r) { r["attempt"] = "attempt-1"; }, stats(Json::array({event(1)})),
       false},
      {"no number", [](Json& r) { r.erase("seq"); }, stats(Json::array({event(1)})), false},
      {"an epoch that is no text", [](Json& r) { r["engine"] = 1; }, stats(Json::array({event(1)})), false},
      {"no object", [](Json& r) { r = Json::array({r}); }, stats(Json::array({event(1)})), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json written = record();
    // Cases without a change hold an empty function, and calling one would throw.
    if (c.change) c.change(written);
    store()->set(kActiveKey, written.dump());
    // A new model finds the record in the store.
    std::unique_ptr<RouteContainers> model = makeModel();
    bind(*model);
    events(c.statistics, kAttempt, model.get());
    EXPECT_EQ(history().size(), c.recorded ? 1u : 0u);
    clearHistory();
  }

  // A lease connection on wifi records nothing, its record matching or not.
  std::unique_ptr<RouteContainers> model = makeModel();
  bind(*model, wifi());
  // The model makes this record itself, with the right attempt, network and revision, so the
  // transport alone stands in the way.
  model->rememberOffline(withDevice(), kAttempt, leaseProfile());
  events(stats(Json::array({event(1)})), kAttempt, model.get());
  EXPECT_TRUE(history().empty());
}

TEST_F(OfflineLeaseTest, AnExpiredRecordIsRemoved) {
  bind(*model_);
  Json lease = leaseOf();
  lease["expiresAt"] = kNowSeconds + 10;
  model_->rememberOffline(withDevice(), kAttempt, leaseProfile(lease));
  // At 9.999 s the record still counts; at exactly 10 s, the lease's expiresAt, it is over. The
  // call that finds it expired records nothing and deletes it.
  clock_.clock_.advance(9'999ms);
  events(stats(Json::array({event(1)})));
  EXPECT_EQ(history().size(), 1u);
  clock_.clock_.advance(1ms);
  events(stats(Json::array({event(2)})));
  EXPECT_EQ(history().size(), 1u);
  EXPECT_FALSE(store()->get(kActiveKey));
  // Gone from memory too: a later record is needed before anything is recorded.
  store()->set(kActiveKey, "{}");
  events(stats(Json::array({event(3)})));
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(OfflineLeaseTest, ACallWhileAnotherRunsDoesNothing) {
  bind(*model_);
  // The snapshot asks for the attempt history: the first note sends it, and
  // while that request is made a second call comes.
  adapter_->answers = {{200, snapshotBody(Json::array({routeOf('1')}), R"("attemptHistory":true)")}};
  getSnapshot();
  model_->rememberOffline(withDevice(), kAttempt, leaseProfile());
  const Json statistics = stats(Json::array({event(1), event(2), event(3)}));
  // Lets a single nested call happen. Otherwise each further history request could start another
  // one from inside the handler.
  int overlapping = 0;
  std::vector<QCoro::Task<>> inner;
  adapter_->onFetch = [&](const ApiRequest& request) {
    if (!request.url.path().endsWith("/attempt-history") || overlapping > 0) return;
    ++overlapping;
    inner.push_back(model_->offlineEvents(withDevice(), kAttempt, statistics));
  };
  // The handler runs inside the adapter's fetch, so the nested call begins while this one still
  // waits for its answer. The script is empty by then and the request gets a 404, yet the three
  // records stay in the store.
  events(statistics);
  ASSERT_EQ(overlapping, 1);
  ASSERT_TRUE(runUntil([&] { return inner.front().isReady(); }, 5'000));
  EXPECT_EQ(history().size(), 3u);
  // Once it ended, calls run again.
  events(stats(Json::array({event(4)})));
  EXPECT_EQ(history().size(), 4u);
}

// A lease in the user's real store and the active record in the
// preferences file come back for new objects over the same folders.
TEST_F(OfflineLeaseTest, TheLeaseAndTheActiveRecordSurviveARestart) {
  QTemporaryDir secureDir;
  const std::string text = leaseText(leaseOf());
  platform::openSecureStore(secureDir.path().toStdString())->write(kLeaseKey, text);
  // No file of the store may show the key's name, or 16 characters from the middle of the lease
  // text, as plain bytes.
  for (const QString& name : QDir(secureDir.path()).entryList(QDir::Files)) {
    SCOPED_TRACE(name.toStdString());
    QFile file(secureDir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_FALSE(bytes.contains(QByteArray::fromStdString(text.substr(text.size() / 2, 16))));
    EXPECT_FALSE(bytes.contains(kLeaseKey));
  }
  // Swaps the fixture's stores for the real one, opened anew at each call. The second call is part
  // of the restart: the lease is then read through a new store object.
  const auto useStoreIn = [&] {
    MobileLease::useStores(MobileLease::readerOf(std::shared_ptr<platform::SecureStore>(
                               platform::openSecureStore(secureDir.path().toStdString()))),
                           [this] { return Preferences::open(dir_.path()); });
  };

  useStoreIn();
  bindUnavailable(true);
  std::optional<AutoProfile> profile = offline(false);
  ASSERT_TRUE(profile);
  model_->rememberOffline(withDevice(), kAttempt, *profile);
  events(stats(Json::array({event(1)})));
  ASSERT_EQ(history().size(), 1u);

  model_.reset();
  useStoreIn();
  model_ = makeModel();
  // The same cellular link again, because the stored record holds just for the network it was made
  // on.
  bindUnavailable(true);
  profile = offline(false);
  ASSERT_TRUE(profile);
  EXPECT_EQ(sectionOf(profile), "domestic");
  // No attempt id is given: the record was bound to epoch e-1 before the restart, and that is
  // enough. Event 1 is skipped because of the stored number 1, event 2 is added.
  events(stats(Json::array({event(1), event(2, "r2", "first_data")})), std::nullopt);
  const std::vector<Json> recorded = history();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1]["routeId"], hex('2'));
  EXPECT_EQ((*activeRecord())["seq"], 2);
}

}  // namespace
}  // namespace kalo::app
