// One measurement pass end to end: the scheduler over the real QualityIo,
// the app's API client and the survey over TLS against the stand-in.
#include "app/core/api/api_hosts.h"
#include "app/core/api/app_api_client.h"
#include "app/core/storage/preferences.h"
#include "app/features/android_auto/quality/adaptive_measurements.h"
#include "common/service_hosts.h"
#include "tests/app/support/standin_api.h"
#include "tests/app/support/task_outcome.h"
#include "tests/support/standin_service.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

const std::string kNode = "node-1." + std::string(hosts::kQualityDomains[0]);
const std::string kTicket(32, 't');
const std::string kNetwork(32, 'f');
constexpr char kCatalogPath[] = "/v1/auto/quality/catalog/session";
constexpr char kSamplesPath[] = "/v1/auto/quality/samples";

class MeasurementPass : public ::testing::Test {
 protected:
  MeasurementPass()
      : service_({{apiHost().toStdString(), "127.0.0.43"}, {kNode, "127.0.0.63"}}),
        client_(makeAppApiClient(tunnel_, AppClock::instance(), [this]() -> AuthSession& { return session_; },
                                 &service_.routing(), {apiHost()})) {
    QualityIoOptions options;
    options.surveyRouting = &service_.routing();
    options.qualityLookup = []() -> QCoro::Task<QualityLink> {
      co_return QualityLink{std::nullopt, QStringLiteral("wifi"), QStringLiteral("e2e-link"), QStringLiteral("nic"),
                            true};
    };
    // Preferences are opened by path on each call, which lets the test open the same directory
    // later and read what the pass stored.
    measurements_ = std::make_unique<AdaptiveMeasurements>(std::make_unique<QualityIo>(
        *client_, [this] { return Preferences::open(dir_.path()); }, std::move(options)));
    // Set before the first tick, because with a session the catalog is asked for on the session
    // path with this access token.
    measurements_->session(QualitySession{7, QStringLiteral("access-7")});
    measurements_->foreground(true);
    QualityIo::invalidateWindowsNetwork();  // no link another test looked up
  }
  // The link cache outlives the fixture, so the link looked up here has to be dropped before
  // another test reads it.
  ~MeasurementPass() override { QualityIo::invalidateWindowsNetwork(); }
  std::vector<nlohmann::json> requests(const std::string& path) {
    std::vector<nlohmann::json> out;
    for (const auto& record : service_.requests()) {
      if (record["path"] == path) out.push_back(record);
    }
    return out;
  }
  void tick() { EXPECT_FALSE(testing::runToEnd(measurements_->tick()).error); }

  QTemporaryDir dir_;
  // Declaration order matters: the client points into this service's routing and refers to the
  // tunnel and session, and the measurements refer to the client. Members are destroyed in
  // reverse, so each user goes before what it uses.
  testing_support::StandinService service_;
  ServiceTunnel tunnel_;
  testing::SignedOutSession session_;
  std::unique_ptr<ApiClient> client_;
  std::unique_ptr<AdaptiveMeasurements> measurements_;
};

TEST_F(MeasurementPass, SurveysTheNodesReportsTheSamplesAndKeepsItsState) {
  if (hosts::kSurveyDigest != hosts::defaults::kSurveyDigest)
    GTEST_SKIP() << "this build expects another survey object";
  // The node has no routes, so the pass has one thing to measure, the HTTPS survey, and one sample
  // to report.
  service_.rule(
      {{"path", kCatalogPath},
       {"body", nlohmann::json{{"ticket", kTicket},
                               {"network", kNetwork},
                               {"nodes", nlohmann::json::array(
                                             {{{"id", "n1"}, {"host", kNode}, {"routes", nlohmann::json::array()}}})}}
                    .dump()}});
  service_.rule({{"path", kSamplesPath}, {"status", 204}});
  service_.surveyObject(kNode);

  tick();
  const std::vector<nlohmann::json> catalogs = requests(kCatalogPath);
  ASSERT_EQ(catalogs.size(), 1u);
  EXPECT_EQ(catalogs[0]["query"], "transport=wifi");
  // HTTP header names are case-insensitive, so the name is compared that way, while the value must
  // match exactly.
  bool authorized = false;
  for (const auto& header : catalogs[0]["headers"]) {
    authorized = authorized || (QString::fromStdString(header[0]).compare("Authorization", Qt::CaseInsensitive) == 0 &&
                                header[1] == "Bearer access-7");
  }
  EXPECT_TRUE(authorized);
  EXPECT_EQ(service_.requestsTo(kNode).size(), 1u);
  const std::vector<nlohmann::json> samples = requests(kSamplesPath);
  ASSERT_EQ(samples.size(), 1u);
  // Parsed as ordered_json because plain nlohmann::json sorts its keys, and the key check below is
  // about the order in which they were sent.
  const auto body = nlohmann::ordered_json::parse(samples[0]["body"].get<std::string>());
  EXPECT_EQ(body["ticket"], kTicket);
  ASSERT_EQ(body["samples"].size(), 1u);
  const auto& sample = body["samples"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : sample.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"node", "tech", "ok", "ms", "bytes", "transfer_ms"}));
  EXPECT_EQ(sample["node"], "n1");
  EXPECT_EQ(sample["tech"], "https");
  EXPECT_EQ(sample["ok"], true);
  EXPECT_EQ(sample["bytes"], 32'768);
  // The time depends on the machine, so only a lower bound is checked: even a fast loopback answer
  // must be reported as at least 1 ms.
  EXPECT_GE(sample["ms"].get<int>(), 1);
  // The state went to the store.
  const std::optional<std::string> stored = Preferences::open(dir_.path())->getString("kalo_auto_quality_v1");
  ASSERT_TRUE(stored);
  const auto state = nlohmann::json::parse(*stored);
  EXPECT_EQ(state["fixed"], 1);
  EXPECT_EQ(state["networks"].size(), 1u);

  // Inside the interval a tick sends nothing.
  tick();
  EXPECT_EQ(requests(kCatalogPath).size(), 1u);
  // After an invalidation the catalog is fetched again, and nothing more:
  // the network was measured less than its interval ago.
  measurements_->foreground(false);
  measurements_->foreground(true);
  tick();
  EXPECT_EQ(requests(kCatalogPath).size(), 2u);
  EXPECT_EQ(service_.requestsTo(kNode).size(), 1u);
  EXPECT_EQ(requests(kSamplesPath).size(), 1u);
}

}  // namespace
}  // namespace kalo::app
