// The link side of quality measurement in virtual time, and its catalog,
// samples and stored state over a scripted API client.
#include "app/features/android_auto/quality/quality_io.h"

#include "app/core/storage/preferences.h"
#include "common/service_hosts.h"
#include "tests/app/features/android_auto/quality/waiting_adapter.h"
#include "tests/app/features/android_auto/routes/routes_fixture.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/waits.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <deque>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;

// Builds a wifi link in which only the id and the ok flag vary, so tests can tell by the id which
// lookup a result came from.
QualityLink linkOf(const QString& id, bool ok = true) {
  QualityLink link{std::nullopt, QStringLiteral("wifi"), id, QStringLiteral("nic"), ok};
  return link;
}

TEST(WindowsLink, ReadsTheLookupsOutput) {
  const struct {
    const char* what;
    const char* output;
    std::optional<QString> transport;  // none: the failure link
    // The text that goes through qualityId() to give the link's id: the id, a slash and the nic as
    // text. With id "gw", nic "aa" gives "gw/aa", a missing nic "gw/null" and the number 12
    // "gw/12".
    std::string idText;
    QString nic;
    std::optional<QString> name;
  } cases[] = {
      {"medium 9", R"({"id":"gw","nic":"aa","medium":9})", "wifi", "gw/aa", "aa", std::nullopt},
      {"medium 1", R"({"id":"gw","nic":"aa","medium":1})", "wifi", "gw/aa", "aa", std::nullopt},
      {"medium 8", R"({"id":"gw","nic":"aa","medium":8})", "cellular", "gw/aa", "aa", std::nullopt},
      {"medium 14", R"({"id":"gw","nic":"aa","medium":14})", "ethernet", "gw/aa", "aa", std::nullopt},
      {"medium 71", R"({"id":"gw","nic":"aa","medium":71})", "other", "gw/aa", "aa", std::nullopt},
      {"medium missing", R"({"id":"gw","nic":"aa"})", "other", "gw/aa", "aa", std::nullopt},
      {"medium as text", R"({"id":"gw","nic":"aa","medium":"9"})", "other", "gw/aa", "aa", std::nullopt},
      {"a name", R"({"id":"gw","nic":"aa","name":"eth0","medium":14})", "ethernet", "gw/aa", "aa", "eth0"},
      {"a name that is no text", R"({"id":"gw","nic":"aa","name":5})", "other", "gw/aa", "aa", std::nullopt},
      {"nic missing", R"({"id":"gw","medium":9})", "wifi", "gw/null", "null", std::nullopt},
      {"nic a number", R"({"id":"gw","nic":12})", "other", "gw/12", "12", std::nullopt},
      {"id missing", R"({"nic":"aa","medium":9})", std::nullopt, "", "", std::nullopt},
      {"id empty", R"({"id":"","nic":"aa"})", std::nullopt, "", "", std::nullopt},
      {"id a number", R"({"id":5,"nic":"aa"})", std::nullopt, "", "", std::nullopt},
      {"a list", R"([1])", std::nullopt, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QualityLink link = QualityIo::windowsLink(QByteArray(c.output));
    if (!c.transport) {
      EXPECT_FALSE(link.ok);
      // Rows without a transport hold valid JSON with no usable id. They must give the same epoch
      // as the failure link, not merely a link that is not ok.
      EXPECT_EQ(link.epoch(), QualityLink::failure().epoch());
      continue;
    }
    EXPECT_TRUE(link.ok);
    EXPECT_EQ(link.transport, *c.transport);
    EXPECT_EQ(link.id.toStdString(), qualityId(c.idText));
    EXPECT_EQ(link.nic, c.nic);
    EXPECT_EQ(link.name, c.name);
  }
  // Output that is not JSON at all throws instead of giving the failure link: here a byte that is
  // not valid UTF-8, a text cut off after the colon, and no output.
  EXPECT_THROW(QualityIo::windowsLink(QByteArray("{\"id\":\"g\xff\"}")), std::invalid_argument);
  EXPECT_THROW(QualityIo::windowsLink(QByteArray("{\"id\":")), std::invalid_argument);
  EXPECT_THROW(QualityIo::windowsLink(QByteArray()), std::invalid_argument);
}

// A lookup the test finishes by hand.
class ScriptedLookup {
 public:
  // The returned lookup counts itself, then waits on a gate of its own until finish() opens it. It
  // uses this object again after the wait, so the object must outlive every lookup it started.
  WindowsNetworkCache::Lookup function() {
    return [this]() -> QCoro::Task<QualityLink> {
      ++started;
      auto gate = std::make_shared<Completion>();
      gates.push_back(gate);
      co_await *gate;
      // The result is taken after the gate opens, so results are handed out in the order the
      // lookups finish, and a test makes a lookup throw by leaving the queue empty.
      if (results.empty()) throw std::runtime_error("lookup failed");
      QualityLink link = results.front();
      results.pop_front();
      co_return link;
    };
  }
  void finish() {
    std::vector<std::shared_ptr<Completion>> open;
    // Opening a gate can resume a caller that starts another lookup, which adds to gates. Swapping
    // the list out first keeps the loop valid and leaves such a new lookup waiting for the next
    // finish().
    open.swap(gates);
    for (auto& gate : open) gate->finish();
  }
  int started = 0;
  std::deque<QualityLink> results;
  std::vector<std::shared_ptr<Completion>> gates;
};

class CacheTest : public ::testing::Test {
 protected:
  // Starts a read; its outcome lands in the returned slot.
  std::shared_ptr<std::optional<testing::Outcome<QualityLink>>> read() {
    // The slot is shared because the read may still be waiting on its lookup when this function
    // returns, and the coroutine writes the outcome later.
    auto out = std::make_shared<std::optional<testing::Outcome<QualityLink>>>();
    QCoro::Task<> running = testing::intoOutcome(cache_.read(lookup_.function()), out);
    return out;
  }
  // Works for a kept link as well as for a new lookup: with no gate open, finish() does nothing
  // and the slot is already filled. A read that threw comes back as the failure link.
  QualityLink readNow() {
    auto out = read();
    lookup_.finish();
    EXPECT_TRUE(out->has_value());
    return (*out)->value.value_or(QualityLink::failure());
  }

  testing::InstalledClock clock_;
  WindowsNetworkCache cache_;
  ScriptedLookup lookup_;
};

TEST_F(CacheTest, OneLookupServesEveryCallerFor30Seconds) {
  lookup_.results = {linkOf("a"), linkOf("b")};
  auto first = read();
  auto second = read();
  EXPECT_EQ(lookup_.started, 1);  // the second joins the first
  lookup_.finish();
  ASSERT_TRUE(*first && *second);
  EXPECT_EQ((*first)->value->id, "a");
  EXPECT_EQ((*second)->value->id, "a");

  // The clock stood still during the lookup, so the link's age is exactly what is advanced here:
  // at 29,999 ms it is still served, and at 30,000 ms a second lookup starts.
  clock_.clock_.advance(29'999ms);
  EXPECT_EQ(readNow().id, "a");
  EXPECT_EQ(lookup_.started, 1);
  clock_.clock_.advance(1ms);
  EXPECT_EQ(readNow().id, "b");
  EXPECT_EQ(lookup_.started, 2);
}

TEST_F(CacheTest, FailuresAreNeverKept) {
  lookup_.results = {linkOf("x", false), linkOf("a")};
  // The link that is not ok does reach its caller, but the next read starts a second lookup
  // although no time has passed.
  EXPECT_FALSE(readNow().ok);
  EXPECT_TRUE(readNow().ok);  // looked up again at once
  EXPECT_EQ(lookup_.started, 2);
  // A lookup that throws reaches every caller, and is not kept either.
  clock_.clock_.advance(30s);
  auto first = read();
  auto second = read();
  lookup_.finish();  // no result left: it throws
  ASSERT_TRUE(*first && *second);
  EXPECT_TRUE((*first)->error && (*second)->error);
  lookup_.results = {linkOf("c")};
  EXPECT_EQ(readNow().id, "c");
  // Two lookups from the first part, one shared by the two reads that threw, and one for "c".
  EXPECT_EQ(lookup_.started, 4);
}

// Both gates open in one finish(). The first lookup takes "old", which its caller must not get
// since it began before the invalidation; that caller waits for the second lookup instead, which
// takes "new". The count therefore stays at two.
TEST_F(CacheTest, InvalidateDuringALookupRepeatsItForItsCallers) {
  lookup_.results = {linkOf("old"), linkOf("new")};
  auto first = read();
  cache_.invalidate();
  auto second = read();  // after the invalidation: a lookup of its own
  EXPECT_EQ(lookup_.started, 2);
  lookup_.finish();  // the old lookup ends; its caller joins the new one
  ASSERT_TRUE(*first && *second);
  EXPECT_EQ((*first)->value->id, "new");
  EXPECT_EQ((*second)->value->id, "new");
  EXPECT_EQ(lookup_.started, 2);
  EXPECT_EQ(readNow().id, "new");  // kept
  EXPECT_EQ(lookup_.started, 2);

  // With no lookup under way, an invalidation drops the kept link, so the next read looks up again
  // without the clock moving.
  cache_.invalidate();
  lookup_.results = {linkOf("later")};
  EXPECT_EQ(readNow().id, "later");
}

TEST(LinkCaches, ARouteChangeEmptiesBothCaches) {
  testing::InstalledClock clock;
  // These caches are shared by the whole process, so the test empties them here and again at its
  // end; otherwise links from other tests would upset the counts, or "q" and "c" would leak into
  // later ones.
  QualityIo::invalidateWindowsNetwork();
  int quality = 0, container = 0;
  QualityIoOptions options;
  options.qualityLookup = [&quality]() -> QCoro::Task<QualityLink> {
    ++quality;
    co_return linkOf("q");
  };
  options.containerLookup = [&container]() -> QCoro::Task<QualityLink> {
    ++container;
    co_return linkOf("c");
  };
  testing::WaitingAdapter* adapter = nullptr;
  const std::unique_ptr<ApiClient> client = testing::waitingClient(&adapter);
  // Only links are read here, so the store may be null and the client is never asked for anything.
  QualityIo io(
      *client, [] { return std::shared_ptr<Preferences>(); }, std::move(options));
  const auto readBoth = [&io] {
    EXPECT_EQ(QCoro::waitFor(io.link()).id, "q");
    EXPECT_EQ(QCoro::waitFor(io.containerLink()).id, "c");
  };
  // The first round looks up each link once and the second is served from the caches. After the
  // invalidation a third round brings both counts to two, which shows that one call empties both.
  readBoth();
  readBoth();
  EXPECT_EQ(quality, 1);  // kept
  EXPECT_EQ(container, 1);
  QualityIo::invalidateWindowsNetwork();
  readBoth();
  EXPECT_EQ(quality, 2);
  EXPECT_EQ(container, 2);
  QualityIo::invalidateWindowsNetwork();
}

TEST(QualityCatalogRequest, ACancelledRequestThrows) {
  testing::WaitingAdapter* adapter = nullptr;
  const std::unique_ptr<ApiClient> client = testing::waitingClient(&adapter);
  QualityIo io(*client, [] { return std::shared_ptr<Preferences>(); });
  CancelToken token;
  std::optional<testing::Outcome<std::optional<QualityCatalog>>> out;
  // The coroutine takes what it needs as parameters, not captures: the closure is a temporary that
  // is gone after this statement, while parameters live in the coroutine's frame. The two
  // references point to locals that outlast it.
  QCoro::Task<> running = [](QualityIo& quality, CancelToken cancel, auto& into) -> QCoro::Task<> {
    into = co_await testing::captured(quality.catalog(linkOf("l"), std::nullopt, cancel));
  }(io, token, out);
  ASSERT_EQ(adapter->seen.size(), 1u);  // under way, with the token
  token.cancel();
  // The wait is bounded, so a request that ignored its token would fail the test rather than hang
  // it.
  ASSERT_TRUE(testing::runUntil([&out] { return out.has_value(); }, 5'000));
  const std::optional<HttpClientError> error = testing::thrownAs<HttpClientError>(*out);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type(), HttpClientError::Type::cancelled);
}

class QualityIoTest : public testing::RoutesFixture {
 protected:
  // The client and the directory come from the base fixture, so they exist before io_ is built and
  // outlive it.
  QualityIoTest() : io_(*client_, [this] { return Preferences::open(dir_.path()); }) {}
  QualityIo io_;
};

TEST_F(QualityIoTest, TheCatalogIsAskedForTheLinksTransportWithOrWithoutASession) {
  const std::string body = Json{{"ticket", std::string(32, 't')},
                                {"network", std::string(32, 'f')},
                                {"nodes", Json::array({{{"id", "n1"},
                                                        {"host", "node-1." + std::string(hosts::kQualityDomains[0])},
                                                        {"routes", Json::array({std::string(24, 'a')})}}})}}
                               .dump();
  // One answer for each request below, in order. The third carries a valid catalog under status
  // 500, so the status alone must reject it; the fourth has a good status but a body that is a
  // list.
  adapter_->answers = {{200, body}, {200, body}, {500, body}, {200, "[]"}};
  QualityLink cellular = linkOf("l");
  cellular.transport = QStringLiteral("cellular");
  std::optional<QualityCatalog> guest = QCoro::waitFor(io_.catalog(cellular, std::nullopt, CancelToken()));
  ASSERT_TRUE(guest);
  EXPECT_EQ(guest->ticket, std::string(32, 't'));
  // Without a session the request uses the plain catalog path and carries neither an Authorization
  // header nor an account id. With one, the path, the header and the account id all change
  // together.
  const ApiRequest& anonymous = adapter_->seen.at(0);
  EXPECT_EQ(anonymous.method, "GET");
  EXPECT_EQ(anonymous.url.path(), "/v1/auto/quality/catalog");
  EXPECT_EQ(anonymous.url.query(), "transport=cellular");
  EXPECT_FALSE(anonymous.header("Authorization"));
  EXPECT_FALSE(anonymous.extras.accountId);

  EXPECT_TRUE(QCoro::waitFor(io_.catalog(linkOf("l"), QualitySession{7, "access-7"}, CancelToken())));
  const ApiRequest& signedIn = adapter_->seen.at(1);
  EXPECT_EQ(signedIn.url.path(), "/v1/auto/quality/catalog/session");
  EXPECT_EQ(signedIn.url.query(), "transport=wifi");
  EXPECT_EQ(signedIn.header("Authorization"), "Bearer access-7");
  EXPECT_EQ(signedIn.extras.accountId, 7);

  EXPECT_FALSE(QCoro::waitFor(io_.catalog(linkOf("l"), std::nullopt, CancelToken())));  // 500
  EXPECT_FALSE(QCoro::waitFor(io_.catalog(linkOf("l"), std::nullopt, CancelToken())));  // not a catalog

  // A transport failure is thrown, not taken for a missing catalog.
  adapter_->answers = {{0, "", {}, http::Error{http::Error::Kind::Transport, "refused"}}};
  // No answer at all differs from a refused one: a 500 gives an empty result, while a refused
  // connection surfaces as an HttpClientError the caller has to handle.
  EXPECT_TRUE(
      testing::thrownAs<HttpClientError>(testing::runToEnd(io_.catalog(linkOf("l"), std::nullopt, CancelToken()))));
}

TEST_F(QualityIoTest, SamplesGoWithTheTicketAndOnly204IsTaken) {
  adapter_->answers = {{204, ""}, {200, "{}"}};
  const Json samples = Json::array({{{"node", "n1"}, {"tech", "https"}, {"ok", true}}});
  EXPECT_TRUE(QCoro::waitFor(io_.submit("t-1", samples, CancelToken())));
  const ApiRequest& sent = adapter_->seen.at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url.path(), "/v1/auto/quality/samples");
  EXPECT_EQ(sent.body.toStdString(), Json({{"ticket", "t-1"}, {"samples", samples}}).dump());
  EXPECT_FALSE(sent.header("Authorization"));
  EXPECT_FALSE(sent.extras.accountId);
  // The second answer is a 200 with a JSON body. It counts as not accepted, and the caller learns
  // this from the false result, not from an exception.
  EXPECT_FALSE(QCoro::waitFor(io_.submit("t-1", samples, CancelToken())));

  // A transport failure is thrown to the caller.
  adapter_->answers = {{0, "", {}, http::Error{http::Error::Kind::Transport, "refused"}}};
  EXPECT_TRUE(testing::runToEnd(io_.submit("t-1", samples, CancelToken())).error);
}

TEST_F(QualityIoTest, TheStateIsStoredWholeAndAnUnreadableOneThrows) {
  // Nothing has been stored yet, which is a normal first start: load() gives an empty object, not
  // an error.
  EXPECT_EQ(*testing::runToEnd(io_.load()).value, Json::object());
  const Json state = {{"day", "2026-12-16"}, {"mobile", 1}, {"networks", Json::object()}};
  ASSERT_FALSE(testing::runToEnd(io_.save(state)).error);
  // Read back through a separately opened store, so the check covers the text actually stored
  // under the key and not only what load() makes of it.
  EXPECT_EQ(*Preferences::open(dir_.path())->getString("kalo_auto_quality_v1"), state.dump());
  EXPECT_EQ(*testing::runToEnd(io_.load()).value, state);
  // "[1]" and "5" are valid JSON but not objects. They must be refused with the same exception as
  // text that does not parse, and not be taken for an empty state.
  for (const char* stored : {"[1]", "not json", "5"}) {
    Preferences::open(dir_.path())->set("kalo_auto_quality_v1", stored);
    EXPECT_TRUE(testing::thrownAs<std::invalid_argument>(testing::runToEnd(io_.load()))) << stored;
  }
}

// Having no native side is not an error: the call ends with a value, an empty list, even though a
// route was asked for.
TEST_F(QualityIoTest, NoNativeSideGivesNoProbeRows) {
  const auto rows = testing::runToEnd(io_.probes("{}", {"r1"}));
  ASSERT_TRUE(rows.value);
  EXPECT_TRUE(rows.value->empty());
}

}  // namespace
}  // namespace kalo::app
