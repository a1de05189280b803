#pragma once

#include "app/core/api/tunnel_engine.h"
#include "app/core/async/cancel_token.h"
#include "app/core/time/app_clock.h"
#include "platform/process.h"

#include <QCoroTask>
#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalo::platform {
class HeldProcess;
}

namespace kalo::app {

// The tunnel engine of the desktop: runs the proxy core as a child of the
// app in a session of its own, hands it the configuration on its standard
// input, throws its output away and waits until its first port accepts a
// connection. Its process id is kept in a file in the user's data folder,
// so that a core that outlived an earlier run of the app is ended by the
// next start. Everything runs on the event loop; the waits run on the app
// clock.
class DesktopTunnelEngine final : public TunnelEngine {
 public:
  // The core program beside the app's executable, when it is there.
  static std::optional<std::string> installed();

  explicit DesktopTunnelEngine(std::string program, AppClock& clock = AppClock::instance());
  // Leaves a running core running (the next start in this or a later run
  // ends it through the process-id file); a start in flight answers false.
  ~DesktopTunnelEngine() override;
  DesktopTunnelEngine(const DesktopTunnelEngine&) = delete;
  DesktopTunnelEngine& operator=(const DesktopTunnelEngine&) = delete;

  QCoro::Task<bool> start(std::string configuration, std::vector<int> ports) override;
  QCoro::Task<> stop() override;

  // The process-id file: "kalo-brio-service-tunnel.pid" in the XDG data
  // home; nothing when the environment names no such folder.
  static std::optional<std::string> pidFile();

 private:
  // Ends a core that an earlier engine left running, as its process-id file
  // names it, and deletes the file.
  QCoro::Task<> endOrphan();
  // Whether the process is a tunnel core of this user run from this
  // engine's program.
  bool isOurCore(const platform::HeldProcess& process) const;
  // Reads and discards a stream of the core until it ends or the engine goes.
  void drain(platform::Handle stream);
  // Writes the configuration to the core and closes its input.
  QCoro::Task<> feed(platform::Handle input, std::string configuration, CancelToken token);
  // The early end of the wait: the core has exited by itself.
  bool forgetIfEnded();

  std::string program_;
  platform::Process process_;
  AppClock& clock_;
  // Cancelled when the core of the current run is stopped or the engine
  // goes: a start in flight then answers false without touching the engine.
  CancelToken run_;
  std::unique_ptr<QObject> drains_;  // parent of the output drains
};

}  // namespace kalo::app
