#pragma once

#include "app/core/async/completion.h"
#include "app/features/android_auto/connection/auto_vpn.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kalo::app {

class AppClock;

// The reply to a request line did not come within its limit.
class AutoVpnTimeout : public std::runtime_error {
 public:
  AutoVpnTimeout() : std::runtime_error("No reply from the tunnel within 90 s") {}
};

// The broker could not be started.
class BrokerStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connection controller of the desktop: it runs the elevation broker
// "runtime/kalo-tunnel" beside the app's executable as a child, writes one
// request line per start to its standard input and follows the engine's
// frames on its standard output. One broker serves a connection from its
// first start to its stop. All of it runs on the event loop; every wait
// runs on the app's clock.
class DesktopAutoVpn final : public AutoVpn {
 public:
  static constexpr std::chrono::seconds kReplyLimit{90};
  static constexpr std::chrono::seconds kExitLimit{12};
  static constexpr std::chrono::milliseconds kStatsWait{1250};
  static constexpr std::int64_t kStatsFreshMs = 3000;

  // The current access token; throws AutoVpnStateError "No active session".
  using TokenReader = std::function<QString()>;
  // Starts a broker process with its three pipes: the process, running, or
  // BrokerStartError.
  using ProcessStarter = std::function<QCoro::Task<std::unique_ptr<QProcess>>()>;

  DesktopAutoVpn(TokenReader token, AppClock& clock, ProcessStarter startProcess = startInstalled);
  // Closes a running broker's input at once and leaves it to end by itself.
  ~DesktopAutoVpn() override;

  QCoro::Task<bool> start(AutoProfile profile, bool onlyIfConnected = false) override;
  QCoro::Task<> stop() override;
  QCoro::Task<AutoStatus> status() override { co_return status_; }
  QCoro::Task<std::optional<Json>> connectionStats() override;

  // "runtime/kalo-tunnel" in the folder of the running executable, started
  // without arguments, with the app's environment and no shell.
  static QCoro::Task<std::unique_ptr<QProcess>> startInstalled();
  // Broker processes of controllers that are gone, still running or not
  // yet deleted (each goes once it has exited).
  static qsizetype releasedProcessCount();
  // The broker program at `program`, started the same way.
  static QCoro::Task<std::unique_ptr<QProcess>> startBroker(QString program);

 private:
  // The reply awaited for the request line in flight.
  struct Pending {
    bool settled = false;
    std::exception_ptr error;
    Completion done;
  };
  // One broker process and what the controller reads from it.
  struct Broker {
    std::unique_ptr<QProcess> process;
    QByteArray buffer;     // output after the last line end
    bool afterCr = false;  // the last line ended at a CR
  };

  void attach(std::shared_ptr<Broker> broker, std::uint64_t generation);
  void readOutput(const std::shared_ptr<Broker>& broker, std::uint64_t generation, bool atExit);
  void handleLine(const QByteArray& line);
  void handleExit(const std::shared_ptr<Broker>& broker, std::uint64_t generation, int exitCode);
  void retire(std::shared_ptr<Broker> broker);
  void clearStats();
  void notifyStats();
  void complete(std::exception_ptr error = nullptr);
  std::int64_t statsAgeMs() const;
  // Waits for `completion` at most `limit`: false when the limit came first.
  QCoro::Task<bool> waitAtMost(Completion& completion, std::chrono::milliseconds limit);

  TokenReader token_;
  AppClock& clock_;
  ProcessStarter startProcess_;
  QObject context_;  // receives the processes' signals and the timers

  std::shared_ptr<Broker> broker_;
  std::vector<std::shared_ptr<Broker>> retired_;  // forgotten brokers that have not exited yet
  std::optional<Json> stats_;
  std::optional<std::int64_t> statsSince_;  // monotonic ms, while the stopwatch runs
  std::int64_t statsAgeStopped_ = 0;        // its reading while stopped
  std::shared_ptr<Completion> statsWaiter_;
  AutoStatus status_ = AutoStatus::disconnected;
  std::shared_ptr<Pending> pending_;
  std::uint64_t generation_ = 0;
  bool clearOnConnected_ = false;
  std::optional<AutoProfile> current_;
  std::int64_t currentSentAt_ = 0;      // when current_'s line was sent, seconds since the epoch
  std::shared_ptr<Completion> ending_;  // a stop's wait for its broker
  // Gone with the controller: a coroutine resumed after that touches
  // nothing of it.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kalo::app
