// The providers of route quality: one measurement per API client, switched
// off when it goes, and the container link reader.
#include "app/core/api/app_api_client.h"
#include "app/core/storage/preferences.h"
#include "app/features/android_auto/quality/adaptive_measurements.h"
#include "app/features/android_auto/quality/quality_io.h"
#include "tests/app/features/android_auto/quality/waiting_adapter.h"
#include "tests/app/support/virtual_requests.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

QualityLink linkOf(const QString& id, std::optional<QString> name = std::nullopt) {
  return QualityLink{std::move(name), QStringLiteral("ethernet"), id, QStringLiteral("nic"), true};
}

// Fills the process-wide link caches with links of the test's own, and
// empties them again at the end.
class ProvidersTest : public ::testing::Test {
 protected:
  ProvidersTest() {
    QualityIo::invalidateWindowsNetwork();
    QualityIoOptions options;
    options.qualityLookup = []() -> QCoro::Task<QualityLink> { co_return linkOf("quality-link"); };
    options.containerLookup = []() -> QCoro::Task<QualityLink> { co_return linkOf("container-link", "eth0"); };
    testing::WaitingAdapter* unused = nullptr;
    seedClient_ = testing::waitingClient(&unused);
    QualityIo seeding(
        *seedClient_, [] { return std::shared_ptr<Preferences>(); }, std::move(options));
    QCoro::waitFor(seeding.link());
    QCoro::waitFor(seeding.containerLink());
    providers_.override(appApiClientProvider, [this](ProviderContainer&) {
      testing::WaitingAdapter* adapter = nullptr;
      auto client = testing::waitingClient(&adapter);
      adapters_.push_back(adapter);
      return client;
    });
  }
  ~ProvidersTest() override { QualityIo::invalidateWindowsNetwork(); }

  testing::InstalledClock clock_;
  std::unique_ptr<ApiClient> seedClient_;
  std::vector<testing::WaitingAdapter*> adapters_;
  ProviderContainer providers_;
};

TEST_F(ProvidersTest, ANewApiClientGivesNewMeasurementsAndTheOldOnesAreSwitchedOff) {
  AdaptiveMeasurements& first = providers_.read(adaptiveProvider);
  first.foreground(true);
  QCoro::Task<> running = first.tick();
  ASSERT_EQ(adapters_.size(), 1u);
  ASSERT_EQ(adapters_[0]->seen.size(), 1u);  // the pass waits for its catalog
  EXPECT_EQ(adapters_[0]->seen[0].url.path(), "/v1/auto/quality/catalog");
  const CancelToken pass = *adapters_[0]->seen[0].cancelToken;
  EXPECT_FALSE(pass.isCancelled());

  providers_.invalidate(appApiClientProvider);  // a new client: the old measurements go
  EXPECT_TRUE(pass.isCancelled());              // switched off: its pass ends
  QCoreApplication::processEvents();

  AdaptiveMeasurements& second = providers_.read(adaptiveProvider);
  EXPECT_FALSE(second.enabled());  // a fresh instance starts off
  second.foreground(true);
  QCoro::Task<> again = second.tick();
  ASSERT_EQ(adapters_.size(), 2u);
  EXPECT_EQ(adapters_[1]->seen.size(), 1u);  // over the new client
}

TEST_F(ProvidersTest, TheContainerNetworkReaderReadsTheContainerLink) {
  ContainerNetworkReader& reader = providers_.read(containerNetworkReaderProvider);
  const QualityLink read = QCoro::waitFor(reader());
  EXPECT_EQ(read.id, "container-link");
  EXPECT_EQ(read.name, QStringLiteral("eth0"));
}

}  // namespace
}  // namespace kalo::app
