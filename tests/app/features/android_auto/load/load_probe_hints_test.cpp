// The service's probe hints in virtual time, fetched over real HTTPS from
// the stand-in service through the app's API client.
#include "app/features/android_auto/load/load_probe_hints.h"

#include "app/core/time/app_clock.h"
#include "tests/app/support/standin_api.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/virtual_requests.h"
#include "tests/app/support/waits.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::StandinService;

// The route ids are 24 characters long and the tickets 32. kUnknown is kept out of the directory
// below, and kOtherTicket differs from kTicket in its last letter alone, which is enough to make
// it another cache key.
const std::string kRevision = "0123456789abcdef01234567";
const std::string kRoute1 = "111111111111111111111111";
const std::string kRoute2 = "222222222222222222222222";
const std::string kRoute3 = "333333333333333333333333";
const std::string kUnknown = "444444444444444444444444";
const std::string kTicket = "Ticket_0123456789-abcdefghijklmn";
const std::string kOtherTicket = "Ticket_0123456789-abcdefghijklmo";

// The keys r1 to r3 are tags, while hints name a route by its routeId; a case further down sends
// the tag "r1" in place of an id and must get nothing for it.
LoadDirectory directory() {
  const Json meta{{"kaloLoadQuality", true},
                  {"kaloRouteRevision", kRevision},
                  {"kaloRoutes",
                   {{"r1", {{"routeId", kRoute1}, {"tech", "vless"}}},
                    {"r2", {{"routeId", kRoute2}, {"tech", "hysteria2"}}},
                    {"r3", {{"routeId", kRoute3}, {"tech", "vless"}}}}}};
  return *LoadDirectory::parse(meta);
}

// The defaults match linkOf("wifi") and the "down" request, so a test spells out a network or
// direction only where it differs from them.
json entry(const std::string& route, const std::string& alternative, const std::string& network = "wifi",
           const std::string& direction = "down") {
  return {{"route", route}, {"alternative", alternative}, {"network", network}, {"direction", direction}};
}
// Callers pass a braced list of entries. nlohmann makes that a JSON array, because it builds an
// object only when each element is itself a pair that starts with a string.
json hintsBody(json entries) { return {{"hints", std::move(entries)}}; }

// The link and nic ids stay the same for every transport, so two links made here differ in the
// transport and the ok flag alone.
QualityLink linkOf(const char* transport, bool ok = true) {
  return QualityLink{std::nullopt, QString::fromLatin1(transport), QStringLiteral("link-1"), QStringLiteral("nic-1"),
                     ok};
}

class ProbeHintsTest : public testing::StandinApiTest {
 protected:
  ProbeHintsTest() { hints_ = makeHints(); }
  // A link reading may still sleep on the virtual clock when a test ends. The body of a destructor
  // runs before the members go, so the readings woken here still find link_ and the clock. The
  // longest delay a test sets is 951 ms, well within the 10 s.
  ~ProbeHintsTest() override {
    hints_.reset();
    clock().advance(10s);  // link readings left sleeping end here
  }

  VirtualClock& clock() { return installed_.clock_; }
  // A new object starts with an empty cache and no fetch on its account. Loops over cases call
  // this so that one case's spacing cannot hold back the next.
  std::unique_ptr<LoadProbeHints> makeHints() {
    return std::make_unique<LoadProbeHints>(*client_, reader(), AppClock::instance());
  }
  // Each reading takes the next of linkDelays_ (none: at once) in virtual
  // time and gives link_ as it is then.
  LoadProbeHints::LinkReader reader() {
    return [this]() -> QCoro::Task<QualityLink> {
      ProbeHintsTest* self = this;  // the closure may be gone when the reading resumes
      // Counted before the delay, so a reading that is later given up is counted as well.
      ++self->linkReads_;
      std::chrono::milliseconds delay{0};
      if (!self->linkDelays_.empty()) {
        delay = self->linkDelays_.front();
        self->linkDelays_.pop_front();
      }
      if (delay.count() > 0) co_await self->clock().sleep(delay);
      co_return QualityLink(self->link_);  // a copy: QCoro moves from a named value
    };
  }
  // QCoro tasks run as soon as they are created: by the time this returns, the read has gone as
  // far as its first wait. The tests for joined and cancelled reads rely on that, as the order of
  // their start calls is the order in which the reads arrive.
  QCoro::Task<std::vector<Json>> start(const std::string& ticket = kTicket, std::int64_t account = 7) {
    return hints_->read(QualitySession{account, QStringLiteral("access-7")}, directory(), ticket);
  }
  // An error fails the test and then counts as an empty result, so the caller's own comparison
  // still runs.
  std::vector<Json> read(const std::string& ticket = kTicket) {
    testing::Outcome<std::vector<Json>> outcome = testing::runToEnd(start(ticket));
    EXPECT_FALSE(outcome.error);
    return outcome.value.value_or(std::vector<Json>{});
  }
  // The result of a read that must end without the clock moving on; none,
  // with a test failure, when it does not end within 5 s of real time.
  std::optional<std::vector<Json>> ended(QCoro::Task<std::vector<Json>> task) {
    // The outcome is shared because giving up after 5 s does not stop the coroutine: it may still
    // finish later, when this frame is gone, and needs a place to write to.
    auto outcome = std::make_shared<std::optional<testing::Outcome<std::vector<Json>>>>();
    QCoro::Task<> running = testing::intoOutcome(std::move(task), outcome);
    if (!testing::runUntil([&outcome] { return outcome->has_value(); }, 5000)) {
      ADD_FAILURE() << "the read did not end";
      return std::nullopt;
    }
    EXPECT_FALSE((*outcome)->error);
    return (*outcome)->value;
  }
  // Counts both directions, so one fetch adds 2.
  std::size_t requests() { return service_.loadHintRequests().size(); }
  // Answers both directions: "down" with `down`, "up" with `up`.
  void answer(json down, json up) {
    service_.loadHints(std::move(down), "down");
    service_.loadHints(std::move(up), "up");
  }
  // The hint as a read should return it. Its "until" is in whole seconds, 900 s after the fetch: a
  // fetch at 10'999 ms gives 10 + 900 = 910. A test that compares hints of a later fetch has to
  // set fetchedAtMs_ first.
  Json hint(const std::string& from, const std::string& to, const char* direction, const char* network = "wifi") {
    return Json{{"fromId", from},     {"routeId", to},          {"revision", kRevision},
                {"network", network}, {"direction", direction}, {"until", fetchedAtMs_ / 1000 + 900}};
  }

  // Declared first because client_ and fetchedAtMs_ are initialised after it, the latter from this
  // clock, and because it is then destroyed last.
  testing::InstalledClock installed_;
  std::unique_ptr<ApiClient> client_ = client(service_.routing());
  QualityLink link_ = linkOf("wifi");
  std::deque<std::chrono::milliseconds> linkDelays_;
  int linkReads_ = 0;
  std::int64_t fetchedAtMs_ = clock().nowMs();
  std::unique_ptr<LoadProbeHints> hints_;
};

TEST_F(ProbeHintsTest, TwoReadsOfOneKeyShareOnePairOfRequests) {
  answer({{"body", hintsBody({entry(kRoute1, kRoute2)})}},
         {{"body", hintsBody({entry(kRoute2, kRoute3, "wifi", "up")})}});

  QCoro::Task<std::vector<Json>> first = start();
  // The first read has not ended yet, so this one joins its fetch instead of finding a cached
  // result. One link reading and two requests in total prove it.
  QCoro::Task<std::vector<Json>> second = start();
  const std::vector<Json> a = testing::runToEnd(std::move(first)).value.value();
  const std::vector<Json> b = testing::runToEnd(std::move(second)).value.value();

  const std::vector<Json> expected{hint(kRoute1, kRoute2, "down"), hint(kRoute2, kRoute3, "up")};
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
  // The order of the keys is part of what is checked, not just their values.
  std::vector<std::string> keys;
  for (const auto& [key, value] : a.at(0).items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"fromId", "routeId", "revision", "network", "direction", "until"}));
  EXPECT_EQ(linkReads_, 1);

  const std::vector<json> records = service_.loadHintRequests();
  ASSERT_EQ(records.size(), 2u);
  // The two requests may reach the service in either order, hence a set.
  std::set<std::string> directions;
  for (const json& record : records) {
    EXPECT_EQ(record["method"], "GET");
    directions.insert(StandinService::queryOf(record, "direction").value_or(""));
    EXPECT_EQ(StandinService::queryOf(record, "network"), "wifi");
    EXPECT_EQ(StandinService::headerOf(record, "Authorization"), "Bearer access-7");
    EXPECT_EQ(StandinService::headerOf(record, "X-KALO-Load-Ticket"), kTicket);
  }
  EXPECT_EQ(directions, (std::set<std::string>{"down", "up"}));
}

TEST_F(ProbeHintsTest, CachesPerNetworkAndSpacesFetches) {
  // The same answer serves both networks: on wifi only its first entry matches, on ethernet only
  // its second.
  answer({{"body", hintsBody({entry(kRoute1, kRoute2), entry(kRoute1, kRoute3, "ethernet")})}},
         {{"body", hintsBody(json::array())}});
  const std::vector<Json> wifi{hint(kRoute1, kRoute2, "down")};
  EXPECT_EQ(read(), wifi);
  EXPECT_EQ(requests(), 2u);

  clock().advance(100s);
  EXPECT_EQ(read(), wifi);  // cached
  link_ = linkOf("ethernet");
  EXPECT_TRUE(read().empty());  // another network within the spacing
  EXPECT_EQ(requests(), 2u);

  // 100 s + 139.999 s is 1 ms short of the 240 s spacing, which counts from the wifi fetch
  // although the link is now ethernet.
  clock().advance(139'999ms);
  EXPECT_TRUE(read().empty());
  EXPECT_EQ(requests(), 2u);
  clock().advance(1ms);  // 240 s after the fetch
  fetchedAtMs_ = clock().nowMs();
  EXPECT_EQ(read(), (std::vector<Json>{hint(kRoute1, kRoute3, "down", "ethernet")}));
  EXPECT_EQ(requests(), 4u);
  EXPECT_EQ(StandinService::queryOf(service_.loadHintRequests().back(), "network"), "ethernet");

  // 900 s after it the cached hints are void, and the next read fetches.
  clock().advance(899'999ms);
  EXPECT_EQ(read().size(), 1u);
  EXPECT_EQ(requests(), 4u);
  clock().advance(1ms);
  EXPECT_EQ(read().size(), 1u);
  EXPECT_EQ(requests(), 6u);

  // clear forgets the spacing with the cache.
  hints_->clear();
  EXPECT_EQ(read().size(), 1u);
  EXPECT_EQ(requests(), 8u);
}

TEST_F(ProbeHintsTest, FifteenFetchesAnHourAtMost) {
  answer({{"body", hintsBody({entry(kRoute1, kRoute2)})}}, {{"body", hintsBody(json::array())}});
  // The fetches fall at 0, 240, ... 3360 s. At 3600 s the spacing is over again, so only the
  // hourly limit can refuse the sixteenth. The first fetch still counts at exactly one hour and
  // drops out 1 ms later.
  const std::int64_t first = clock().nowMs();
  for (int i = 0; i < 15; ++i) {
    if (i > 0) clock().advance(240s);
    // A ticket of its own for each, so that no read is served from the cache.
    std::string ticket = kTicket;
    // The last letter runs from 'A' to 'O', so none of these tickets equals kTicket or
    // kOtherTicket, which end in small letters.
    ticket.back() = static_cast<char>('A' + i);
    EXPECT_EQ(read(ticket).size(), 1u) << i;
  }
  EXPECT_EQ(requests(), 30u);

  clock().advance(std::chrono::milliseconds(first + 3'600'000 - clock().nowMs()));
  EXPECT_TRUE(read(kOtherTicket).empty());
  EXPECT_EQ(requests(), 30u);
  clock().advance(1ms);
  EXPECT_EQ(read(kOtherTicket).size(), 1u);
  EXPECT_EQ(requests(), 32u);
}

TEST_F(ProbeHintsTest, TooManyRequestsPushesTheNextFetchOutByWholeSeconds) {
  struct Case {
    const char* retryAfter;
    std::chrono::milliseconds nextFetch;  // after the refused one
  };
  // The wait is the longer of the header's seconds and the 240 s spacing. A date or a negative
  // number counts as no header, and a number too large is cut to 2^31 - 1 seconds.
  const Case cases[] = {
      {"600", 600s},
      {"0", 240s},
      {"Wed, 21 Oct 2037 07:28:00 GMT", 240s},
      {"-30", 240s},
      {"120", 240s},  // shorter than the spacing
      {"99999999999999999999999", 2'147'483'647s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    service_.clear();
    hints_ = makeHints();
    // Without a direction the answer holds for both requests.
    service_.loadHints({{"status", 429}, {"headers", {{"Retry-After", c.retryAfter}}}});
    EXPECT_TRUE(read().empty());
    EXPECT_EQ(requests(), 2u);

    // Another ticket: the refused fetch's (empty) result is cached for its own.
    service_.loadHints({{"body", hintsBody({entry(kRoute1, kRoute2)})}});
    clock().advance(c.nextFetch - 1ms);
    EXPECT_TRUE(read(kOtherTicket).empty());
    EXPECT_EQ(requests(), 2u);
    clock().advance(1ms);
    EXPECT_EQ(read(kOtherTicket).size(), 1u);
    EXPECT_EQ(requests(), 4u);
  }
}

TEST_F(ProbeHintsTest, TakesTheFirstMatchingEntryOfTheFirst32PerDirection) {
  json beyond = json::array();
  // The fillers name one route as both ends. They never match, yet they take up places in the
  // list: 32 of them push the match to position 33, and with one erased it lands on position 32.
  for (int i = 0; i < 32; ++i) beyond.push_back(entry(kRoute1, kRoute1));
  json within = beyond;
  within.erase(within.begin());
  beyond.push_back(entry(kRoute1, kRoute2));
  within.push_back(entry(kRoute1, kRoute2));

  // An "up" hint that is good in itself shows how far a fault in "down" reaches.
  const json upHint = {{"body", hintsBody({entry(kRoute3, kRoute1, "wifi", "up")})}};
  const json noUp = {{"body", hintsBody(json::array())}};
  struct Case {
    const char* name;
    json down;
    json up;
    std::vector<Json> expected;
  };
  // A wrong status, 203 included, or a body without a hints list costs that direction alone. A
  // body that is no JSON or a dropped connection voids the whole read, the good "up" hint too.
  const std::vector<Case> cases = {
      {"route equals alternative", {{"body", hintsBody({entry(kRoute1, kRoute1)})}}, noUp, {}},
      {"unknown alternative", {{"body", hintsBody({entry(kRoute1, kUnknown)})}}, noUp, {}},
      {"unknown route", {{"body", hintsBody({entry(kUnknown, kRoute1)})}}, noUp, {}},
      {"a tag in place of an id", {{"body", hintsBody({entry("r1", kRoute2)})}}, noUp, {}},
      {"another network", {{"body", hintsBody({entry(kRoute1, kRoute2, "cellular")})}}, noUp, {}},
      {"another direction", {{"body", hintsBody({entry(kRoute1, kRoute2, "wifi", "up")})}}, noUp, {}},
      {"a match at position 33", {{"body", hintsBody(beyond)}}, noUp, {}},
      {"a match at position 32", {{"body", hintsBody(within)}}, noUp, {hint(kRoute1, kRoute2, "down")}},
      {"two for down",
       {{"body", hintsBody({entry(kRoute1, kRoute2), entry(kRoute2, kRoute3)})}},
       noUp,
       {hint(kRoute1, kRoute2, "down")}},
      {"entries that are no objects",
       {{"body", hintsBody({7, "x", nullptr, entry(kRoute1, kRoute2)})}},
       noUp,
       {hint(kRoute1, kRoute2, "down")}},
      {"down first",
       {{"body", hintsBody({entry(kRoute1, kRoute2)})}},
       upHint,
       {hint(kRoute1, kRoute2, "down"), hint(kRoute3, kRoute1, "up")}},
      {"down refused, up kept",
       {{"status", 500}, {"body", hintsBody({entry(kRoute1, kRoute2)})}},
       upHint,
       {hint(kRoute3, kRoute1, "up")}},
      {"down another success status",
       {{"status", 203}, {"body", hintsBody({entry(kRoute1, kRoute2)})}},
       upHint,
       {hint(kRoute3, kRoute1, "up")}},
      {"down without a hints list", {{"body", {{"hints", {{"a", 1}}}}}}, upHint, {hint(kRoute3, kRoute1, "up")}},
      {"down not JSON", {{"body", "{\"hints\":["}}, upHint, {}},
      {"down dropped", {{"drop", true}}, upHint, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear();
    hints_ = makeHints();
    answer(c.down, c.up);
    EXPECT_EQ(read(), c.expected);
    EXPECT_EQ(requests(), 2u);
  }
}

TEST_F(ProbeHintsTest, AFaultyAnswerLeavesTheCacheAsItWas) {
  answer({{"body", hintsBody({entry(kRoute1, kRoute2)})}}, {{"body", hintsBody(json::array())}});
  const std::vector<Json> cached{hint(kRoute1, kRoute2, "down")};
  EXPECT_EQ(read(), cached);

  // A fetch on another network fails; the wifi hints still stand.
  clock().advance(240s);
  link_ = linkOf("ethernet");
  // Only "up" is dropped; "down" still answers, so half a fetch has failed. Both requests were
  // sent and are counted.
  service_.loadHints({{"drop", true}}, "up");
  EXPECT_TRUE(read().empty());
  EXPECT_EQ(requests(), 4u);
  link_ = linkOf("wifi");
  // 240 s after the wifi fetch its hints are still within their 900 s, so they come from the
  // cache.
  EXPECT_EQ(read(), cached);
  EXPECT_EQ(requests(), 4u);
}

TEST_F(ProbeHintsTest, NoUsableLinkInTimeSpendsNoFetch) {
  answer({{"body", hintsBody({entry(kRoute1, kRoute2)})}}, {{"body", hintsBody(json::array())}});
  struct Case {
    const char* name;
    QualityLink link;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {
      {"slower than 950 ms", linkOf("wifi"), 951ms},
      {"not read", linkOf("other", false), 0ms},
      {"an unknown transport", linkOf("bluetooth"), 0ms},
  };
  // The cases share one hints_ object on purpose: a fetch that any of them had booked would hold
  // back the good reading at the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_ = c.link;
    linkDelays_ = {c.delay};
    QCoro::Task<std::vector<Json>> reading = start();
    // In the first case this passes the 950 ms deadline and then ends the slow reading at 951 ms,
    // which comes too late to be used.
    clock().advance(c.delay);
    EXPECT_EQ(ended(std::move(reading)), std::vector<Json>{});
    EXPECT_EQ(requests(), 0u);
  }
  // No stamps and no spacing were spent: a reading in time fetches at once.
  link_ = linkOf("wifi");
  linkDelays_ = {950ms};
  QCoro::Task<std::vector<Json>> reading = start();
  // Exactly 950 ms is still in time. The requests leave only now, so the hint's "until" counts
  // from here.
  clock().advance(950ms);
  fetchedAtMs_ = clock().nowMs();
  EXPECT_EQ(ended(std::move(reading)), (std::vector<Json>{hint(kRoute1, kRoute2, "down")}));
  EXPECT_EQ(requests(), 2u);
}

TEST_F(ProbeHintsTest, AnotherKeyCancelsTheFetchWhileItReadsTheLink) {
  answer({{"body", hintsBody({entry(kRoute1, kRoute2)})}}, {{"body", hintsBody(json::array())}});
  // One delay for two readings: the first fetch takes the 500 ms, and the fetch of the other
  // account finds the queue empty and reads at once.
  linkDelays_ = {500ms};
  QCoro::Task<std::vector<Json>> first = start(kTicket);
  QCoro::Task<std::vector<Json>> joined = start(kTicket);
  QCoro::Task<std::vector<Json>> other = start(kTicket, 8);  // another account

  // Both readers of the cancelled fetch end with an empty result, the one that started it and the
  // one that joined.
  EXPECT_EQ(ended(std::move(first)), std::vector<Json>{});
  EXPECT_EQ(ended(std::move(joined)), std::vector<Json>{});
  EXPECT_EQ(testing::runToEnd(std::move(other)).value, (std::vector<Json>{hint(kRoute1, kRoute2, "down")}));
  EXPECT_EQ(clock().nowMs(), fetchedAtMs_);  // nobody waited for the slow reading
  EXPECT_EQ(requests(), 2u);
}

TEST_F(ProbeHintsTest, AnotherKeyCancelsTheFetchWhileItsRequestsRun) {
  // These 5 s are real time, spent in the service, so moving the virtual clock would not shorten
  // them.
  answer({{"delayMs", 5000}, {"body", hintsBody({entry(kRoute1, kRoute2)})}}, {{"delayMs", 5000}});
  QElapsedTimer waited;
  waited.start();
  QCoro::Task<std::vector<Json>> first = start(kTicket);
  // Waits until both requests have arrived, so that the next read cancels running requests and not
  // a link reading.
  ASSERT_TRUE(testing::runUntil([this] { return requests() == 2; }, 5000));

  QCoro::Task<std::vector<Json>> other = start(kOtherTicket);
  EXPECT_EQ(testing::runToEnd(std::move(first)).value, std::vector<Json>{});
  // Less than the 5 s delay of the answers: the cancelled read did not wait for them.
  EXPECT_LT(waited.elapsed(), 4000);
  // The cancelled fetch spent the spacing.
  EXPECT_EQ(testing::runToEnd(std::move(other)).value, std::vector<Json>{});
  EXPECT_EQ(requests(), 2u);
}

}  // namespace
}  // namespace kalo::app
