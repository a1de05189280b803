/*
 * Writes tunnel calls into the caller's log, with a second entry once a start or stop gets past
 * its wait, so a test can check the order of steps.
 */
#pragma once

#include "app/core/api/service_tunnel.h"
#include "app/core/async/completion.h"

#include <QCoroTask>

#include <string>
#include <vector>

namespace kalo::app::testing {

// A tunnel whose start and stop end when the test says so.
class RecordingTunnel final : public ServiceTunnel {
 public:
  explicit RecordingTunnel(std::vector<std::string>& log) : log_(log) {}
  QCoro::Task<> ensureStarted() override {
    log_.push_back("tunnel start");
    co_await started;
    log_.push_back("tunnel up");
  }
  QCoro::Task<> resume() override {
    log_.push_back("tunnel resume");
    co_return;
  }
  QCoro::Task<> stop() override {
    log_.push_back("tunnel stop");
    co_await stopped;
    log_.push_back("tunnel stopped");
  }
  Completion started, stopped;

 private:
  // Held by reference: the log must outlive a pending start or stop, which writes again on
  // resuming.
  std::vector<std::string>& log_;
};

}  // namespace kalo::app::testing
