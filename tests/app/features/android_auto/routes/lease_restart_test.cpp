// A lease connection across a restart of the app: the lease in the real
// secure store, the active lease record and the attempt history in the
// preferences file, and the app's API client over real TLS against the
// stand-in service. Every object is made again over the same folders, and
// the route events reach the service once each, under name-based ids.
#include "app/core/async/detached.h"
#include "app/core/storage/preferences.h"
#include "app/features/android_auto/routes/mobile_lease.h"
#include "app/features/android_auto/routes/route_containers.h"
#include "platform/secure_store.h"
#include "tests/app/features/android_auto/routes/lease_fixture.h"
#include "tests/app/support/shifted_clock.h"
#include "tests/app/support/standin_api.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/waits.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr char kSnapshotPath[] = "/v1/subscription/auto/container";
constexpr char kAttemptPath[] = "/v1/subscription/auto/container/attempt-history";
constexpr char kHistoryPrefix[] = "brio_attempt_7_31_2_";
constexpr char kEpoch[] = "engine-41";
// uuid5(UUID(kAttempt), "engine-41/<seq>") for seq 1..4, made with Python's
// uuid module.
const std::map<std::int64_t, std::string> kEventIds{{1, "d42b0740-78ed-5e77-8114-ff908db7847c"},
                                                    {2, "fcd9a1aa-24ba-59a5-9b1f-6434087d517a"},
                                                    {3, "1dcfbb85-a4d2-5fbe-8fd5-a7f3d97f7675"},
                                                    {4, "6d35e32e-f480-535d-a1a4-b35b393eb0c4"}};
// Longer than any answer here takes, shorter than the client's time-outs.
constexpr int kWaitMs = 10'000;

// The clock goes in before the API clients exist and out after they have
// gone.
struct WithShiftedClock {
  ShiftedClock clock_;
};

// The engine's route events of the lease connection, seq 1..`last`: r1 is
// chosen and carries data, then r2.
Json statistics(std::int64_t last, std::int64_t startMs) {
  const char* phases[] = {"route_selected", "first_data", "route_switched", "first_data"};
  const char* tags[] = {"r1", "r1", "r2", "r2"};
  Json events = Json::array();
  for (std::int64_t seq = 1; seq <= last; ++seq) {
    const auto i = static_cast<std::size_t>(seq - 1);
    events.push_back(Json{{"phase", phases[i]}, {"tag", tags[i]}, {"seq", seq}, {"at", startMs + seq * 1'000 + 250}});
  }
  return Json{{"epoch", kEpoch}, {"routeRevision", hex('b')}, {"routeEvents", std::move(events)}};
}

nlohmann::json rule(const std::string& path, int status, const std::string& body = "", int times = 0) {
  nlohmann::json out = {{"path", path}, {"status", status}, {"body", body}};
  if (times > 0) out["times"] = times;
  return out;
}

// Every file under `folder` holding any of `pieces`, as "file: piece".
std::vector<std::string> plaintextIn(const QString& folder, const std::vector<std::string>& pieces) {
  std::vector<std::string> found;
  QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    QFile file(files.next());
    if (!file.open(QIODevice::ReadOnly)) {
      found.push_back(file.fileName().toStdString() + ": unreadable");
      continue;
    }
    const QByteArray bytes = file.readAll();
    for (const std::string& piece : pieces) {
      if (bytes.contains(QByteArray::fromStdString(piece)))
        found.push_back(file.fileName().toStdString() + ": " + piece);
    }
  }
  return found;
}

class LeaseRestart : public WithShiftedClock, public StandinApiTest {
 protected:
  LeaseRestart() {
    setCurrentLang(AppLang::en);
    start();
  }
  ~LeaseRestart() override {
    stop();
    MobileLease::useStores({}, {});
  }

  // The app's objects over the two folders, as a start of the app makes them.
  void start() {
    secure_ = std::shared_ptr<platform::SecureStore>(platform::openSecureStore(secureDir_.path().toStdString()));
    const QString folder = preferencesDir_.path();
    MobileLease::useStores(MobileLease::readerOf(secure_), [folder] { return Preferences::open(folder); });
    preferences_ = Preferences::open(folder);
    api_ = client(service_.routing());
    model_ = std::make_unique<RouteContainers>(*api_, nullptr, [this] { return preferences_; });
  }
  void stop() {
    model_.reset();
    api_.reset();
    preferences_.reset();
    MobileLease::useStores({}, {});
    secure_.reset();
  }

  // Runs `task` to its end on the event loop, for at most kWaitMs.
  template <class T>
  Outcome<T> settle(QCoro::Task<T> task) {
    auto done = std::make_shared<std::optional<Outcome<T>>>();
    auto held = std::make_shared<QCoro::Task<T>>(std::move(task));
    runDetached("settle", [done, held]() -> QCoro::Task<> { *done = co_await captured(std::move(*held)); });
    if (!runUntil([&] { return done->has_value(); }, kWaitMs)) {
      ADD_FAILURE() << "no end within " << kWaitMs << " ms";
      return {};
    }
    return std::move(**done);
  }
  std::optional<AutoProfile> offline() {
    Outcome<std::optional<AutoProfile>> outcome = settle(model_->offline(withDevice()));
    EXPECT_FALSE(outcome.error);
    return outcome.value.value_or(std::nullopt);
  }
  void offlineEvents(const Json& stats, std::optional<std::string> attempt) {
    EXPECT_FALSE(settle(model_->offlineEvents(withDevice(), std::move(attempt), stats)).error);
    // Each recorded event starts a flush; let those end before going on.
    settle(model_->flushFailures(withDevice()));
  }
  // The stored attempt events, oldest first, as the seq their event id names
  // (-1 for an id of no known event).
  std::vector<std::int64_t> storedSeqs() {
    std::vector<std::string> keys;
    for (const std::string& key : preferences_->keys()) {
      if (key.starts_with(kHistoryPrefix)) keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<std::int64_t> out;
    for (const std::string& key : keys) {
      const std::string id = Json::parse(*preferences_->getString(key))["eventId"].get<std::string>();
      const auto found =
          std::find_if(kEventIds.begin(), kEventIds.end(), [&](const auto& e) { return e.second == id; });
      out.push_back(found == kEventIds.end() ? -1 : found->first);
    }
    return out;
  }
  std::optional<Json> activeRecord() {
    const std::optional<std::string> text = preferences_->getString(kActiveKey);
    return text ? decodeJson(*text) : std::nullopt;
  }

  ShiftedClock& clock() { return clock_; }

  QTemporaryDir secureDir_;
  QTemporaryDir preferencesDir_;
  std::shared_ptr<platform::SecureStore> secure_;
  std::shared_ptr<Preferences> preferences_;
  std::unique_ptr<ApiClient> api_;
  std::unique_ptr<RouteContainers> model_;
};

TEST_F(LeaseRestart, TheLeaseConnectionsEventsReachTheServiceOnceEachAcrossARestart) {
  const std::int64_t startMs = clock().nowMs();
  const Json lease = leaseOf(startMs / 1000);
  const std::string text = leaseText(lease);
  secure_->write(kLeaseKey, text);
  // Neither the text nor its content lies open in the store's folder, and
  // the lease is nowhere in the preferences.
  const std::string packed = gzipped(lease.dump());
  const std::vector<std::string> pieces = {text,
                                           text.substr(text.size() / 2, 16),
                                           text.substr(0, 16),
                                           packed.substr(packed.size() / 2, 16),
                                           "outbounds",
                                           "kaloRoutes",
                                           "issuedAt",
                                           hex('1'),
                                           kLeaseKey};
  ASSERT_FALSE(QDir(secureDir_.path()).entryList(QDir::Files).isEmpty()) << "the store's files";
  EXPECT_EQ(plaintextIn(secureDir_.path(), pieces), std::vector<std::string>{});

  // The service was seen once on this cellular network, which it placed in
  // Germany; since then it answers 503.
  service_.rule(rule(kSnapshotPath, 503));
  service_.rule(rule(kSnapshotPath, 200,
                     snapshotBody(Json::array({routeOf('1')}), R"("networkCountry":"DE","attemptHistory":false)"), 1));
  settle(model_->setNetwork(withDevice(), cellular()));
  EXPECT_FALSE(settle(model_->getSnapshot(withDevice())).error);
  ASSERT_TRUE(model_->snapshot());
  ASSERT_FALSE(model_->serverUnavailable());
  EXPECT_FALSE(offline()) << "the service is reachable";
  EXPECT_FALSE(settle(model_->getSnapshot(withDevice(), /*check=*/true)).error);
  ASSERT_TRUE(model_->serverUnavailable());
  const std::string networkKey = *model_->networkKey();

  std::optional<AutoProfile> profile = offline();
  ASSERT_TRUE(profile);
  EXPECT_EQ(sectionOf(profile), "ordinary");
  EXPECT_EQ(Json::parse(profile->profile())["meta"]["kaloMobileLease"], "ordinary");
  EXPECT_EQ(profile->updateInterval(), 120s);

  model_->rememberOffline(withDevice(), kAttempt, *profile);
  offlineEvents(statistics(2, startMs), kAttempt);
  EXPECT_EQ(storedSeqs(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(plaintextIn(preferencesDir_.path(), {text.substr(text.size() / 2, 16), "outbounds"}),
            std::vector<std::string>{});

  // The restart: nothing of the first run is held any more, so the new
  // objects read the files.
  const std::weak_ptr<Preferences> firstStore = preferences_;
  stop();
  ASSERT_TRUE(firstStore.expired());
  start();
  const std::optional<Json> record = activeRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["attempt"], kAttempt);
  EXPECT_EQ((*record)["seq"], 2);
  EXPECT_EQ((*record)["engine"], kEpoch);
  EXPECT_EQ((*record)["network"], networkKey);

  // Now the snapshot's connection is closed without an answer.
  service_.rule({{"path", kSnapshotPath}, {"drop", true}});
  settle(model_->setNetwork(withDevice(), cellular()));
  ASSERT_EQ(model_->networkKey(), networkKey) << "the same network after the restart";
  EXPECT_FALSE(settle(model_->getSnapshot(withDevice(), /*check=*/true)).error);
  ASSERT_TRUE(model_->serverUnavailable());
  profile = offline();
  ASSERT_TRUE(profile);
  EXPECT_EQ(sectionOf(profile), "ordinary") << "the network's country outlives the restart";
  EXPECT_EQ(Json::parse(profile->profile())["meta"]["kaloMobileLease"], "ordinary");

  // The engine's statistics still list every event of its epoch; the new
  // run has no attempt id for the connection.
  offlineEvents(statistics(4, startMs), std::nullopt);
  EXPECT_EQ(storedSeqs(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ((*activeRecord())["seq"], 4);
  EXPECT_TRUE(requestsFor(kAttemptPath).empty()) << "the service never asked for the attempt history";

  // The service is back and asks for the attempt history.
  service_.rule(rule(kAttemptPath, 204));
  service_.rule(rule(kSnapshotPath, 200,
                     snapshotBody(Json::array({routeOf('1')}), R"("networkCountry":"DE","attemptHistory":true)")));
  EXPECT_FALSE(settle(model_->getSnapshot(withDevice(), /*check=*/true)).error);
  ASSERT_TRUE(model_->snapshot() && model_->snapshot()->attemptHistory());
  settle(model_->flushFailures(withDevice()));
  EXPECT_TRUE(requestsFor(kAttemptPath).empty()) << "within 30 s of the last flush";
  clock().shiftMs += RouteContainers::kFlushGapMs;
  settle(model_->flushFailures(withDevice()));
  const std::vector<nlohmann::json> sent = requestsFor(kAttemptPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(headerOf(sent[0], "Authorization"), "Bearer " + withDevice().accessToken().toStdString());
  const Json body = Json::parse(sent[0]["body"].get<std::string>());
  EXPECT_EQ(body["device"], 31);
  EXPECT_EQ(body["generation"], 2);
  ASSERT_TRUE(body["events"].is_array());
  ASSERT_EQ(body["events"].size(), 4u);
  const char* stages[] = {"route_selected", "first_data", "route_switched", "first_data"};
  for (std::int64_t seq = 1; seq <= 4; ++seq) {
    SCOPED_TRACE(seq);
    const Json& event = body["events"][static_cast<std::size_t>(seq - 1)];
    EXPECT_EQ(event["eventId"], kEventIds.at(seq));
    EXPECT_EQ(event["attempt"], kAttempt);
    EXPECT_EQ(event["stage"], stages[seq - 1]);
    EXPECT_EQ(event["routeId"], seq <= 2 ? hex('1') : hex('2'));
    EXPECT_EQ(event["measuredAt"], (startMs + seq * 1'000 + 250) / 1000);
    EXPECT_EQ(event["transport"], "cellular");
    EXPECT_EQ(event["networkKey"], networkKey);
  }
  EXPECT_EQ(storedSeqs(), std::vector<std::int64_t>{}) << "taken by the service";

  // A later flush has nothing left to send.
  clock().shiftMs += RouteContainers::kFlushGapMs;
  settle(model_->flushFailures(withDevice()));
  EXPECT_EQ(requestsFor(kAttemptPath).size(), 1u);
}

}  // namespace
}  // namespace kalo::app
