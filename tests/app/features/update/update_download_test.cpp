// The release file's download over real TLS against the stand-in service,
// which plays the download host and the release mirror: a fresh file, a
// resumed part, what a host may send wrong, the mirror after a failure of
// the download host, and what stays in the updates folder.
#include "app/features/update/update_download.h"

#include "app/core/api/http_client_error.h"
#include "app/core/api/service_tunnel.h"
#include "app/core/time/app_clock.h"
#include "app/features/update/app_update.h"
#include "common/crypto/sha256.h"
#include "common/service_hosts.h"
#include "tests/app/support/task_outcome.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/standin_service.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <string>

namespace kalo::app {
namespace {

using testing::runToEnd;
using testing_support::StandinService;

const std::string kDownloadHost(hosts::kDownloadHost);
const std::string kMirrorHost(hosts::kMirrorHost);
const QString kVersion = QStringLiteral("0.4.0");

// A tunnel engine that starts at once.
class ReadyEngine final : public TunnelEngine {
 public:
  QCoro::Task<bool> start(std::string, std::vector<int>) override { co_return true; }
  QCoro::Task<> stop() override { co_return; }
};

std::string package() {
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += char('a' + i % 26);
  return bytes;
}

QByteArray contents(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write(const QString& path, std::string_view bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes.data(), qint64(bytes.size()));
}

bool asksForRange(const nlohmann::json& request) {
  for (const nlohmann::json& header : request["headers"]) {
    if (QString::fromStdString(header[0].get<std::string>()).compare("range", Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

class UpdateDownload : public ::testing::Test {
 protected:
  UpdateDownload() : service_({{kDownloadHost, "127.0.0.63"}, {kMirrorHost, "127.0.0.64"}}) {
    file_.name = QStringLiteral("Kalo-Brio_amd64.deb");
    file_.sha256 = QString::fromStdString(crypto::sha256Hex(bytes_));
    file_.size = std::int64_t(bytes_.size());
  }

  UpdateDownloader downloader() {
    return UpdateDownloader(folder_.path(),
                            makeUpdateClient(tunnel_, AppClock::instance(), kUpdateDownloadTimes, &service_.routing()),
                            updateDownloadBase());
  }
  QUrl primary() const {
    QUrl url = updateDownloadBase();
    url.setPath(url.path() + file_.name);
    return url;
  }
  QUrl mirror() const { return mirrorFileAddress(kVersion, file_.name); }
  void answer(const std::string& host, const QUrl& url, Json rule) {
    rule["host"] = host;
    rule["path"] = url.path().toStdString();
    service_.rule(std::move(rule));
  }
  // The whole file, or what lies from `from` on with its range.
  Json whole() const { return {{"body", bytes_}}; }
  Json rest(std::size_t from) const {
    return {{"status", 206},
            {"header", Json::array({"range", "bytes=" + std::to_string(from) + "-"})},
            {"headers", Json::array({Json::array({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                                       std::to_string(bytes_.size() - 1) + "/" +
                                                                       std::to_string(bytes_.size())})})},
            {"body", bytes_.substr(from)}};
  }
  QString part() const {
    return folder_.path() + "/" + file_.sha256.left(16) + "-" + file_.name + QStringLiteral(".part");
  }
  QStringList folderFiles() const { return QDir(folder_.path()).entryList(QDir::Files | QDir::Hidden); }

  const std::string bytes_ = package();
  UpdateFile file_;
  QTemporaryDir folder_;
  StandinService service_;
  ServiceTunnel tunnel_;  // every address direct
};

TEST_F(UpdateDownload, AFreshFileIsVerifiedAndPutUnderItsDigest) {
  answer(kDownloadHost, primary(), whole());
  auto fetcher = downloader();
  const auto fetched = runToEnd(fetcher.fetch(file_, CancelToken(), mirror()));
  ASSERT_FALSE(fetched.error);
  EXPECT_EQ(*fetched.value, folder_.path() + "/" + file_.sha256.left(16) + "-Kalo-Brio_amd64.deb");
  EXPECT_EQ(contents(*fetched.value).toStdString(), bytes_);
  EXPECT_EQ(folderFiles(), QStringList{QFileInfo(*fetched.value).fileName()});
  EXPECT_TRUE(service_.requestsTo(kMirrorHost).empty());

  // A second fetch finds it and asks for nothing.
  const std::size_t asked = service_.requestsTo(kDownloadHost).size();
  const auto again = runToEnd(fetcher.fetch(file_, CancelToken(), mirror()));
  ASSERT_FALSE(again.error);
  EXPECT_EQ(*again.value, *fetched.value);
  EXPECT_EQ(service_.requestsTo(kDownloadHost).size(), asked);
}

std::string rangeOf(const nlohmann::json& request) {
  for (const nlohmann::json& header : request["headers"]) {
    if (QString::fromStdString(header[0].get<std::string>()).compare("range", Qt::CaseInsensitive) == 0) {
      return header[1].get<std::string>();
    }
  }
  return {};
}

// A part left by an interrupted download is continued from its length, or
// replaced by the whole file when the host sends that; one as long as the
// record starts over.
TEST_F(UpdateDownload, APartIsResumedFromItsLength) {
  Json unaskedWhole = rest(0);
  unaskedWhole.erase("header");
  struct Case {
    const char* name;
    std::string partBytes;
    Json answer;
    std::string range;  // what the request asked for
  };
  for (const Case& c : {
           Case{"a 206 appended", bytes_.substr(0, 1000), rest(1000), "bytes=1000-"},
           Case{"a 200 rewrites", std::string(1000, 'z'), whole(), "bytes=1000-"},
           Case{"a part of the whole size starts over", std::string(bytes_.size(), 'z'), whole(), ""},
           Case{"an unasked whole-file 206 is kept", "", unaskedWhole, ""},
       }) {
    SCOPED_TRACE(c.name);
    service_.clear();
    if (!c.partBytes.empty()) write(part(), c.partBytes);
    answer(kDownloadHost, primary(), c.answer);
    auto fetcher = downloader();
    const auto fetched = runToEnd(fetcher.fetch(file_, CancelToken(), mirror()));
    ASSERT_FALSE(fetched.error);
    EXPECT_EQ(contents(*fetched.value).toStdString(), bytes_);
    EXPECT_FALSE(QFile::exists(part()));
    const auto asked = service_.requestsTo(kDownloadHost);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(rangeOf(asked[0]), c.range);
    EXPECT_TRUE(service_.requestsTo(kMirrorHost).empty());
    QFile::remove(*fetched.value);
  }
}

// What the download host sends wrong is mended by the mirror, whose whole
// file follows from the start.
TEST_F(UpdateDownload, AFaultOfTheDownloadHostMovesOnToTheMirror) {
  struct Case {
    const char* name;
    std::string partBytes;
    Json primary;
    bool refused = false;  // nothing listens for the download host
  };
  std::string wrong = bytes_;
  wrong[2500] ^= 1;
  Json badRange = rest(1200);
  badRange["headers"] = Json::array({Json::array({"Content-Range", "bytes 1000-4999/5000"})});
  for (const Case& c : {
           Case{"404", "", {{"status", 404}, {"body", bytes_}}},
           Case{"a checksum mismatch", "", {{"body", wrong}}},
           Case{"more than the record", "", {{"body", bytes_ + "x"}}},
           Case{"less than the record", "", {{"body", bytes_.substr(1)}}},
           Case{"a wrong range", bytes_.substr(0, 1200), badRange},
           Case{"a dropped connection", "", {{"drop", true}}},
           Case{"a cut transfer", "", {{"body", bytes_}, {"cutAt", 1000}}},
           Case{"a refused connection", bytes_.substr(0, 1000), whole(), true},
       }) {
    SCOPED_TRACE(c.name);
    service_.clear();
    if (!c.partBytes.empty()) write(part(), c.partBytes);
    answer(kDownloadHost, primary(), c.primary);
    answer(kMirrorHost, mirror(), whole());
    http::TestRouting routing = service_.routing();
    if (c.refused) {
      for (std::string& entry : routing.connectTo) {
        if (entry.starts_with(kDownloadHost + ":443:")) {
          entry = kDownloadHost + ":443:127.0.0.1:" + std::to_string(testing_support::closedPort());
        }
      }
    }
    UpdateDownloader fetcher(folder_.path(),
                             makeUpdateClient(tunnel_, AppClock::instance(), kUpdateDownloadTimes, &routing),
                             updateDownloadBase());
    const auto fetched = runToEnd(fetcher.fetch(file_, CancelToken(), mirror()));
    ASSERT_FALSE(fetched.error);
    EXPECT_EQ(contents(*fetched.value).toStdString(), bytes_);
    EXPECT_EQ(service_.requestsTo(kDownloadHost).size(), c.refused ? 0u : 1u);
    const auto mirrored = service_.requestsTo(kMirrorHost);
    ASSERT_EQ(mirrored.size(), 1u);
    EXPECT_FALSE(asksForRange(mirrored[0]));
    EXPECT_EQ(folderFiles().size(), 1);
    QFile::remove(*fetched.value);
  }
}

TEST_F(UpdateDownload, BothHostsFailingLeavesNoVerifiedFile) {
  answer(kDownloadHost, primary(), {{"status", 404}});
  std::string wrong = bytes_;
  wrong[0] = 'Z';
  answer(kMirrorHost, mirror(), {{"body", wrong}});
  auto fetcher = downloader();
  const auto fetched = runToEnd(fetcher.fetch(file_, CancelToken(), mirror()));
  ASSERT_TRUE(fetched.error);
  try {
    std::rethrow_exception(fetched.error);
  } catch (const UpdateDownloadException& e) {
    EXPECT_EQ(e.message(), "checksum mismatch");
  }
  EXPECT_TRUE(folderFiles().isEmpty());
}

// A file under the target's name that is not the release (a stale or
// broken one) is fetched over and replaced.
TEST_F(UpdateDownload, AStaleTargetIsReplacedByTheVerifiedFile) {
  std::string wrong = bytes_;
  wrong[10] ^= 1;
  for (const std::string& stale : {wrong, bytes_.substr(0, 100)}) {
    SCOPED_TRACE(stale.size());
    service_.clear();
    auto fetcher = downloader();
    write(fetcher.target(file_), stale);
    answer(kDownloadHost, primary(), whole());
    const auto fetched = runToEnd(fetcher.fetch(file_, CancelToken(), mirror()));
    ASSERT_FALSE(fetched.error);
    EXPECT_EQ(*fetched.value, fetcher.target(file_));
    EXPECT_EQ(contents(*fetched.value).toStdString(), bytes_);
    EXPECT_EQ(service_.requestsTo(kDownloadHost).size(), 1u);
    EXPECT_EQ(folderFiles(), QStringList{QFileInfo(*fetched.value).fileName()});
  }
}

// A verified file that cannot be put in place is the folder's failure,
// which the mirror cannot mend: it is passed on, and the mirror is not
// asked.
TEST_F(UpdateDownload, AFolderFailureIsPassedOnWithoutTheMirror) {
  auto fetcher = downloader();
  // A folder with a file in it where the target belongs: no rename, even for root.
  ASSERT_TRUE(QDir().mkpath(fetcher.target(file_) + "/inner"));
  answer(kDownloadHost, primary(), whole());
  answer(kMirrorHost, mirror(), whole());
  const auto fetched = runToEnd(fetcher.fetch(file_, CancelToken(), mirror()));
  ASSERT_TRUE(fetched.error);
  EXPECT_THROW(std::rethrow_exception(fetched.error), UpdateFileError);
  EXPECT_EQ(service_.requestsTo(kDownloadHost).size(), 1u);
  EXPECT_TRUE(service_.requestsTo(kMirrorHost).empty());
}

// A cancelled attempt reads no further into its digest, so that one whose
// time ran out cannot put a file in place under the next attempt.
TEST_F(UpdateDownload, ACancelledDigestStopsWithTheCancel) {
  auto fetcher = downloader();
  write(fetcher.target(file_), bytes_);
  CancelToken cancel;
  cancel.cancel();
  const auto digested = runToEnd(UpdateDownloader::sha(fetcher.target(file_), cancel));
  ASSERT_TRUE(digested.error);
  try {
    std::rethrow_exception(digested.error);
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.type(), HttpClientError::Type::cancelled);
  }
  EXPECT_EQ(runToEnd(UpdateDownloader::sha(fetcher.target(file_))).value, crypto::sha256Hex(bytes_));
  EXPECT_TRUE(runToEnd(fetcher.fetch(file_, cancel, mirror())).error);
  EXPECT_TRUE(service_.requestsTo(kDownloadHost).empty());
}

TEST_F(UpdateDownload, OtherFilesInTheFolderAreRemovedAndFoldersKept) {
  write(folder_.path() + "/old-Kalo-Brio_amd64.deb", "old");
  write(folder_.path() + "/.hidden", "h");
  ASSERT_TRUE(QDir(folder_.path()).mkdir("kept"));
  write(folder_.path() + "/kept/inner", "i");
  answer(kDownloadHost, primary(), whole());
  auto fetcher = downloader();
  const auto fetched = runToEnd(fetcher.fetch(file_, CancelToken(), mirror()));
  ASSERT_FALSE(fetched.error);
  EXPECT_EQ(folderFiles(), QStringList{QFileInfo(*fetched.value).fileName()});
  EXPECT_TRUE(QFile::exists(folder_.path() + "/kept/inner"));
}

// Through an active tunnel entry: a transfer of the download host cut
// after its first bytes is not repeated into the same part, and the
// mirror's file follows from byte 0; one cut before any body byte is
// repeated, and the repeat's answer alone decides how the part is written.
TEST_F(UpdateDownload, ATunnelRepeatDoublesNoByte) {
  std::string listener;
  for (const std::string& entry : service_.routing().connectTo) {
    if (entry.starts_with(kDownloadHost + ":443:")) listener = entry.substr(kDownloadHost.size() + 5);
  }
  testing_support::ConnectProxy proxy(testing_support::ConnectProxy::Options{.targets = {{listener, listener}}});
  const int proxyPort = std::stoi(proxy.address().substr(proxy.address().rfind(':') + 1));
  struct Case {
    const char* name;
    std::string partBytes;
    std::vector<Json> primary;  // oldest first
    std::size_t primaryRequests;
    std::size_t mirrorRequests;
  };
  Json cutBeforeTheBody = whole();
  cutBeforeTheBody["cutAt"] = 0;
  cutBeforeTheBody["times"] = 1;
  for (const Case& c : {
           Case{"cut mid-body", "", {{{"body", bytes_}, {"cutAt", 1000}}}, 1, 1},
           Case{"cut before the body", bytes_.substr(0, 1000), {rest(1000), cutBeforeTheBody}, 2, 0},
       }) {
    SCOPED_TRACE(c.name);
    service_.clear();
    ServiceTunnel::Options options;
    options.engine = std::make_unique<ReadyEngine>();
    // The first entry leads to the proxy and is the healthy one; the
    // others listen nowhere.
    options.health = [proxyPort](int port) -> QCoro::Task<bool> { co_return port == proxyPort; };
    options.freePort = [proxyPort, first = true]() mutable -> std::optional<int> {
      return std::exchange(first, false) ? proxyPort : testing_support::closedPort();
    };
    ServiceTunnel tunnel(std::move(options));
    QCoro::waitFor(tunnel.ensureStarted());
    ASSERT_TRUE(tunnel.activeName());

    if (!c.partBytes.empty()) write(part(), c.partBytes);
    for (const Json& rule : c.primary) answer(kDownloadHost, primary(), rule);
    answer(kMirrorHost, mirror(), whole());
    UpdateDownloader fetcher(folder_.path(),
                             makeUpdateClient(tunnel, AppClock::instance(), kUpdateDownloadTimes, &service_.routing()),
                             updateDownloadBase());
    const auto fetched = runToEnd(fetcher.fetch(file_, CancelToken(), mirror()));
    ASSERT_FALSE(fetched.error);
    EXPECT_EQ(contents(*fetched.value).toStdString(), bytes_);
    EXPECT_EQ(proxy.targets().front(), listener);
    EXPECT_EQ(service_.requestsTo(kDownloadHost).size(), c.primaryRequests);
    const auto mirrored = service_.requestsTo(kMirrorHost);
    ASSERT_EQ(mirrored.size(), c.mirrorRequests);
    for (const auto& record : mirrored) EXPECT_EQ(rangeOf(record), "");
    QFile::remove(*fetched.value);
  }
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<QByteArray> value)
      : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
    set(value);
  }
  ~ScopedEnv() { set(had_ ? std::optional(old_) : std::nullopt); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<QByteArray>& value) {
    if (value) {
      qputenv(name_, *value);
    } else {
      qunsetenv(name_);
    }
  }
  const char* name_;
  QByteArray old_;
  bool had_;
};

// The updates folder is the app's own: made owner-only, and none when it
// or "Kalo Brio" is a link or may be written to by others; a link further
// up (a home on another disk) is no reason to refuse it.
TEST(UpdateDirectory, OnlyAnOwnerOnlyFolderWithoutLinksIsTaken) {
  QTemporaryDir real;
  QTemporaryDir links;
  const QString home = links.filePath("home");
  ASSERT_TRUE(QFile::link(real.path(), home));
  const ScopedEnv data("XDG_DATA_HOME", home.toUtf8());
  const QString app = home + "/Kalo Brio";
  const QString folder = app + "/updates";
  ASSERT_EQ(updateDirectory(), folder);
  const auto mode = [](const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 0777 : 0u;
  };
  EXPECT_EQ(mode(folder), 0700u);

  // A folder others may read is made owner-only; one they may write to is refused.
  QFile::setPermissions(folder, QFileInfo(folder).permissions() | QFileDevice::ReadOther | QFileDevice::ExeOther);
  ASSERT_EQ(updateDirectory(), folder);
  EXPECT_EQ(mode(folder), 0700u);
  for (const QString& level : {folder, app}) {
    SCOPED_TRACE(level.toStdString());
    const QFileDevice::Permissions own = QFileInfo(level).permissions();
    QFile::setPermissions(level, own | QFileDevice::WriteOther);
    EXPECT_EQ(updateDirectory(), std::nullopt);
    QFile::setPermissions(level, own);
  }

  QTemporaryDir elsewhere;
  ASSERT_TRUE(QDir(folder).removeRecursively());
  ASSERT_TRUE(QFile::link(elsewhere.path(), folder));
  EXPECT_EQ(updateDirectory(), std::nullopt);
  ASSERT_TRUE(QFile::remove(folder));
  ASSERT_TRUE(QDir(app).removeRecursively());
  ASSERT_TRUE(QFile::link(elsewhere.path(), app));
  EXPECT_EQ(updateDirectory(), std::nullopt);
}

TEST(UpdateDirectory, NoHomeNoFolder) {
  const ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  const ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(updateDirectory(), std::nullopt);
}

// The notifier's attempts in virtual time: the pauses between them come
// from the clock, the transfers from the stand-in.
class UpdateDownloadRuns : public UpdateDownload {
 protected:
  UpdateDownloadRuns() { AppClock::install(&clock_); }
  ~UpdateDownloadRuns() override {
    providers_.reset();
    AppClock::install(nullptr);
  }

  // A fresh container, as at the app's start, whose update check names
  // `update_` (the package of kVersion unless a test changes it).
  void start() {
    providers_ = std::make_unique<ProviderContainer>();
    update_ = AppUpdate{kVersion, primary(), file_, QStringLiteral("linux")};
    providers_->override(appUpdateProvider, [this](ProviderContainer&) {
      return std::make_unique<AppUpdateCheck>(
          [update = update_]() -> QCoro::Task<std::optional<AppUpdate>> { co_return update; });
    });
    if (limit_) {
      providers_->override(updateAttemptLimitProvider, [limit = *limit_](ProviderContainer&) {
        return std::make_unique<UpdateAttemptLimit>(limit);
      });
    }
    providers_->override(updateDownloaderProvider, [this](ProviderContainer&) {
      auto choice = std::make_unique<UpdateDownloaderChoice>();
      choice->downloader = std::make_shared<UpdateDownloader>(
          folder_.path(), makeUpdateClient(tunnel_, AppClock::instance(), kUpdateDownloadTimes, &service_.routing()),
          updateDownloadBase());
      return choice;
    });
    // Listened to, as the notice does: a new check makes a new notifier at once.
    providers_->listen(updateDownloadProvider, &listener_,
                       [this](const UpdateFetch&, const UpdateFetch& now) { seen_.push_back(now); });
  }
  const UpdateFetch& fetch() { return providers_->read(updateDownloadProvider).state(); }
  // Waits for the `n`th attempt to end in the pause `pause` after it.
  bool pausedAfter(std::size_t n, std::chrono::seconds pause) {
    return QTest::qWaitFor([&] { return service_.requestsTo(kMirrorHost).size() >= n && clock_.nextDueIn() == pause; });
  }

  VirtualClock clock_;
  AppUpdate update_;
  std::optional<std::chrono::milliseconds> limit_;
  QObject listener_;
  std::vector<UpdateFetch> seen_;  // every state the listener heard
  std::unique_ptr<ProviderContainer> providers_;
};

TEST_F(UpdateDownloadRuns, ThreeFailedAttemptsThirtyAndThenAHundredAndTwentySecondsApartFail) {
  answer(kDownloadHost, primary(), {{"status", 404}});
  answer(kMirrorHost, mirror(), {{"status", 404}});
  start();
  ASSERT_TRUE(pausedAfter(1, std::chrono::seconds(30)));
  EXPECT_EQ(fetch(), (UpdateFetch{FetchPhase::downloading, kVersion, std::nullopt}));
  clock_.advance(std::chrono::seconds(29));
  EXPECT_EQ(clock_.nextDueIn(), std::chrono::seconds(1));
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(pausedAfter(2, std::chrono::seconds(120)));
  clock_.advance(std::chrono::seconds(119));
  EXPECT_EQ(service_.requestsTo(kMirrorHost).size(), 2u);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return fetch().phase == FetchPhase::failed; }));
  EXPECT_EQ(service_.requestsTo(kMirrorHost).size(), 3u);
  EXPECT_EQ(fetch(), (UpdateFetch{FetchPhase::failed, kVersion, std::nullopt}));
  // The third failure is the last: nothing waits for a fourth.
  EXPECT_EQ(clock_.nextDueIn(), std::nullopt);
  clock_.advance(std::chrono::hours(1));
  QTest::qWait(20);
  EXPECT_EQ(service_.requestsTo(kMirrorHost).size(), 3u);
}

TEST_F(UpdateDownloadRuns, ASecondAttemptThatSucceedsMakesTheFileReady) {
  answer(kDownloadHost, primary(), {{"status", 404}});
  answer(kMirrorHost, mirror(), whole());
  answer(kMirrorHost, mirror(), {{"status", 503}, {"times", 1}});  // the newest rule answers first
  start();
  ASSERT_TRUE(pausedAfter(1, std::chrono::seconds(30)));
  clock_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(QTest::qWaitFor([&] { return fetch().phase == FetchPhase::ready; }));
  EXPECT_EQ(fetch().version, kVersion);
  ASSERT_TRUE(fetch().path);
  EXPECT_EQ(contents(*fetch().path).toStdString(), bytes_);
}

// A new update while the old one's run waits out its pause: the old run
// stops without a request or a state of its own, the new one downloads.
TEST_F(UpdateDownloadRuns, ANewUpdateMidPauseStopsTheOldRunSilently) {
  answer(kDownloadHost, primary(), {{"status", 404}});
  answer(kMirrorHost, mirror(), {{"status", 404}});
  start();
  ASSERT_TRUE(pausedAfter(1, std::chrono::seconds(30)));

  const std::string newer = bytes_ + "newer";
  UpdateFile file{QStringLiteral("Kalo-Brio_amd64.deb"), QString::fromStdString(crypto::sha256Hex(newer)),
                  std::int64_t(newer.size())};
  const QUrl newMirror = mirrorFileAddress(QStringLiteral("0.5.0"), file.name);
  answer(kMirrorHost, newMirror, {{"body", newer}});
  file_ = file;  // the next check names 0.5.0 with this file
  seen_.clear();
  providers_->override(appUpdateProvider, [file](ProviderContainer&) {
    AppUpdate update{QStringLiteral("0.5.0"), QUrl(), file, QStringLiteral("linux")};
    return std::make_unique<AppUpdateCheck>([update]() -> QCoro::Task<std::optional<AppUpdate>> { co_return update; });
  });
  providers_->invalidate(appUpdateProvider);
  ASSERT_TRUE(QTest::qWaitFor([&] { return fetch().phase == FetchPhase::ready; }));
  EXPECT_EQ(fetch().version, QStringLiteral("0.5.0"));
  EXPECT_EQ(contents(*fetch().path).toStdString(), newer);

  clock_.advance(std::chrono::seconds(200));
  QTest::qWait(50);
  EXPECT_EQ(service_.requestsTo(kMirrorHost).size(), 2u);  // the old run's one and the new one's
  for (const UpdateFetch& state : seen_) EXPECT_EQ(state.version, QStringLiteral("0.5.0"));
  EXPECT_EQ(fetch().phase, FetchPhase::ready);
}

// An attempt that outlives its limit is aborted as too slow, without the
// mirror; its part stays, and the app's next start resumes it.
TEST_F(UpdateDownloadRuns, AStalledAttemptIsTooSlowAndItsPartResumesAfterARestart) {
  limit_ = std::chrono::seconds(10);
  // The rest would come after 1.5 s of real time, unless the transfer was
  // aborted.
  answer(kDownloadHost, primary(), {{"body", bytes_}, {"bodyDelayAt", 1000}, {"bodyDelayMs", 1500}});
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(part()).size() == 1000; }));
  clock_.advance(std::chrono::seconds(10));
  (void)QTest::qWaitFor([&] { return clock_.nextDueIn() == std::chrono::seconds(30); });
  ASSERT_EQ(clock_.nextDueIn(), std::chrono::seconds(30));
  EXPECT_EQ(fetch().phase, FetchPhase::downloading);
  EXPECT_TRUE(service_.requestsTo(kMirrorHost).empty());
  QTest::qWait(2500);
  EXPECT_EQ(QFileInfo(part()).size(), 1000) << "the stalled transfer went on";

  providers_.reset();  // the app ends
  service_.clear();
  answer(kDownloadHost, primary(), rest(1000));
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return fetch().phase == FetchPhase::ready; }));
  EXPECT_EQ(contents(*fetch().path).toStdString(), bytes_);
  const auto asked = service_.requestsTo(kDownloadHost);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(rangeOf(asked[0]), "bytes=1000-");
}

// The app's end stops a transfer where it stands: no state, pause or
// mirror after it, and the part stays for the next start.
TEST_F(UpdateDownloadRuns, TheAppsEndStopsTheTransferAndKeepsItsPart) {
  answer(kDownloadHost, primary(), {{"body", bytes_}, {"bodyDelayAt", 1000}, {"bodyDelayMs", 1500}});
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(part()).size() == 1000; }));
  seen_.clear();
  providers_->end();
  QTest::qWait(2500);
  EXPECT_EQ(QFileInfo(part()).size(), 1000) << "the transfer went on";
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(clock_.nextDueIn(), std::nullopt);
  EXPECT_TRUE(service_.requestsTo(kMirrorHost).empty());
}

TEST_F(UpdateDownloadRuns, WithoutAnUpdatesFolderTheDownloadFailsAtOnce) {
  QTemporaryDir home;
  const ScopedEnv data("XDG_DATA_HOME", home.path().toUtf8());
  ASSERT_TRUE(QDir(home.path()).mkpath("Kalo Brio/updates"));
  QFile::setPermissions(home.path() + "/Kalo Brio/updates", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                QFileDevice::ExeOwner | QFileDevice::WriteOther);
  providers_ = std::make_unique<ProviderContainer>();
  providers_->override(appUpdateProvider, [this](ProviderContainer&) {
    AppUpdate update{kVersion, primary(), file_, QStringLiteral("linux")};
    return std::make_unique<AppUpdateCheck>([update]() -> QCoro::Task<std::optional<AppUpdate>> { co_return update; });
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return fetch().phase == FetchPhase::failed; }));
  EXPECT_EQ(fetch().version, kVersion);
  EXPECT_TRUE(service_.requestsTo(kDownloadHost).empty());
}

}  // namespace
}  // namespace kalo::app
