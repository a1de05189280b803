// The update check over real TLS against the stand-in service, which plays
// the download host and the release mirror: where the manifest is read,
// which one is taken, how a release without a valid file record is pointed
// at a file a browser can fetch, and the whole check.
#include "app/features/update/app_update.h"

#include "app/core/api/service_tunnel.h"
#include "app/core/test_environment.h"
#include "app/core/time/app_clock.h"
#include "common/service_hosts.h"
#include "tests/app/support/task_outcome.h"
#include "tests/support/standin_service.h"

#include <gtest/gtest.h>
#include <QTimer>

#include <chrono>
#include <string>

namespace kalo::app {
namespace {

using testing::runToEnd;
using testing_support::StandinService;

const std::string kDownloadHost(hosts::kDownloadHost);
const std::string kMirrorHost(hosts::kMirrorHost);
// Has the length of a SHA-256 in hex but belongs to no content; the tests here read the record and
// never fetch the file.
const std::string kDigest(64, 'c');

// Gives the path alone, without host or query, because a rule names its host separately.
std::string path(const QUrl& url) { return url.path().toStdString(); }

// Makes a manifest that is accepted in both forms. With validRecord false only the size becomes 0:
// the version still counts as an update, but its file record is dropped and the download is left
// to a browser.
Json manifest(const std::string& version = "0.4.0", bool validRecord = true) {
  Json files = {{"linux", {{"name", "Kalo-Brio_amd64.deb"}, {"sha256", kDigest}, {"size", 4096}}}};
  if (!validRecord) files["linux"]["size"] = 0;
  return Json{{"version", version}, {"build", 90}, {"linux", true}, {"windows", true}, {"files", files}};
}

// Gives each host name its own loopback address in one service, so the two can answer differently
// and be counted apart.
class UpdateCheck : public ::testing::Test {
 protected:
  UpdateCheck() : service_({{kDownloadHost, "127.0.0.61"}, {kMirrorHost, "127.0.0.62"}}) {}

  // The client gets a pointer to the routing inside service_, so it must not outlive the fixture.
  // fetchUpdateManifest and resolveBrowserUpdate only borrow a client, which the test keeps until
  // the task ends, while checkForUpdate takes it over.
  std::unique_ptr<ApiClient> client() {
    return makeUpdateClient(tunnel_, AppClock::instance(), kUpdateCheckTimes, &service_.routing());
  }

  // The name is joined to the base's path as it stands, so that path has to end in a slash.
  QUrl primaryManifest() const {
    QUrl url = updateDownloadBase();
    url.setPath(url.path() + "version.json");
    return url;
  }
  // Sets the host and path in its own copy of the rule; the caller supplies the rest, such as
  // status, body or method.
  void answer(const std::string& host, const QUrl& url, Json rule) {
    rule["host"] = host;
    rule["path"] = path(url);
    service_.rule(std::move(rule));
  }
  // An empty method takes the requests of every method.
  std::vector<nlohmann::json> requestsTo(const std::string& host, const std::string& method = "") {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& record : service_.requestsTo(host)) {
      if (method.empty() || record["method"] == method) out.push_back(record);
    }
    return out;
  }

  StandinService service_;
  ServiceTunnel tunnel_;  // every address direct
};

TEST_F(UpdateCheck, TheDownloadHostsManifestComesFirst) {
  answer(kDownloadHost, primaryManifest(), {{"body", manifest().dump()}});
  // The mirror offers a much higher version, so a check that compared both manifests and took the
  // newer would fail here.
  answer(kMirrorHost, mirrorManifestAddress(), {{"body", manifest("9.9.9").dump()}});
  auto checker = client();
  bool mirror = false;
  const auto fetched = runToEnd(fetchUpdateManifest(*checker, [&] { mirror = true; }));
  ASSERT_FALSE(fetched.error);
  // There are two layers: the outer value is the task's result, the inner one says whether a
  // manifest was found. Finding none is therefore a normal result and no error.
  ASSERT_TRUE(*fetched.value);
  EXPECT_EQ((**fetched.value)["version"], "0.4.0");
  EXPECT_FALSE(mirror);
  EXPECT_TRUE(requestsTo(kMirrorHost).empty());
}

// The mirror's newest manifest lies behind a redirect, as release assets
// do; every failure of the download host moves on to it.
TEST_F(UpdateCheck, TheMirrorsManifestFollowsAnyFailureOfTheDownloadHost) {
  struct Case {
    const char* name;
    Json primary;
  };
  const QUrl asset("https://" + QString::fromStdString(kMirrorHost) + "/assets/version.json");
  for (const Case& c : {
           // The 404 carries a good manifest, so its status alone must rule it out. The fourth
           // case is valid JSON with nothing but a version, which is not enough to be accepted.
           Case{"404", {{"status", 404}, {"body", manifest().dump()}}},
           Case{"no JSON", {{"body", "<html>"}}},
           Case{"an empty body", {{"body", ""}}},
           Case{"not accepted", {{"body", Json{{"version", "0.4.0"}}.dump()}}},
           Case{"a dropped connection", {{"drop", true}}},
       }) {
    SCOPED_TRACE(c.name);
    service_.clear();
    answer(kDownloadHost, primaryManifest(), c.primary);
    // The first address answers only with a redirect, so 0.5.0 can be read only by a client that
    // follows it.
    answer(kMirrorHost, mirrorManifestAddress(),
           {{"status", 302}, {"headers", Json::array({Json::array({"Location", asset.toString().toStdString()})})}});
    answer(kMirrorHost, asset, {{"body", manifest("0.5.0").dump()}});
    auto checker = client();
    bool mirror = false;
    const auto fetched = runToEnd(fetchUpdateManifest(*checker, [&] { mirror = true; }));
    ASSERT_FALSE(fetched.error);
    ASSERT_TRUE(*fetched.value);
    EXPECT_EQ((**fetched.value)["version"], "0.5.0");
    EXPECT_TRUE(mirror);
  }
  // Neither: none.
  service_.clear();
  // With no rules left both hosts fail. One request to each shows that neither is tried again, and
  // the empty callback shows that a caller need not ask about the mirror.
  auto checker = client();
  const auto none = runToEnd(fetchUpdateManifest(*checker, {}));
  ASSERT_FALSE(none.error);
  EXPECT_FALSE(*none.value);
  EXPECT_EQ(requestsTo(kDownloadHost).size(), 1u);
  EXPECT_EQ(requestsTo(kMirrorHost).size(), 1u);
}

// Expects the download host's address unless a HEAD there gives 404 or 500 and the mirror has the
// file. If neither has it, the first address stays, so the browser always gets one.
TEST_F(UpdateCheck, ABrowserDownloadGoesWhereAHeadFindsTheFile) {
  const AppUpdate update{"0.4.0", releaseFileAddress(), std::nullopt, QStringLiteral("linux")};
  const QUrl mirrorFile = mirrorFileAddress("0.4.0", "Kalo-Brio_amd64.deb");
  const AppUpdate onMirror{"0.4.0", mirrorFile, std::nullopt, QStringLiteral("linux")};
  struct Case {
    const char* name;
    bool fromMirror;
    int primaryStatus;
    int mirrorStatus;
    AppUpdate answer;
    // The HEAD requests to both hosts together.
    std::size_t heads;
  };
  // A 405 counts as found, since it refuses the method and does not say that the file is missing.
  // In the fifth case the download host's 404 leads to a second HEAD, the mirror's 405 is taken as
  // found, and the answer is the mirror's address after two requests.
  for (const Case& c : {
           Case{"a manifest from the mirror: no HEAD", true, 200, 200, onMirror, 0},
           Case{"200 on the download host", false, 200, 200, update, 1},
           Case{"405 on the download host", false, 405, 200, update, 1},
           Case{"404, and the mirror's 200", false, 404, 200, onMirror, 2},
           Case{"404, and the mirror's 405", false, 404, 405, onMirror, 2},
           Case{"404, and the mirror's 404", false, 404, 404, update, 2},
           Case{"500, and the mirror's 503", false, 500, 503, update, 2},
       }) {
    SCOPED_TRACE(c.name);
    service_.clear();
    answer(kDownloadHost, update.url, {{"method", "HEAD"}, {"status", c.primaryStatus}});
    answer(kMirrorHost, mirrorFile, {{"method", "HEAD"}, {"status", c.mirrorStatus}});
    auto checker = client();
    const auto resolved = runToEnd(resolveBrowserUpdate(*checker, update, c.fromMirror));
    ASSERT_FALSE(resolved.error);
    EXPECT_EQ(*resolved.value, c.answer);
    EXPECT_EQ(requestsTo(kDownloadHost, "HEAD").size() + requestsTo(kMirrorHost, "HEAD").size(), c.heads);
  }
  // A version a mirror's address cannot carry, or a platform without a
  // release file: as it was.
  auto checker = client();
  AppUpdate odd = update;
  // Both odd updates are passed as coming from the mirror, the case that otherwise changes the
  // address without a HEAD, so an unchanged result shows that no mirror address was made.
  odd.version = "0.4.0-beta";
  EXPECT_EQ(*runToEnd(resolveBrowserUpdate(*checker, odd, true)).value, odd);
  odd = update;
  odd.platform = "plan9";
  EXPECT_EQ(*runToEnd(resolveBrowserUpdate(*checker, odd, true)).value, odd);
}

// Goes through the check's outcomes in turn, with the installed version and build as arguments:
// 0.3.20 with build 71 is older than the manifest's 0.4.0 with build 90.
TEST_F(UpdateCheck, TheWholeCheck) {
  // A valid record: the update with its file, and no HEAD.
  answer(kDownloadHost, primaryManifest(), {{"body", manifest().dump()}});
  auto found = runToEnd(checkForUpdate(client(), "0.3.20", "71"));
  ASSERT_FALSE(found.error);
  ASSERT_TRUE(*found.value);
  EXPECT_EQ((*found.value)->file->sha256, QString::fromStdString(kDigest));
  EXPECT_EQ((*found.value)->url, releaseFileAddress());
  EXPECT_TRUE(requestsTo(kDownloadHost, "HEAD").empty());

  // A broken record: a browser download, its file found by a HEAD.
  service_.clear();
  // The size of 0 costs the update its file record but not the update itself, and the single HEAD
  // confirms the address for the browser.
  answer(kDownloadHost, primaryManifest(), {{"body", manifest("0.4.0", false).dump()}});
  answer(kDownloadHost, releaseFileAddress(), {{"method", "HEAD"}, {"status", 200}});
  found = runToEnd(checkForUpdate(client(), "0.3.20", "71"));
  ASSERT_TRUE(*found.value);
  EXPECT_EQ((*found.value)->file, std::nullopt);
  EXPECT_EQ((*found.value)->url, releaseFileAddress());
  EXPECT_EQ(requestsTo(kDownloadHost, "HEAD").size(), 1u);

  // Nothing newer, or nothing at all: none.
  for (const char* version : {"0.4.0", "0.5.1"}) {
    service_.clear();
    answer(kDownloadHost, primaryManifest(), {{"body", manifest("0.4.0").dump()}});
    found = runToEnd(checkForUpdate(client(), version, "90"));
    ASSERT_FALSE(found.error);
    EXPECT_FALSE(*found.value) << version;
  }
  // No rule is left, so neither host has a manifest; the check still ends without an error.
  service_.clear();
  found = runToEnd(checkForUpdate(client(), "0.3.20", "71"));
  ASSERT_FALSE(found.error);
  EXPECT_FALSE(*found.value);
}

// The app's end cancels a check whose manifest is still on its way: it
// ends at once with none and never turns to the mirror.
TEST_F(UpdateCheck, ACancelledCheckEndsAtOnceWithNone) {
  // The answer is held back for 60 s, far beyond the 5 s allowed below, so only the cancel can end
  // the check in time.
  answer(kDownloadHost, primaryManifest(), {{"body", manifest().dump()}, {"delayMs", 60000}});
  answer(kMirrorHost, mirrorManifestAddress(), {{"body", manifest("0.5.0").dump()}});
  CancelToken ending;
  // The timer holds a copy of the token and the check gets another, so the cancel arrives only
  // because copies share one state. It fires from the event loop while runToEnd waits.
  QTimer::singleShot(50, [ending] { ending.cancel(); });
  const auto started = std::chrono::steady_clock::now();
  const auto found = runToEnd(checkForUpdate(client(), "0.3.20", "71", ending));
  ASSERT_FALSE(found.error);
  // A cancel ends as none and not as an error, so the caller needs no case of its own for it.
  EXPECT_FALSE(*found.value);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // its limit is 10 s
  EXPECT_TRUE(requestsTo(kMirrorHost).empty());
}

TEST(AppUpdateProvider, FindsNoneInTheTestEnvironment) {
  overrideTestEnvironment(true);
  AppUpdateCheck check;
  const auto answer = runToEnd(check.future());
  // The override is global, so it is lifted before the assertions: a failed ASSERT returns at once
  // and would leave it set for later tests.
  overrideTestEnvironment(std::nullopt);
  ASSERT_FALSE(answer.error);
  EXPECT_FALSE(*answer.value);
}

}  // namespace
}  // namespace kalo::app
