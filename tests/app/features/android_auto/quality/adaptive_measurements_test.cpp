// The measurement scheduler in virtual time over a scripted QualityIo.
#include "app/features/android_auto/quality/adaptive_measurements.h"

#include "app/features/android_auto/quality/adaptive_lifecycle.h"

#include "app/core/async/completion.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/virtual_requests.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kAccount = 7;
// The catalog's network id. It is the last part of the key under which a network's record is
// stored.
const std::string kNetwork(32, 'f');
const std::string kTicket(32, 't');

// A vless outbound keeps its servers in a list under "vnext"; the other protocols have address and
// port directly in their settings.
std::string outbound(const std::string& tag, const std::string& protocol, const std::string& host) {
  const Json server{{"address", host}, {"port", 443}};
  Json settings = protocol == "vless" ? Json{{"vnext", Json::array({server})}} : server;
  return Json{{"tag", tag}, {"protocol", protocol}, {"settings", settings}}.dump();
}
// Takes outbounds that are already JSON text and joins them with commas, in the order given. The
// tests on rotation depend on that order.
std::string profileOf(const std::vector<std::string>& outbounds) {
  std::string text = R"({"outbounds":[)";
  for (std::size_t i = 0; i < outbounds.size(); ++i) text += (i ? "," : "") + outbounds[i];
  return text + "]}";
}
// A node lists its routes by the qualityId of their host. An outbound with one of these hosts is
// thereby tied to the node, and that is what makes it a candidate for a probe.
QualityCatalog::Node node(const std::string& id, const std::vector<std::string>& hosts) {
  QualityCatalog::Node out{id, id + ".q1.kalo-brio.invalid", {}};
  for (const std::string& host : hosts) out.routes.push_back(qualityId(host));
  return out;
}
// Another id makes another network for the scheduler, with a record of its own that starts empty.
QualityLink link(const QString& transport = "wifi", const QString& id = "link-1") {
  return QualityLink{std::nullopt, transport, id, "nic", true};
}
// A probe row of the core for `tag`, passing every check unless changed.
Json row(const std::string& tag, std::int64_t at, Json changes = Json::object()) {
  Json out{{"tag", tag},       {"ok", true},      {"ms", 120},      {"bytes", 32'768},
           {"transferMs", 30}, {"sampledAt", at}, {"country", "DE"}};
  // A change replaces the value under an existing key or adds a new one, so a case names just the
  // field it spoils.
  for (const auto& [key, value] : changes.items()) out[key] = value;
  return out;
}

// Everything the scheduler does outside, scripted and recorded.
class FakeIo final : public QualityIo {
 public:
  QCoro::Task<QualityLink> link() override {
    // Counted before the failure is thrown. The throw happens inside the coroutine, so it reaches
    // the scheduler where it awaits the link.
    ++linkReads;
    if (linkFails) throw std::runtime_error("no network tables");
    QualityLink copy = currentLink;  // QCoro moves from what it is given
    co_return copy;
  }
  QCoro::Task<std::optional<QualityCatalog>> catalog(QualityLink, std::optional<QualitySession> session,
                                                     CancelToken) override {
    // The call is recorded before the gate, so a test can see that the scheduler got here while it
    // is held. The answer is read after the gate, so a test may still change it in the meantime.
    sessions.push_back(session);
    if (catalogGate) co_await *catalogGate;
    std::optional<QualityCatalog> copy = catalogAnswer;
    co_return copy;
  }
  QCoro::Task<SurveySample> survey(std::string host, CancelToken) override {
    surveyed.push_back(host);
    if (surveyGate) co_await *surveyGate;
    SurveySample copy = surveyAnswer;
    co_return copy;
  }
  QCoro::Task<bool> submit(std::string ticket, Json samples, CancelToken) override {
    submitted.push_back({ticket, samples});
    co_return submitAnswer;
  }
  QCoro::Task<std::vector<Json>> probes(std::string, std::vector<std::string> tags) override {
    // Returns the scripted rows whatever tags were asked for, which lets a test hand back rows of
    // a wrong tag, two of one tag, or none.
    probed.push_back(tags);
    if (probeGate) co_await *probeGate;
    std::vector<Json> copy = rows;
    co_return copy;
  }
  QCoro::Task<std::vector<Json>> probeCandidate(std::string, std::string, bool) override { co_return {}; }
  // Only counts. A probe or survey held at its gate stays held until the test finishes the gate
  // itself.
  void cancelProbes() override { ++cancels; }
  QCoro::Task<Json> load() override {
    ++loads;
    // Stands for a store that cannot be read: any value but an object makes the load fail.
    if (!stored.is_object()) throw std::invalid_argument("not an object");
    Json copy = stored;
    co_return copy;
  }
  QCoro::Task<> save(Json state) override {
    saved.push_back(state);
    co_return;
  }

  // The samples of the last submission that are probes.
  std::vector<Json> probeSamples() const {
    std::vector<Json> out;
    if (submitted.empty()) return out;
    // Surveys and probes share one submission; "https" as the technology marks the surveys.
    for (const Json& sample : submitted.back().second) {
      if (sample["tech"] != "https") out.push_back(sample);
    }
    return out;
  }

  // Qualified because inside this class the plain name means the member function link().
  QualityLink currentLink = kalo::app::link();
  bool linkFails = false;
  int linkReads = 0;
  std::optional<QualityCatalog> catalogAnswer =
      QualityCatalog{kTicket, kNetwork, {node("n1", {"h1.example"}), node("n2", {"h2.example"})}, {}};
  std::vector<std::optional<QualitySession>> sessions;
  // While a gate is set, its call waits until the test finishes it. The test owns the Completion,
  // so it finishes the gate before leaving its scope.
  Completion* catalogGate = nullptr;
  std::vector<std::string> surveyed;
  Completion* surveyGate = nullptr;
  SurveySample surveyAnswer{true, 50, 32'768, 40};
  std::vector<std::pair<std::string, Json>> submitted;
  bool submitAnswer = true;
  std::vector<std::vector<std::string>> probed;
  std::vector<Json> rows;
  Completion* probeGate = nullptr;
  int cancels = 0;
  Json stored = Json::object();
  int loads = 0;
  std::vector<Json> saved;
};

// A signed-in account in front but without a profile: until setProfile is called a pass has no
// routes to probe and makes surveys only.
class AdaptiveTest : public ::testing::Test {
 protected:
  AdaptiveTest() {
    auto io = std::make_unique<FakeIo>();
    // The scheduler owns the fake, and this pointer is good only as long as that scheduler. A test
    // that replaces measurements_ has to set io_ again.
    io_ = io.get();
    measurements_ = std::make_unique<AdaptiveMeasurements>(std::move(io));
    measurements_->session(QualitySession{kAccount, "access-7"});
    measurements_->foreground(true);
  }
  // Runs a pass to its end and fails on an error that escapes it. Tests that hold a pass at a gate
  // start the tick by hand, since this would wait for it.
  void tick() { ASSERT_FALSE(testing::runToEnd(measurements_->tick()).error); }
  void setProfile(const std::string& text) { measurements_->profile(kAccount, text); }
  // Rebuilds the scheduler's key: the id of "7/wifi/link-1/" and the catalog's network. The nic is
  // no part of it.
  std::string key(const QualityLink& measured = link()) const {
    return qualityId(std::to_string(kAccount) + "/" + measured.transport.toStdString() + "/" +
                     measured.id.toStdString() + "/" + kNetwork);
  }
  // Looks under the link the fake gives at this moment, so setting currentLink moves on to another
  // record.
  const Json& record() const { return measurements_->state()["networks"][key(io_->currentLink)]; }
  // Moves on past any interval and abandons nothing: the next tick is due.
  void later(std::chrono::milliseconds by) { clock_.clock_.advance(by); }
  // An error also comes out as none here, so a false result does not tell the two apart.
  std::optional<std::string> preferred() {
    return testing::runToEnd(measurements_->preferred(kAccount)).value.value_or(std::nullopt);
  }

  testing::InstalledClock clock_;
  FakeIo* io_ = nullptr;
  std::unique_ptr<AdaptiveMeasurements> measurements_;
};

TEST(ByTechTurns, InterleavesTheTechnologiesInTheOrderTheyFirstAppear) {
  const auto route = [](const char* tag, const char* tech) { return QualityRoute{tag, tech, tag, tag}; };
  const std::vector<QualityRoute> in{route("A", "vless"), route("B", "vless"), route("C", "hysteria2"),
                                     route("D", "awg31"), route("E", "hysteria2")};
  std::vector<std::string> tags;
  for (const QualityRoute& r : byTechTurns(in)) tags.push_back(r.tag);
  // The first turn takes one route of each technology, A, C and D; the second takes what is left,
  // B and E.
  EXPECT_EQ(tags, (std::vector<std::string>{"A", "C", "D", "B", "E"}));
  EXPECT_TRUE(byTechTurns({}).empty());
}

TEST_F(AdaptiveTest, APassSurveysTheNodesAndReportsWithTheCatalogsTicket) {
  tick();
  EXPECT_EQ(io_->loads, 1);
  ASSERT_EQ(io_->sessions.size(), 1u);
  EXPECT_EQ(io_->sessions[0]->accountId, kAccount);
  EXPECT_EQ(io_->surveyed, (std::vector<std::string>{"n1.q1.kalo-brio.invalid", "n2.q1.kalo-brio.invalid"}));
  ASSERT_EQ(io_->submitted.size(), 1u);
  EXPECT_EQ(io_->submitted[0].first, kTicket);
  // Compared as text, so the names and the order of the fields count. The row's transferMs leaves
  // as transfer_ms.
  EXPECT_EQ(io_->submitted[0].second[0].dump(),
            Json({{"node", "n1"}, {"tech", "https"}, {"ok", true}, {"ms", 50}, {"bytes", 32'768}, {"transfer_ms", 40}})
                .dump());
  // The allowance was spent and stored before any measurement.
  ASSERT_FALSE(io_->saved.empty());
  EXPECT_EQ(io_->saved[0]["fixed"], 2);
  EXPECT_EQ(io_->saved[0]["networks"][key()]["cursor"], 2);
  EXPECT_EQ(io_->saved[0]["networks"][key()]["last"], clock_.clock_.nowMs());
  EXPECT_EQ(io_->saved[0]["day"], "2023-11-14");
  // 180 s is the interval on a link that is not metered.
  EXPECT_EQ(measurements_->nextDue(), clock_.clock_.nowMs() + 180'000);
  EXPECT_FALSE(measurements_->busy());
}

TEST_F(AdaptiveTest, AFailedLookupOrAnUnreadableStateStartsAfresh) {
  io_->stored = Json::array();  // the load throws: an empty state
  io_->linkFails = true;
  // The failed lookup ends the pass before a catalog is asked for and sets no next time: the
  // second tick runs without the clock having moved.
  tick();
  EXPECT_TRUE(io_->sessions.empty());
  EXPECT_FALSE(measurements_->busy());
  io_->linkFails = false;
  tick();  // the link is read again, and the pass runs
  EXPECT_EQ(io_->sessions.size(), 1u);
  EXPECT_EQ(io_->surveyed.size(), 2u);
  // The failed load is not tried again; the pass went on with the empty state.
  EXPECT_EQ(io_->loads, 1);
}

TEST_F(AdaptiveTest, EachNetworkIsMeasuredOncePerInterval) {
  // The interval is 1200 s on cellular and 180 s on wifi, and its end is included: 1199.999 s is
  // too early, 1200 s is due.
  const struct {
    const char* what;
    QString transport;
    std::chrono::milliseconds after;
    bool measures;
  } cases[] = {
      {"cellular after 1000 s", "cellular", 1'000s, false},
      {"cellular after 1199.999 s", "cellular", 1'199'999ms, false},
      {"cellular after 1200 s", "cellular", 1'200s, true},
      {"wifi after 179 s", "wifi", 179s, false},
      {"wifi after 200 s", "wifi", 200s, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    io_->currentLink = link(c.transport, QString("link-%1").arg(++n));
    tick();  // a new link: measured at once
    const std::size_t surveys = io_->surveyed.size();
    later(c.after);
    // Even when the scheduler forgets its own timing, the network's record
    // holds the pass back.
    measurements_->foreground(false);
    measurements_->foreground(true);
    tick();
    EXPECT_EQ(io_->surveyed.size() > surveys, c.measures);
  }
}

TEST_F(AdaptiveTest, TheDailyAllowanceIsEightOnMeteredLinksAndStartsAgainAtUtcMidnight) {
  io_->currentLink = link("cellular");
  // Cellular counts against "mobile", so 7 leaves one measurement. The 60 under "fixed" plays no
  // part in it.
  io_->stored = {{"day", "2023-11-14"}, {"mobile", 7}, {"fixed", 60}};
  tick();
  EXPECT_EQ(io_->surveyed.size(), 1u);  // the eighth
  EXPECT_EQ(io_->saved.back()["mobile"], 8);
  // A full cellular interval, so that it is the allowance and not the interval that refuses.
  later(1'200s);
  tick();
  EXPECT_EQ(io_->surveyed.size(), 1u);  // the ninth is refused
  // 22:53 UTC now; past midnight the counters start at 0.
  later(std::chrono::milliseconds(1'700'006'400'000 - clock_.clock_.nowMs()));
  tick();
  // One survey, although the catalog has two nodes and eight measurements are free again: a
  // cellular pass surveys one node where a wifi pass takes two.
  EXPECT_EQ(io_->surveyed.size(), 2u);
  EXPECT_EQ(io_->saved.back()["day"], "2023-11-15");
  EXPECT_EQ(io_->saved.back()["mobile"], 1);
  // The new day clears both counters, also the one this link does not use.
  EXPECT_EQ(io_->saved.back()["fixed"], 0);
}

TEST_F(AdaptiveTest, AnAllowanceOfOneGoesToAProbeWhenThereIsACandidate) {
  // The allowance of links that are not metered is 64 a day, so 63 leaves a single measurement.
  io_->stored = {{"day", "2023-11-14"}, {"fixed", 63}};
  setProfile(profileOf({outbound("v1", "vless", "h1.example")}));
  io_->rows = {row("v1", clock_.clock_.nowMs())};
  tick();
  EXPECT_TRUE(io_->surveyed.empty());
  EXPECT_EQ(io_->probed, (std::vector<std::vector<std::string>>{{"v1"}}));

  // Without a candidate the one measurement is a survey.
  auto io = std::make_unique<FakeIo>();
  FakeIo* fake = io.get();
  fake->stored = {{"day", "2023-11-14"}, {"fixed", 63}};
  AdaptiveMeasurements guest(std::move(io));
  guest.foreground(true);
  ASSERT_FALSE(testing::runToEnd(guest.tick()).error);
  EXPECT_EQ(fake->surveyed.size(), 1u);
  EXPECT_TRUE(fake->probed.empty());
  EXPECT_FALSE(fake->sessions.at(0));  // no session: the guest catalog
}

TEST_F(AdaptiveTest, TheChoiceFollowsTheHintsOrTheTechnologyTurns) {
  // A and B sit on one node with the same technology, which is the pair that must not be probed
  // together. Protocol "hysteria" counts as technology "hysteria2", as the hints below show.
  io_->catalogAnswer->nodes = {node("n1", {"a.example", "b.example"}), node("n2", {"c.example"}),
                               node("n3", {"d.example"})};
  const std::string profile = profileOf({outbound("A", "vless", "a.example"), outbound("B", "vless", "b.example"),
                                         outbound("C", "vless", "c.example"), outbound("D", "hysteria", "d.example")});
  setProfile(profile);
  // Without hints: A, D, B, C by technology turns; B shares A's node and
  // technology and is never probed beside it.
  tick();
  ASSERT_EQ(io_->probed.size(), 1u);
  EXPECT_EQ(io_->probed[0], (std::vector<std::string>{"A", "D"}));

  // The next pass starts one further: D, then B (A is not chosen).
  later(180s);
  tick();
  EXPECT_EQ(io_->probed[1], (std::vector<std::string>{"D", "B"}));

  // With hints: the hinted routes first, in hint order.
  io_->catalogAnswer->hints = {"n2/vless", "n3/hysteria2"};
  // A new link is due at once and has its own rotation, starting at 0, so the passes before it do
  // not shift the choice.
  io_->currentLink = link("wifi", "link-2");
  tick();
  EXPECT_EQ(io_->probed[2], (std::vector<std::string>{"C", "D"}));

  // Two hinted routes of one node and technology: the one of the lower id,
  // never both; the next choice is the first of the rest.
  io_->catalogAnswer->hints = {"n1/vless"};
  io_->currentLink = link("wifi", "link-3");
  tick();
  const std::vector<QualityRoute> routes = QualityRoute::parse(profile);
  // The ids are computed from the outbounds, so the test works out which is lower instead of
  // assuming it.
  const std::string first = routes[0].id < routes[1].id ? "A" : "B";
  EXPECT_EQ(io_->probed[3], (std::vector<std::string>{first, "C"}));
}

TEST_F(AdaptiveTest, OnlyProbeRowsThatPassEveryCheckBecomeSamples) {
  // The clock stands still during the loop, so this is the start of each case's pass and the 2 s
  // limits are exact.
  const std::int64_t at = clock_.clock_.nowMs();
  const struct {
    // A row is dropped whole when one check fails; nothing is repaired. A failed probe may report
    // up to 32'769 bytes, but its sample carries 0 bytes and 0 transfer time whatever the row
    // says. Sampling times may be off by up to 2 s, and two rows for one tag cancel each other.
    const char* what;
    std::vector<Json> rows;
    std::optional<Json> sample;  // {ok, ms, bytes, transfer_ms}
  } cases[] = {
      {"a good row", {row("v1", at)}, Json{{"ok", true}, {"ms", 120}, {"bytes", 32'768}, {"transfer_ms", 30}}},
      {"ok with 0 ms", {row("v1", at, {{"ms", 0}})}, std::nullopt},
      {"ok with 0 transfer ms", {row("v1", at, {{"transferMs", 0}})}, std::nullopt},
      {"ok with 32767 bytes", {row("v1", at, {{"bytes", 32'767}})}, std::nullopt},
      {"failed with 32769 bytes",
       {row("v1", at, {{"ok", false}, {"bytes", 32'769}})},
       Json{{"ok", false}, {"ms", 120}, {"bytes", 0}, {"transfer_ms", 0}}},
      {"32770 bytes", {row("v1", at, {{"ok", false}, {"bytes", 32'770}})}, std::nullopt},
      {"15001 ms", {row("v1", at, {{"ms", 15'001}})}, std::nullopt},
      {"negative transfer ms", {row("v1", at, {{"ok", false}, {"transferMs", -1}})}, std::nullopt},
      {"ok as text", {row("v1", at, {{"ok", "true"}})}, std::nullopt},
      {"a float ms", {row("v1", at, {{"ms", 120.5}})}, std::nullopt},
      {"sampled 2 s before the start",
       {row("v1", at - 2'000)},
       Json{{"ok", true}, {"ms", 120}, {"bytes", 32'768}, {"transfer_ms", 30}}},
      {"sampled 2.001 s before", {row("v1", at - 2'001)}, std::nullopt},
      {"sampled 2.001 s ahead", {row("v1", at + 2'001)}, std::nullopt},
      {"two rows for the tag", {row("v1", at), row("v1", at)}, std::nullopt},
      {"another tag", {row("v2", at)}, std::nullopt},
  };
  setProfile(profileOf({outbound("v1", "vless", "h1.example")}));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    io_->rows = c.rows;
    io_->currentLink = link("wifi", QString("link-%1").arg(++n));  // a network of its own
    tick();
    const std::vector<Json> samples = io_->probeSamples();
    // Counts probe samples alone: the surveys are sent in any case.
    ASSERT_EQ(samples.size(), c.sample ? 1u : 0u);
    if (!c.sample) continue;
    EXPECT_EQ(samples[0]["node"], "n1");
    EXPECT_EQ(samples[0]["tech"], "vless");
    for (const auto& [k, v] : c.sample->items()) EXPECT_EQ(samples[0][k], v) << k;
  }
}

TEST_F(AdaptiveTest, TheHistoryBlendsScoresAndForgetsWhatIsOld) {
  const std::string routeId = QualityRoute::parse(profileOf({outbound("v1", "vless", "h1.example")}))[0].id;
  const std::int64_t now = clock_.clock_.nowMs();
  // One entry to be updated, one that is 1 ms older than seven days (604'800'000 ms), and one that
  // is no object. Only the first may be left after the pass.
  io_->stored = {{"networks",
                  {{key(),
                    {{"history",
                      {{routeId, {{"at", now - 1'000}, {"tech", "vless"}, {"hits", 2}, {"score", 300}}},
                       {"stale", {{"at", now - 604'800'001}, {"hits", 5}, {"score", 1}}},
                       {"junk", 5}}}}}}}};
  setProfile(profileOf({outbound("v1", "vless", "h1.example")}));
  io_->rows = {row("v1", now)};
  tick();
  Json history = record()["history"];
  EXPECT_EQ(history.size(), 1u);
  // The new sample scores 120 + 30 = 150. Two parts of the old 300 and one of the new give (600 +
  // 150) / 3 = 250, and the hits go from 2 to 3.
  EXPECT_EQ(history[routeId].dump(), Json({{"at", now}, {"tech", "vless"}, {"hits", 3}, {"score", 250}}).dump());

  // A failed probe: no hits, the score its own time.
  later(180s);
  io_->rows = {row("v1", clock_.clock_.nowMs(), {{"ok", false}, {"ms", 70}, {"transferMs", 45}})};
  tick();
  EXPECT_EQ(record()["history"][routeId]["hits"], 0);
  // The 45 ms of transfer do not count, as a failed sample carries a transfer time of 0.
  EXPECT_EQ(record()["history"][routeId]["score"], 70);

  // A refused submission changes no history; the spent allowance stays.
  later(180s);
  // The good row would raise the hits to 1 if it were taken, so hits of 0 afterwards show that the
  // refusal kept it out.
  io_->submitAnswer = false;
  io_->rows = {row("v1", clock_.clock_.nowMs())};
  tick();
  EXPECT_EQ(record()["history"][routeId]["hits"], 0);
  EXPECT_EQ(record()["last"], clock_.clock_.nowMs());
}

TEST_F(AdaptiveTest, The49thNetworkTakesThePlaceOfTheOldestSeen) {
  Json networks = Json::object();
  for (int i = 0; i < 48; ++i) networks["net-" + std::to_string(i)] = {{"seen", i == 17 ? 5 : 1'000 + i}};
  networks["net-30"] = {{"seen", 5}};  // ties with net-17: the earlier one goes
  io_->stored = {{"networks", networks}};
  // The measured network is not among the 48, so its new record is the 49th and one has to go.
  tick();
  const Json& stored = measurements_->state()["networks"];
  EXPECT_EQ(stored.size(), 48u);
  EXPECT_FALSE(stored.contains("net-17"));
  EXPECT_TRUE(stored.contains("net-30"));
  EXPECT_TRUE(stored.contains(key()));

  // A store that holds more than 48 comes back to 48.
  auto io = std::make_unique<FakeIo>();
  FakeIo* fake = io.get();
  Json many = Json::object();
  // With the record of the measured network these make 51, so the three oldest go, net-0 to net-2,
  // and net-3 is the first to stay.
  for (int i = 0; i < 50; ++i) many["net-" + std::to_string(i)] = {{"seen", 1'000 + i}};
  fake->stored = {{"networks", many}};
  AdaptiveMeasurements measurements(std::move(io));
  measurements.foreground(true);
  ASSERT_FALSE(testing::runToEnd(measurements.tick()).error);
  EXPECT_EQ(measurements.state()["networks"].size(), 48u);
  EXPECT_FALSE(measurements.state()["networks"].contains("net-2"));
  EXPECT_TRUE(measurements.state()["networks"].contains("net-3"));
}

TEST_F(AdaptiveTest, AStoredRecordThatCannotBeUsedCountsAsAbsentAndTheOthersStay) {
  // One above the largest number the scheduler keeps. In a network's record it makes the record
  // unusable, but a daily counter this high counts as used up, since starting it at 0 would hand
  // out a new allowance.
  constexpr std::int64_t kBeyond = 9'007'199'254'740'992;  // 2^53
  const Json good{{"seen", 1'000}, {"cursor", 1}};
  const struct {
    const char* what;
    Json stored;  // "KEY" stands for the measured network
    bool measures;
  } cases[] = {
      {"networks a list", {{"networks", Json::array()}}, true},
      {"the record no object", {{"networks", {{"KEY", 5}, {"good", good}}}}, true},
      {"its cursor as text", {{"networks", {{"KEY", {{"cursor", "1"}}}, {"good", good}}}}, true},
      {"its last as a float", {{"networks", {{"KEY", {{"last", 1.5}}}, {"good", good}}}}, true},
      {"its paid cursor beyond 2^53", {{"networks", {{"KEY", {{"paidCursor", kBeyond}}}, {"good", good}}}}, true},
      {"its history a list", {{"networks", {{"KEY", {{"history", Json::array()}}}, {"good", good}}}}, true},
      {"another record's seen as text", {{"networks", {{"bad", {{"seen", "5"}}}, {"good", good}}}}, true},
      {"the counter as text", {{"day", "2023-11-14"}, {"fixed", "63"}, {"networks", {{"good", good}}}}, true},
      {"a negative counter", {{"day", "2023-11-14"}, {"fixed", -1}, {"networks", {{"good", good}}}}, true},
      {"today without counters", {{"day", "2023-11-14"}, {"networks", {{"good", good}}}}, true},
      {"today without the other counter", {{"day", "2023-11-14"}, {"mobile", 3}, {"networks", {{"good", good}}}}, true},
      // Saturated: today's allowance is spent.
      {"a counter beyond 2^53", {{"day", "2023-11-14"}, {"fixed", kBeyond}, {"networks", {{"good", good}}}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto io = std::make_unique<FakeIo>();
    FakeIo* fake = io.get();
    fake->currentLink = link("wifi", QString("link-%1").arg(++n));
    const std::string measured = key(fake->currentLink);
    std::string text = c.stored.dump();
    // The key depends on the case's link and is known only here, so it is put into the text form,
    // where the placeholder can be an object's key.
    for (std::size_t at; (at = text.find("KEY")) != std::string::npos;) text.replace(at, 3, measured);
    fake->stored = Json::parse(text);
    AdaptiveMeasurements measurements(std::move(io));
    measurements.session(QualitySession{kAccount, "access-7"});
    measurements.foreground(true);
    ASSERT_FALSE(testing::runToEnd(measurements.tick()).error);
    EXPECT_EQ(!fake->surveyed.empty(), c.measures);
    EXPECT_FALSE(measurements.busy());
    // What was unusable is gone from the store; the rest stays as it was.
    ASSERT_FALSE(fake->saved.empty());
    const Json& networks = fake->saved.back()["networks"];
    EXPECT_FALSE(networks.contains("bad"));
    // The case whose networks are a list has no "good" record to look for.
    if (c.stored.contains("networks") && c.stored["networks"].is_object()) {
      EXPECT_EQ(networks["good"], good);
    }
    if (c.measures) {
      // The pass's own writes are stored: its record and the day's count.
      EXPECT_EQ(networks[measured]["cursor"], 2);  // a record of its own, from 0
      EXPECT_EQ(networks[measured]["last"], clock_.clock_.nowMs());
      // Two surveys on top of nothing: a counter that is missing, negative or text starts at 0.
      EXPECT_EQ(fake->saved.back()["fixed"], 2);
    }
  }
}

TEST_F(AdaptiveTest, ARepairedStateIsStoredEvenWhenThePassMeasuresNothing) {
  const std::int64_t recent = clock_.clock_.nowMs() - 10'000;
  io_->stored = {{"networks", {{key(), {{"last", recent}}}, {"bad", {{"history", "none"}}}}}};
  tick();
  EXPECT_TRUE(io_->surveyed.empty());  // measured 10 s ago
  ASSERT_EQ(io_->saved.size(), 1u);
  // The bad record is gone and the measured one is just as it was, without a new field, since the
  // pass measured nothing.
  EXPECT_EQ(io_->saved[0]["networks"].dump(), Json({{key(), {{"last", recent}}}}).dump());
  // Stored once: the next pass that measures nothing stores nothing.
  measurements_->foreground(false);
  measurements_->foreground(true);
  tick();
  EXPECT_EQ(io_->sessions.size(), 2u);
  EXPECT_EQ(io_->saved.size(), 1u);

  // An unreadable state is replaced as a whole, even by a pass without a
  // catalog.
  auto io = std::make_unique<FakeIo>();
  FakeIo* fake = io.get();
  fake->stored = Json::array();  // the load throws
  // Without a catalog the pass has no network to write about, so the one save can only come from
  // the repair.
  fake->catalogAnswer.reset();
  AdaptiveMeasurements measurements(std::move(io));
  measurements.foreground(true);
  ASSERT_FALSE(testing::runToEnd(measurements.tick()).error);
  ASSERT_EQ(fake->saved.size(), 1u);
  EXPECT_EQ(fake->saved[0], Json::object());
}

TEST_F(AdaptiveTest, StoredNumbersAtTheBoundDoNotHoldBackLaterPasses) {
  // 2^53 - 1, the largest value taken as it stands. Adding 1 to a counter here must neither
  // overflow nor make the stored value unusable for the next pass.
  constexpr std::int64_t kMax = AdaptiveMeasurements::kMaxStoredNumber;
  const std::string profile = profileOf({outbound("v1", "vless", "h1.example"), outbound("v2", "vless", "h2.example")});
  const std::vector<QualityRoute> routes = QualityRoute::parse(profile);
  const std::int64_t now = clock_.clock_.nowMs();
  io_->stored = {
      {"networks",
       {{key(),
         {{"cursor", kMax},
          {"paidCursor", kMax},
          {"history", {{routes[0].id, {{"at", now - 1'000}, {"tech", "vless"}, {"hits", kMax}, {"score", 300}}}}}}}}}};
  setProfile(profile);
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    io_->rows = {row("v1", clock_.clock_.nowMs()), row("v2", clock_.clock_.nowMs())};
    // If the bound held back later passes, the submissions would stop growing by one with each
    // round.
    tick();
    ASSERT_EQ(io_->submitted.size(), static_cast<std::size_t>(pass + 1));
    EXPECT_EQ(record()["history"][routes[0].id]["hits"], kMax);  // saturated
    EXPECT_EQ(record()["history"][routes[0].id]["at"], clock_.clock_.nowMs());
    later(180s);
  }
  // 2^53 - 1 is odd: both rotations went on from position 1 of 2.
  EXPECT_EQ(io_->surveyed[0], "n2.q1.kalo-brio.invalid");
  EXPECT_EQ(io_->surveyed[2], "n2.q1.kalo-brio.invalid");
  EXPECT_EQ(io_->probed[0], (std::vector<std::string>{"v2", "v1"}));
  // The probe rotation moves on by one each pass, from position 1 to 0 of 2. The survey rotation
  // moves by the two nodes surveyed, which brings it back to position 1.
  EXPECT_EQ(io_->probed[1], (std::vector<std::string>{"v1", "v2"}));

  // A last pass stored at the bound, far ahead of the clock, counts as none.
  auto io = std::make_unique<FakeIo>();
  FakeIo* fake = io.get();
  // Taken at its word, a time this far ahead would keep the interval from ever ending.
  fake->stored = {{"networks", {{key(), {{"last", kMax}}}}}};
  AdaptiveMeasurements measurements(std::move(io));
  measurements.session(QualitySession{kAccount, "access-7"});
  measurements.foreground(true);
  ASSERT_FALSE(testing::runToEnd(measurements.tick()).error);
  EXPECT_EQ(fake->surveyed.size(), 2u);
}

TEST_F(AdaptiveTest, ANegativeCursorStillPointsAtANode) {
  io_->catalogAnswer->nodes.push_back(node("n3", {"h3.example"}));
  // In C++ -2 % 3 is -2, no valid index; the position wanted is 1, the second of three nodes.
  io_->stored = {{"networks", {{key(), {{"cursor", -2}}}}}};
  io_->stored["day"] = "2023-11-14";
  io_->stored["fixed"] = 63;  // one survey
  tick();
  EXPECT_EQ(io_->surveyed, std::vector<std::string>{"n2.q1.kalo-brio.invalid"});  // -2 of 3 is 1
  // Position 1 plus the one survey made.
  EXPECT_EQ(record()["cursor"], 2);                                               // kept as its position
}

TEST_F(AdaptiveTest, AChangeAbandonsThePassThatRuns) {
  setProfile(profileOf({outbound("v1", "vless", "h1.example")}));
  Completion gate;
  io_->surveyGate = &gate;
  testing::Outcome<void> first;
  // The lambda takes its objects as parameters and captures nothing: the closure is gone after
  // this statement, while the coroutine goes on and keeps its own parameters. It runs at once, up
  // to the gate.
  QCoro::Task<> running = [](AdaptiveMeasurements& m, testing::Outcome<void>& out) -> QCoro::Task<> {
    out = co_await testing::captured(m.tick());
  }(*measurements_, first);
  EXPECT_TRUE(measurements_->busy());
  // Abandons the pass but does not end it: it still hangs at the gate, and only when that is
  // finished can it notice and stop.
  measurements_->foreground(false);
  EXPECT_EQ(io_->cancels, 1);  // the running pass's probes are cancelled
  gate.finish();
  EXPECT_TRUE(first.value);
  EXPECT_TRUE(io_->submitted.empty());
  EXPECT_TRUE(io_->probed.empty());
  EXPECT_FALSE(measurements_->busy());
  // Off: no pass starts.
  io_->surveyGate = nullptr;
  tick();
  // Still the one catalog of the first pass.
  EXPECT_EQ(io_->sessions.size(), 1u);
}

TEST_F(AdaptiveTest, AProfileThatChangesWhileItsRoutesAreProbedSubmitsNothing) {
  setProfile(profileOf({outbound("v1", "vless", "h1.example")}));
  io_->rows = {row("v1", clock_.clock_.nowMs())};
  Completion gate;
  io_->probeGate = &gate;
  testing::Outcome<void> ended;
  QCoro::Task<> running = [](AdaptiveMeasurements& m, testing::Outcome<void>& out) -> QCoro::Task<> {
    out = co_await testing::captured(m.tick());
  }(*measurements_, ended);
  // The surveys are already done at this point and the pass waits for its probe rows.
  ASSERT_EQ(io_->probed.size(), 1u);
  setProfile(profileOf({outbound("v2", "vless", "h2.example")}));
  // The rows now arrive for routes of a profile that is no longer set, so the pass drops its
  // results.
  gate.finish();
  EXPECT_TRUE(ended.value);
  EXPECT_TRUE(io_->submitted.empty());  // not even the surveys
  EXPECT_FALSE(measurements_->busy());
}

TEST_F(AdaptiveTest, SessionsProfilesAndManualChangesSetWhenTheNextPassIsDue) {
  tick();
  const std::int64_t due = measurements_->nextDue();
  EXPECT_GT(due, clock_.clock_.nowMs());
  measurements_->profile(8, "{}");  // another account: ignored
  EXPECT_EQ(measurements_->nextDue(), due);
  setProfile("{}");
  // 0 means due at once: a new profile text overrides the interval.
  EXPECT_EQ(measurements_->nextDue(), 0);
  tick();
  const std::int64_t again = measurements_->nextDue();
  setProfile("{}");  // the same text
  EXPECT_EQ(measurements_->nextDue(), again);
  measurements_->manualChange();
  // A manual change moves the pass closer than the 180 s interval, but leaves 20 s before it.
  EXPECT_EQ(measurements_->nextDue(), clock_.clock_.nowMs() + 20'000);
  // The same account again keeps the profile; none is a session of its own.
  measurements_->session(QualitySession{kAccount, "access-new"});
  measurements_->session(std::nullopt);
  tick();
  // Long enough for the 20 s of the manual change to be over, so a pass without a session has run
  // by the end.
  later(20s);
  tick();
  ASSERT_FALSE(io_->sessions.empty());
  EXPECT_FALSE(io_->sessions.back());  // a guest catalog
}

TEST_F(AdaptiveTest, WithoutProbeRowsOnlySurveysGoAndNoRouteIsPreferred) {
  setProfile(profileOf({outbound("v1", "vless", "h1.example")}));
  tick();
  ASSERT_EQ(io_->submitted.size(), 1u);
  EXPECT_TRUE(io_->probeSamples().empty());
  // A probe that returned no row is not a failed probe and leaves no entry behind.
  EXPECT_FALSE(record().contains("history") && !record()["history"].empty());
  EXPECT_FALSE(preferred());
}

TEST_F(AdaptiveTest, ThePreferredRouteIsTheBestOfTheNetworksTriedRoutes) {
  const std::int64_t now = clock_.clock_.nowMs();
  // 24 characters, the length of a route id; "NOT-AN-ID" below fails that form and is passed over
  // despite its good score.
  const std::string a(24, 'a'), b(24, 'b'), c(24, 'c'), d(24, 'd');
  // No entry with two hits anywhere: none, without reading the link.
  io_->stored = {
      {"networks", {{key(), {{"history", {{a, {{"at", now}, {"tech", "vless"}, {"hits", 1}, {"score", 1}}}}}}}}}};
  EXPECT_FALSE(preferred());
  EXPECT_EQ(io_->linkReads, 0);

  // Each entry but c has one reason to lose: a has the technology that comes second, b the higher
  // score, d is exactly seven days old, which is already too old, and the last has no valid id.
  auto io = std::make_unique<FakeIo>();
  FakeIo* fake = io.get();
  fake->stored = {{"networks",
                   {{key(),
                     {{"history",
                       {{a, {{"at", now}, {"tech", "hysteria2"}, {"hits", 2}, {"score", 10}}},
                        {b, {{"at", now}, {"tech", "vless"}, {"hits", 3}, {"score", 400}}},
                        {c, {{"at", now}, {"tech", "vless"}, {"hits", 2}, {"score", 300}}},
                        {d, {{"at", now - 604'800'000}, {"tech", "vless"}, {"hits", 9}, {"score", 1}}},
                        {"NOT-AN-ID", {{"at", now}, {"tech", "vless"}, {"hits", 9}, {"score", 1}}}}}}}}}};
  // This destroys the first scheduler together with its fake, so io_ must be changed before it is
  // used again.
  measurements_ = std::make_unique<AdaptiveMeasurements>(std::move(io));
  io_ = fake;
  measurements_->session(QualitySession{kAccount, "access-7"});
  EXPECT_FALSE(preferred());  // not enabled
  measurements_->foreground(true);
  EXPECT_FALSE(testing::runToEnd(measurements_->preferred(8)).value.value_or(std::nullopt));  // another account
  EXPECT_EQ(preferred(), c);            // vless before hysteria2, then the lower score
  EXPECT_EQ(io_->sessions.size(), 1u);  // the network from a catalog
  EXPECT_EQ(preferred(), c);
  EXPECT_EQ(io_->sessions.size(), 1u);  // fresh for 300 s
  // The network known from the last catalog is too old now and no new catalog comes, so there is
  // no record to choose from, although the history itself is still good.
  later(301s);
  io_->catalogAnswer.reset();
  EXPECT_FALSE(preferred());

  // A catalog that does not come within 1400 ms: none.
  Completion never;
  io_->catalogGate = &never;
  io_->catalogAnswer = QualityCatalog{kTicket, kNetwork, {node("n1", {"h1.example"})}, {}};
  std::optional<testing::Outcome<std::optional<std::string>>> waited;
  QCoro::Task<> waiting = [](AdaptiveMeasurements& m, auto& out) -> QCoro::Task<> {
    out = co_await testing::captured(m.preferred(kAccount));
  }(*measurements_, waited);
  // The deadline runs on the virtual clock: at 1399 ms the call is still waiting, 1 ms later it
  // has given up.
  later(1'399ms);
  EXPECT_FALSE(waited);
  later(1ms);
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited->value);
  // The catalog call is still suspended on the gate. Finishing it lets that coroutine end before
  // the Completion goes out of scope.
  io_->catalogGate = nullptr;
  never.finish();
}

TEST_F(AdaptiveTest, AScoreThatIsNoIntegerGivesNoPreferredRoute) {
  const std::int64_t now = clock_.clock_.nowMs();
  io_->stored = {
      {"networks", {{key(), {{"history", {{std::string(24, 'a'), {{"at", now}, {"hits", 2}, {"score", "1"}}}}}}}}}};
  EXPECT_FALSE(preferred());
}

TEST_F(AdaptiveTest, NoPreferredRouteWithoutALinkThatWasRead) {
  const std::int64_t now = clock_.clock_.nowMs();
  const std::string a(24, 'a');
  const QualityLink failure = QualityLink::failure();
  // A history under the failure link's own key: only the link check keeps
  // it from being answered.
  io_->stored = {{"networks",
                  {{key(failure), {{"history", {{a, {{"at", now}, {"tech", "vless"}, {"hits", 2}, {"score", 5}}}}}}}}}};
  io_->currentLink = failure;
  EXPECT_FALSE(preferred());
  // One reading, unlike the case without two hits: the history holds a candidate here, so the link
  // is asked for and then turned down.
  EXPECT_EQ(io_->linkReads, 1);
  EXPECT_TRUE(io_->sessions.empty());  // no catalog asked for
}

TEST_F(AdaptiveTest, TheNetworkOfTheLastCatalogServesForExactly300Seconds) {
  const std::string a(24, 'a');
  // At the end this entry is 300.001 s old, far from its seven days, so the age of the network
  // alone decides when a catalog is fetched.
  io_->stored = {
      {"networks",
       {{key(), {{"history", {{a, {{"at", clock_.clock_.nowMs()}, {"tech", "vless"}, {"hits", 2}, {"score", 5}}}}}}}}}};
  EXPECT_EQ(preferred(), a);
  EXPECT_EQ(io_->sessions.size(), 1u);
  later(300s);
  EXPECT_EQ(preferred(), a);
  EXPECT_EQ(io_->sessions.size(), 1u);  // 300 s ago: still used
  later(1ms);
  EXPECT_EQ(preferred(), a);
  EXPECT_EQ(io_->sessions.size(), 2u);  // older: a catalog again
}

// A session the test signs in and out by hand.
class HandSession final : public AuthSession {
 public:
  HandSession() : AuthSession(AuthUnauthenticated{}) {}
  QCoro::Task<bool> refreshAccess() override { co_return false; }
  void signIn(std::int64_t account) {
    // Setting the state is what tells the lifecycle of the change; signing in again with another
    // account therefore also counts as a session change.
    setState(AuthAuthenticated(LoginMethod::email, Account{account, "a@b.c", true, false}, "access", "refresh"));
  }
};

class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() {
    auto io = std::make_unique<FakeIo>();
    io_ = io.get();
    // Such a pass reads the link, asks for the catalog and ends, without holding back the next
    // tick. That makes the link readings a count of the ticks.
    io_->catalogAnswer.reset();  // every pass ends at the catalog
    measurements_ = std::make_unique<AdaptiveMeasurements>(std::move(io));
  }
  AdaptiveLifecycle::Measurements measured() {
    return [this]() -> AdaptiveMeasurements& { return *measurements_; };
  }
  // Ticks so far: each reads the link once.
  int ticks() {
    // Lets queued events run first, so that a tick waiting in the event loop is counted too.
    QCoreApplication::processEvents();
    return io_->linkReads;
  }

  testing::InstalledClock clock_;
  HandSession session_;
  FakeIo* io_ = nullptr;
  std::unique_ptr<AdaptiveMeasurements> measurements_;
};

TEST_F(LifecycleTest, InFrontItTicksAtOnceAndEverySixSeconds) {
  session_.signIn(kAccount);
  // A new lifecycle starts in front: it passes on the session, switches measurement on and ticks,
  // without a setState call.
  auto lifecycle = std::make_unique<AdaptiveLifecycle>(measured(), session_);
  EXPECT_TRUE(measurements_->enabled());
  EXPECT_EQ(ticks(), 1);
  ASSERT_EQ(io_->sessions.size(), 1u);
  EXPECT_EQ(io_->sessions[0]->accountId, kAccount);  // the session went first
  clock_.clock_.advance(5'999ms);
  EXPECT_EQ(ticks(), 1);
  clock_.clock_.advance(1ms);
  EXPECT_EQ(ticks(), 2);
  // Two periods in one step give two ticks; none is lost or merged.
  clock_.clock_.advance(12s);
  EXPECT_EQ(ticks(), 4);

  // Hidden: still on, the pass abandoned, no tick now, one every 20 min.
  lifecycle->setState(AdaptiveLifecycle::State::hidden);
  EXPECT_TRUE(measurements_->enabled());
  // Measurement was switched off and on again, which clears the next due time, yet no tick follows
  // until the 20 minutes are over.
  EXPECT_EQ(measurements_->nextDue(), 0);
  clock_.clock_.advance(1'199'999ms);
  EXPECT_EQ(ticks(), 4);
  clock_.clock_.advance(1ms);
  EXPECT_EQ(ticks(), 5);

  // A session change ticks at once.
  session_.signIn(8);
  // Also while hidden: the change does not wait for the slow timer.
  EXPECT_EQ(ticks(), 6);
  EXPECT_EQ(io_->sessions.back()->accountId, 8);

  lifecycle->setState(AdaptiveLifecycle::State::detached);
  EXPECT_FALSE(measurements_->enabled());
  // Three of the hidden state's periods, and not one tick while detached.
  clock_.clock_.advance(3'600s);
  EXPECT_EQ(ticks(), 6);
  lifecycle->setState(AdaptiveLifecycle::State::resumed);
  EXPECT_EQ(ticks(), 7);
  // Destroying the lifecycle switches measurement off and ends its timer; the 60 s after it would
  // otherwise hold ten ticks.
  lifecycle.reset();
  EXPECT_FALSE(measurements_->enabled());
  clock_.clock_.advance(60s);
  EXPECT_EQ(ticks(), 7);
}

TEST_F(LifecycleTest, ShownWithoutFocusThePassIsAbandonedAndMeasurementGoesOnEvery20Minutes) {
  // Replaces the fixture's missing catalog, so that a pass can go on to measure.
  io_->catalogAnswer = QualityCatalog{kTicket, kNetwork, {node("n1", {"h1.example"})}, {}};
  Completion gate;
  io_->catalogGate = &gate;
  auto lifecycle = std::make_unique<AdaptiveLifecycle>(measured(), session_);
  EXPECT_EQ(ticks(), 1);
  ASSERT_TRUE(measurements_->busy());  // waiting for its catalog

  lifecycle->setState(AdaptiveLifecycle::State::inactive);
  EXPECT_EQ(io_->cancels, 1);  // switched off first: the running pass's probes end
  EXPECT_TRUE(measurements_->enabled());
  // Cleared before the gate is finished, so that the later pass is not held by a Completion that
  // belongs to the first.
  io_->catalogGate = nullptr;
  gate.finish();
  EXPECT_FALSE(measurements_->busy());
  EXPECT_TRUE(io_->surveyed.empty());  // the abandoned pass measured nothing

  EXPECT_EQ(ticks(), 1);  // no tick at once
  clock_.clock_.advance(1'199'999ms);
  EXPECT_EQ(ticks(), 1);
  clock_.clock_.advance(1ms);
  // Only growth is checked: link readings equal ticks just for passes that end at the catalog, and
  // this one goes further.
  EXPECT_GT(ticks(), 1);
  EXPECT_EQ(io_->surveyed.size(), 1u);  // a pass that measures
}

TEST_F(LifecycleTest, TheEndOfTheEventLoopDetaches) {
  auto lifecycle = std::make_unique<AdaptiveLifecycle>(measured(), session_);
  WindowLifecycle source(nullptr);
  source.attachToApplication();
  lifecycle->follow(source);
  EXPECT_TRUE(measurements_->enabled());
  // Taken after the first tick has run, so later readings could only come from a timer that
  // survived.
  const int before = ticks();
  // What QCoreApplication::exec sends as the loop ends.
  ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
  EXPECT_EQ(lifecycle->state(), AdaptiveLifecycle::State::detached);
  EXPECT_FALSE(measurements_->enabled());
  clock_.clock_.advance(60s);
  EXPECT_EQ(ticks(), before);
}

TEST_F(LifecycleTest, AWindowGivesTheStates) {
  auto lifecycle = std::make_unique<AdaptiveLifecycle>(measured(), session_);
  WindowLifecycle source(nullptr);
  lifecycle->follow(source);
  QWindow window;
  source.watchWindow(&window);
  EXPECT_EQ(lifecycle->state(), AdaptiveLifecycle::State::hidden);  // not shown yet
  window.show();
  // Showing and hiding reach the watcher as window events, so they have to be processed before the
  // state is read.
  QCoreApplication::processEvents();
  // Whether a shown window also gets the focus depends on the platform, so any state but hidden
  // will do.
  EXPECT_NE(lifecycle->state(), AdaptiveLifecycle::State::hidden);
  window.hide();
  QCoreApplication::processEvents();
  EXPECT_EQ(lifecycle->state(), AdaptiveLifecycle::State::hidden);
}

}  // namespace
}  // namespace kalo::app
