#pragma once

// The home's state in virtual time over fakes: a scripted connection
// controller, Auto profile client, account client, network reader,
// notification centre and geo report; the real route containers over an API
// client whose answers the test gives by path; the test's own tray,
// lifecycle and preferences.
#include "app/core/api/api_client.h"
#include "app/core/api/app_api_client.h"
#include "app/core/async/completion.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/json/json_values.h"
#include "app/core/storage/preferences.h"
#include "app/core/window_lifecycle.h"
#include "app/features/account/account_api.h"
#include "app/features/android_auto/connection/auto_profile_api.h"
#include "app/features/android_auto/connection/auto_vpn.h"
#include "app/features/android_auto/home/auto_home_state.h"
#include "app/features/android_auto/load/load_learning.h"
#include "app/features/android_auto/load/load_probe_hints.h"
#include "app/features/android_auto/quality/adaptive_measurements.h"
#include "app/features/android_auto/quality/quality_io.h"
#include "app/features/android_auto/tray/desktop_tray.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "app/features/geo/geo_report.h"
#include "app/features/notifications/notification_center.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/virtual_requests.h"
#include "tests/app/support/waits.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kalo::app::testing {

constexpr std::int64_t kHomeAccount = 7;
constexpr std::int64_t kEpochMs = 1'700'000'000'000;  // the virtual clock's start
inline std::string hex24(char c) { return std::string(24, c); }

// A token naming device 31 of generation 2, so attempt stages are kept.
inline QString homeToken() {
  const QByteArray claims = QByteArray::fromStdString(
      Json{{"sub", std::to_string(kHomeAccount)}, {"device_id", 31}, {"device_generation", 2}}.dump());
  return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.") +
         QString::fromLatin1(claims.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
         QStringLiteral(".c2ln");
}
inline AuthAuthenticated homeSession(LoginMethod method = LoginMethod::email) {
  return AuthAuthenticated(method, Account{kHomeAccount, "a@b.c", true, false}, homeToken(), "refresh");
}

// Answers requests by path; a path without an answer gets 404. A held
// answer waits until `release`.
class PathAdapter final : public HttpAdapter {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool held = false;
    std::optional<http::Error> failure = std::nullopt;
  };
  QCoro::Task<http::Result> fetch(ApiRequest request) override {
    const std::string path = request.url.path().toStdString();
    seen.push_back(path);
    bodies[path].push_back(request.body.toStdString());
    Answer answer{404, ""};
    if (auto queued = queues.find(path); queued != queues.end() && !queued->second.empty()) {
      answer = queued->second.front();
      queued->second.pop_front();
    } else if (auto fixed = answers.find(path); fixed != answers.end()) {
      answer = fixed->second;
    }
    if (answer.held) {
      auto gate = std::make_shared<Completion>();
      gates.push_back(gate);
      co_await *gate;
    }
    if (answer.failure) co_return *answer.failure;
    co_return http::Response{answer.status, {}, answer.body};
  }
  void close(bool) override {}
  void release() {
    std::vector<std::shared_ptr<Completion>> open;
    open.swap(gates);
    for (auto& gate : open) gate->finish();
  }
  std::size_t count(const std::string& path) const { return std::count(seen.begin(), seen.end(), path); }

  std::map<std::string, Answer> answers;             // every request to the path
  std::map<std::string, std::deque<Answer>> queues;  // taken first, one a request
  std::map<std::string, std::vector<std::string>> bodies;
  std::vector<std::string> seen;
  std::vector<std::shared_ptr<Completion>> gates;
};

// A gate that an operation of a fake waits at while it is closed.
class Gate {
 public:
  void close() { gate_ = std::make_shared<Completion>(); }
  void open() {
    if (auto gate = std::exchange(gate_, nullptr)) gate->finish();
  }
  bool closed() const { return gate_ != nullptr; }
  bool waiting() const { return waiting_ > 0; }
  QCoro::Task<> pass() {
    std::shared_ptr<Completion> gate = gate_;
    if (!gate) co_return;
    ++waiting_;
    co_await *gate;
    --waiting_;
  }

 private:
  std::shared_ptr<Completion> gate_;
  int waiting_ = 0;
};

// The connection controller as the test scripts it.
class FakeVpn final : public AutoVpn {
 public:
  QCoro::Task<bool> start(AutoProfile profile, bool onlyIfConnected) override {
    log.push_back(onlyIfConnected ? "refresh" : "start");
    if (onlyIfConnected && current != AutoStatus::connected) co_return false;
    if (oneStartAtATime && startGate.waiting()) co_return false;  // as the controller does
    started.push_back(profile);
    if (!onlyIfConnected) current = AutoStatus::connecting;
    const int run = ++runs_;
    co_await startGate.pass();
    if (run != runs_) throw AutoVpnCancelled();  // a stop came meanwhile
    if (startError) {
      current = AutoStatus::disconnected;
      std::rethrow_exception(std::exchange(startError, nullptr));
    }
    if (onlyIfConnected && refreshError) std::rethrow_exception(refreshError);  // the connection stays
    current = AutoStatus::connected;
    co_return true;
  }
  QCoro::Task<> stop() override {
    log.push_back("stop");
    ++runs_;
    // As the controller does: the status changes before the start in
    // flight hears of its cancel.
    if (current != AutoStatus::disconnected) current = AutoStatus::disconnecting;
    startGate.open();
    co_await stopGate.pass();
    current = AutoStatus::disconnected;
    if (stopError) std::rethrow_exception(stopError);
  }
  QCoro::Task<AutoStatus> status() override {
    ++statusReads;
    co_await statusGate.pass();
    if (statusError) std::rethrow_exception(statusError);
    co_return current;
  }
  QCoro::Task<std::optional<Json>> connectionStats() override {
    ++statsReads;
    co_await statsGate.pass();
    co_return std::exchange(stats, std::nullopt);
  }
  QCoro::Task<std::optional<QString>> activeRouteCountry(QString, QString tag) override {
    lookups.push_back(tag.toStdString());
    co_await lookupGate.pass();
    if (!country) throw std::runtime_error("no native side");
    co_return country;
  }
  QCoro::Task<> connectionHaptic(ConnectionHaptic kind) override {
    haptics.push_back(kind);
    throw PlatformException(QStringLiteral("no_haptics"));  // swallowed by its caller
    co_return;
  }

  AutoStatus current = AutoStatus::disconnected;
  bool oneStartAtATime = false;  // a start while another waits sends nothing
  std::vector<std::string> log;
  std::vector<AutoProfile> started;
  Gate startGate, stopGate, statusGate, statsGate;
  std::exception_ptr startError, stopError, statusError;
  std::exception_ptr refreshError;  // every start while connected fails, the connection staying
  std::optional<Json> stats;
  std::optional<QString> country;  // the lookup's answer; none fails it
  std::vector<std::string> lookups;
  std::vector<ConnectionHaptic> haptics;
  Gate lookupGate;
  int statusReads = 0;
  int statsReads = 0;

 private:
  int runs_ = 0;
};

// An Auto profile with `expiresAt` (seconds) and `interval`.
inline AutoProfile autoProfile(std::optional<std::int64_t> expiresAt,
                               std::optional<std::chrono::seconds> interval = std::nullopt,
                               const std::string& text = R"({"outbounds":[]})") {
  return AutoProfile(
      AutoProfile::Fields{.profile = text, .source = text, .expiresAt = expiresAt, .updateInterval = interval});
}

// The Auto profile client as the test scripts it: each get takes the next
// answer (the last one stays), or waits at the gate first.
class FakeProfileApi final : public AutoProfileApi {
 public:
  FakeProfileApi(ApiClient& client, AppClock& clock) : AutoProfileApi(client, nullptr, nullptr, clock) {}
  QCoro::Task<AutoProfile> get(AuthAuthenticated) override {
    ++gets;
    co_await gate.pass();
    std::function<AutoProfile()> answer = answers.size() > 1 ? answers.front() : answers.back();
    if (answers.size() > 1) answers.pop_front();
    co_return answer();
  }
  std::deque<std::function<AutoProfile()>> answers{[] { return autoProfile(std::nullopt); }};
  Gate gate;
  int gets = 0;
};

class FakeAccountApi final : public AccountApi {
 public:
  QCoro::Task<AccountDetails> get(QString) override {
    ++gets;
    co_await gate.pass();
    if (error) std::rethrow_exception(error);
    co_return AccountDetails(details);  // QCoro moves from a named value
  }
  AccountDetails details;
  std::exception_ptr error;
  Gate gate;
  int gets = 0;
};

// The network link as the test gives it.
class FakeLinkIo final : public QualityIo {
 public:
  QCoro::Task<QualityLink> containerLink() override {
    ++reads;
    co_await gate.pass();
    if (error) std::rethrow_exception(std::exchange(error, nullptr));
    co_return QualityLink(current);  // QCoro moves from a named value
  }
  QCoro::Task<QualityLink> link() override { co_return QualityLink(current); }
  void cancelProbes() override { ++cancels; }
  QualityLink current{std::nullopt, QStringLiteral("wifi"), QStringLiteral("link-1"), QStringLiteral("nic-1"), true};
  Gate gate;
  std::exception_ptr error;  // the next read fails with it
  int reads = 0;
  int cancels = 0;
};

// The probe process as the test scripts it: each probe takes the next
// rows (the last ones stay), or waits at the gate first.
class FakeProbeIo final : public QualityIo {
 public:
  struct Call {
    std::string profile;
    std::string tag;
    bool vpnActive;
  };
  QCoro::Task<std::vector<Json>> probeCandidate(std::string profile, std::string tag, bool vpnActive) override {
    calls.push_back({profile, tag, vpnActive});
    co_await gate.pass();
    if (error) std::rethrow_exception(error);
    std::vector<Json> rows = answers.size() > 1 ? answers.front() : answers.back();
    if (answers.size() > 1) answers.pop_front();
    co_return rows;
  }
  void cancelProbes() override { ++cancels; }
  std::deque<std::vector<Json>> answers{std::vector<Json>{}};
  std::vector<Call> calls;
  std::exception_ptr error;
  Gate gate;
  int cancels = 0;
};

// The session as the test sets it.
class ScriptedSession final : public AuthNotifier {
 public:
  using AuthNotifier::AuthNotifier;
  void set(AuthState state) { setState(std::move(state)); }
  QCoro::Task<> logout() override {
    ++logouts;
    set(AuthUnauthenticated{});
    co_return;
  }
  QCoro::Task<> signOutThisDevice() override {
    ++signOuts;
    set(AuthUnauthenticated{});
    co_return;
  }
  int logouts = 0;
  int signOuts = 0;
};

class LoggingNotifications final : public NotificationCenter {
 public:
  explicit LoggingNotifications(std::vector<std::string>& log) : log_(log) {}
  QCoro::Task<> attach(AuthAuthenticated) override {
    log_.push_back("attach");
    co_return;
  }
  std::optional<NoticeTap> takePendingTap() override {
    log_.push_back("pending tap");
    return std::nullopt;
  }
  QCoro::Task<> askOnce(AuthState) override {
    log_.push_back("permission");
    co_return;
  }
  QCoro::Task<> pollNow() override {
    log_.push_back("poll");
    co_return;
  }

 private:
  std::vector<std::string>& log_;
};

class LoggingGeo final : public GeoReport {
 public:
  explicit LoggingGeo(std::vector<std::string>& log) : log_(log) {}
  QCoro::Task<> askOnce(QObject*) override {
    log_.push_back("geo consent");
    co_return;
  }
  QCoro::Task<> reportDaily(AuthAuthenticated) override {
    log_.push_back("geo report");
    co_return;
  }

 private:
  std::vector<std::string>& log_;
};

// A home that notes the container polls asked of it, and tells the test
// when one is asked for.
class PollNotingHome final : public AutoHomeState {
 public:
  using AutoHomeState::AutoHomeState;
  QCoro::Task<> pollContainer(bool force) override {
    polls.push_back(force);
    if (onPoll) onPoll(force);
    co_return;
  }
  std::vector<bool> polls;
  std::function<void(bool force)> onPoll;
};

class HomeFixture : public ::testing::Test {
 protected:
  HomeFixture() {
    setCurrentLang(AppLang::en);
    providers_.override(appApiClientProvider, [this](ProviderContainer&) {
      ApiClientOptions options;
      options.baseUrl = "https://api.test/v1";
      options.validateStatus = [](int status) { return status > 0 && status < 600; };
      auto adapter = std::make_unique<PathAdapter>();
      api_ = adapter.get();
      return std::make_unique<ApiClient>(std::move(options), std::move(adapter));
    });
    providers_.override(authNotifierProvider, [this](ProviderContainer& c) {
      auto session = std::make_unique<ScriptedSession>(c, clock(), store());
      session_ = session.get();
      session->set(homeSession());
      return session;
    });
    providers_.override(autoVpnProvider, [this](ProviderContainer&) {
      auto vpn = std::make_unique<FakeVpn>();
      vpn_ = vpn.get();
      return vpn;
    });
    providers_.override(autoProfileApiProvider, [this](ProviderContainer& c) {
      auto api = std::make_unique<FakeProfileApi>(c.read(appApiClientProvider), clock());
      profiles_ = api.get();
      return api;
    });
    providers_.override(accountApiProvider, [this](ProviderContainer&) {
      auto api = std::make_unique<FakeAccountApi>();
      account_ = api.get();
      return api;
    });
    providers_.override(loadLearningProvider, [this](ProviderContainer& c) {
      return std::make_unique<LoadLearning>(c.read(appApiClientProvider), nullptr, store(), clock());
    });
    providers_.override(adaptiveProvider, [](ProviderContainer&) {
      return std::make_unique<AdaptiveMeasurements>(std::make_unique<FakeLinkIo>());
    });
    providers_.override(containerNetworkReaderProvider, [this](ProviderContainer&) {
      auto io = std::make_unique<FakeLinkIo>();
      link_ = io.get();
      return std::make_unique<ContainerNetworkReader>(std::move(io));
    });
    providers_.override(notificationCenterProvider,
                        [this](ProviderContainer&) { return std::make_unique<LoggingNotifications>(log_); });
    providers_.override(geoReportProvider, [this](ProviderContainer&) { return std::make_unique<LoggingGeo>(log_); });
    // Made now, so the fakes exist before the home.
    providers_.read(authNotifierProvider);
    providers_.read(autoVpnProvider);
    providers_.read(autoProfileApiProvider);
    providers_.read(accountApiProvider);
    providers_.read(containerNetworkReaderProvider);
  }
  ~HomeFixture() override {
    home_.reset();
    setCurrentLang(AppLang::ru);
  }

  VirtualClock& clock() { return installed_.clock_; }
  std::function<std::shared_ptr<Preferences>()> store() {
    return [this] { return Preferences::open(dir_.path()); };
  }
  AutoHomeOptions homeOptions() {
    return AutoHomeOptions{
        .clock = &clock(), .lifecycle = &lifecycle_, .tray = &tray_, .preferences = store(), .probeIo = [this] {
          return probes_;
        }};
  }
  // A home of type `Home` (the real one, or a test's subclass).
  template <class Home = AutoHomeState>
  Home& makeHome() {
    auto home = std::make_unique<Home>(providers_, kHomeAccount, homeOptions());
    Home& made = *home;
    home_ = std::move(home);
    QObject::connect(home_.get(), &AutoHomeState::changed, [this] { ++repaints_; });
    QObject::connect(home_.get(), &AutoHomeState::snack, [this](const QString& text) { snacks_.push_back(text); });
    return made;
  }
  // A home past its first frame, its first status read and access re-check.
  template <class Home = AutoHomeState>
  Home& shownHome() {
    Home& home = makeHome<Home>();
    lifecycle_.frameSwapped();
    settle();
    return home;
  }
  // A home noting its container polls, past its first frame.
  PollNotingHome& pollNotingHome() { return shownHome<PollNotingHome>(); }
  static void settle() { testing::settle(); }
  void advance(std::chrono::milliseconds by) {
    clock().advance(by);
    settle();
  }
  // The virtual time until the next profile fetch, within `limit`.
  std::optional<std::chrono::seconds> nextFetchWithin(std::chrono::seconds limit) {
    const int before = profiles_->gets;
    for (std::chrono::seconds waited{0}; waited < limit;) {
      advance(std::chrono::seconds(1));
      ++waited;
      if (profiles_->gets > before) return waited;
    }
    return std::nullopt;
  }
  // Runs a task of the home to its end.
  template <class T>
  Outcome<T> finish(QCoro::Task<T> task) {
    return runToEnd(std::move(task));
  }

  // The stages of the attempt history, in the order they were written.
  std::vector<std::string> stages(std::vector<std::string>* reasons = nullptr) {
    std::vector<std::string> out;
    std::shared_ptr<Preferences> preferences = store()();
    for (const std::string& key : preferences->keys()) {
      if (!key.starts_with("brio_attempt_")) continue;
      const std::optional<Json> record = decodeJson(*preferences->getString(key));
      out.push_back(record->at("stage").get<std::string>());
      if (reasons) reasons->push_back(record->value("reason", std::string()));
    }
    return out;
  }
  std::size_t failureRecords() {
    std::size_t n = 0;
    for (const std::string& key : store()()->keys()) n += key.starts_with("brio_failure_") ? 1 : 0;
    return n;
  }

  InstalledClock installed_;
  QTemporaryDir dir_;
  ProviderContainer providers_;
  WindowLifecycle lifecycle_{nullptr};
  DesktopTray tray_;
  std::vector<std::string> log_;
  PathAdapter* api_ = nullptr;
  ScriptedSession* session_ = nullptr;
  FakeVpn* vpn_ = nullptr;
  FakeProfileApi* profiles_ = nullptr;
  FakeAccountApi* account_ = nullptr;
  FakeLinkIo* link_ = nullptr;
  std::shared_ptr<FakeProbeIo> probes_ = std::make_shared<FakeProbeIo>();  // every probe's I/O
  std::unique_ptr<AutoHomeState> home_;
  int repaints_ = 0;
  std::vector<QString> snacks_;
};

}  // namespace kalo::app::testing
