// A new user's path to an update in the running app: the real root view,
// providers and gate in this process, offscreen, against the stand-in
// service over real TLS, which plays the API, download and mirror hosts.
// Signed in, the notice stays hidden while the package downloads, then
// offers "Install update"; its press hands the verified file to the
// recording runner, and the app's exit request follows 300 ms later. A
// release whose file record is broken is offered to the browser instead.
#include "app/core/app_info.h"
#include "app/core/lifecycle.h"
#include "app/features/update/app_update.h"
#include "app/features/update/update_download.h"
#include "app/features/update/update_installer.h"
#include "common/crypto/sha256.h"
#include "common/service_hosts.h"
#include "testing/recording-runner/recording_runner.h"
#include "tests/app/features/android_auto/home/home_screen_fixture.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace kalo::app {
namespace {

using testing::HomeScreen;
using testing::RunningApp;
using testing::waitLong;
using testing_support::RecordingRunner;
using Json = nlohmann::json;

const std::string kDownloadHost(hosts::kDownloadHost);
const std::string kMirrorHost(hosts::kMirrorHost);
constexpr char kPackageName[] = "Kalo-Brio_amd64.deb";

// Holds the release file's requests while closed.
class PackageHold final : public Interceptor {
 public:
  QCoro::Task<ApiRequest> onRequest(ApiRequest request) override {
    if (request.url.path().endsWith(QLatin1String(kPackageName)) && gate_) {
      ++held;
      std::shared_ptr<Completion> gate = gate_;
      co_await *gate;
    }
    co_return request;
  }
  void close() { gate_ = std::make_shared<Completion>(); }
  void open() {
    if (auto gate = std::exchange(gate_, nullptr)) gate->finish();
  }
  int held = 0;

 private:
  std::shared_ptr<Completion> gate_;
};

class UpdateInTheApp : public HomeScreen {
 protected:
  UpdateInTheApp() : HomeScreen({{kDownloadHost, "127.0.0.54"}, {kMirrorHost, "127.0.0.55"}}) {
    for (int i = 0; i < 300'000; ++i) package_ += char('0' + i % 71);
    QFile file(packageFolder_.filePath(kPackageName));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(package_.data(), qint64(package_.size())));
    packagePath_ = file.fileName().toStdString();
  }

  // The manifest of 9.9.9 on the download host, with the package's record
  // (its digest in upper case when `broken`), and the package itself.
  void serveRelease(bool broken) {
    std::string digest = crypto::sha256Hex(package_);
    if (broken) digest = QString::fromStdString(digest).toUpper().toStdString();
    const Json manifest = {
        {"version", "9.9.9"},
        {"linux", true},
        {"files", {{"linux", {{"name", kPackageName}, {"sha256", digest}, {"size", package_.size()}}}}}};
    QUrl base = updateDownloadBase();
    service_.rule(
        {{"host", kDownloadHost}, {"path", (base.path() + "version.json").toStdString()}, {"body", manifest.dump()}});
    service_.rule(
        {{"host", kDownloadHost}, {"path", (base.path() + kPackageName).toStdString()}, {"file", packagePath_}});
  }

  // The app with the home's providers; its update check, download and
  // installer reach the stand-in, and the installer's runner records.
  std::unique_ptr<RunningApp> startUpdateApp() {
    const std::function<void(ProviderContainer&)> home = customise();
    return std::make_unique<RunningApp>(service_, [this, home](ProviderContainer& providers) {
      home(providers);
      providers.override(appUpdateProvider, [this](ProviderContainer&) {
        return std::make_unique<AppUpdateCheck>([this] {
          return checkForUpdate(
              makeUpdateClient(ServiceTunnel::instance(), AppClock::instance(), kUpdateCheckTimes, &service_.routing()),
              AppInfo::version(), AppInfo::build());
        });
      });
      providers.override(updateDownloaderProvider, [this](ProviderContainer&) {
        auto choice = std::make_unique<UpdateDownloaderChoice>();
        std::shared_ptr<ApiClient> client = makeUpdateClient(ServiceTunnel::instance(), AppClock::instance(),
                                                             kUpdateDownloadTimes, &service_.routing());
        client->addInterceptor(packageHold_);
        choice->downloader = std::make_shared<UpdateDownloader>(*updateDirectory(), client, updateDownloadBase());
        return choice;
      });
      providers.override(processRunnerProvider, [this](ProviderContainer&) {
        return std::make_unique<ProcessRunnerChoice>(ProcessRunnerChoice{runner_});
      });
    });
  }

  static QString noticeLabel(RunningApp& app) { return shownText(app, "updateNoticeLabel"); }
  std::size_t packageGets() {
    std::size_t gets = 0;
    for (const Json& record : service_.requestsTo(kDownloadHost)) {
      if (record["method"] == "GET" && QString::fromStdString(record["path"]).endsWith(kPackageName)) ++gets;
    }
    return gets;
  }

  std::string package_;
  QTemporaryDir packageFolder_;
  std::string packagePath_;
  std::shared_ptr<PackageHold> packageHold_ = std::make_shared<PackageHold>();
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
};

TEST_F(UpdateInTheApp, AVerifiedPackageIsInstalledAndTheAppEnds300MsLater) {
  serveRelease(false);
  packageHold_->close();
  std::optional<std::chrono::steady_clock::time_point> exitAt;
  ExitRequests exits([&] { exitAt = std::chrono::steady_clock::now(); });
  auto app = startUpdateApp();
  signIn(*app);

  // Signed in, the package on its way: no notice.
  ASSERT_TRUE(waitLong([&] { return packageHold_->held == 1; }));
  EXPECT_FALSE(app->shows("updateNotice"));
  packageHold_->open();
  ASSERT_TRUE(waitLong([&] { return noticeLabel(*app) == "Install update"; })) << noticeLabel(*app).toStdString();
  EXPECT_EQ(packageGets(), 1u);
  shootInEveryLanguage(*app, "update-install");

  app->click("updateNoticeButton");
  ASSERT_TRUE(waitLong([&] { return runner_->runs.size() == 1; }));
  const RecordingRunner::Run& run = runner_->runs[0];
  EXPECT_EQ(run.program, "/usr/bin/pkexec");
  ASSERT_EQ(run.arguments.size(), 4);
  EXPECT_EQ(run.arguments.mid(0, 3), (QStringList{"/usr/bin/apt-get", "install", "-y"}));
  EXPECT_TRUE(run.arguments[3].startsWith(data_.path() + "/Kalo Brio/updates/")) << run.arguments[3].toStdString();
  EXPECT_TRUE(run.arguments[3].endsWith(QStringLiteral("-") + kPackageName));
  ASSERT_TRUE(run.lastFile);
  EXPECT_EQ(run.lastFile->toStdString(), package_);
  ASSERT_TRUE(waitLong(
      [&] { return shownText(*app, "snackText") == "Installing version 9.9.9. The app restarts by itself."; }));
  ASSERT_TRUE(waitLong([&] { return exitAt.has_value(); }));
  // On the real clock: not before the 300 ms, and not long after.
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*exitAt - run.at);
  EXPECT_GE(after.count(), 300) << "the exit came " << after.count() << " ms after the start";
  EXPECT_LT(after.count(), 2000) << "the exit came " << after.count() << " ms after the start";
  EXPECT_TRUE(exits.requested());
}

TEST_F(UpdateInTheApp, ABrokenFileRecordIsOfferedToTheBrowser) {
  serveRelease(true);
  auto app = startUpdateApp();
  // The first start's frame already shows it.
  ASSERT_TRUE(waitLong([&] { return noticeLabel(*app) == "Please update the app"; }))
      << noticeLabel(*app).toStdString();
  app->shoot("update-browser-en");
  app->click("updateNoticeButton");
  ASSERT_TRUE(waitLong(
      [&] { return shownText(*app, "snackText") == "Downloading version 9.9.9. Run the file — it updates the app."; }));
  QUrl address = updateDownloadBase();
  address.setPath(address.path() + kPackageName);
  EXPECT_EQ(opened_, std::vector<QUrl>{address});
  EXPECT_EQ(packageGets(), 0u);  // asked for with a HEAD alone
  EXPECT_TRUE(runner_->runs.empty());
}

}  // namespace
}  // namespace kalo::app
