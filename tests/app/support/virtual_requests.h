#pragma once

// API calls run against the stand-in service while the app clock is virtual:
// a stage that watches the requests, the clock installed around the client,
// and a driver that moves virtual time on only while no request is on its
// way, so that retry waits are read exactly.
#include "app/core/api/api_client.h"
#include "app/core/time/app_clock.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/waits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalo::app::testing {

// The last stage of a client: each request as it went out and when on the
// app clock, how many came back, and the last failure.
class RequestWatch final : public Interceptor {
 public:
  explicit RequestWatch(AppClock& clock) : clock_(clock) {}
  QCoro::Task<ApiRequest> onRequest(ApiRequest request) override {
    sentAt.push_back(clock_.monotonicMs());
    sent.push_back(request);
    co_return request;
  }
  QCoro::Task<ApiResponse> onResponse(ApiResponse response) override {
    ++answered;
    co_return response;
  }
  QCoro::Task<ErrorOutcome> onError(HttpClientError error) override {
    ++answered;
    lastError = error.message();
    lastErrorType = error.type();
    if (onFailure) onFailure();
    co_return error;
  }

  std::function<void()> onFailure;  // runs at each failure, before it goes on
  std::vector<std::int64_t> sentAt;
  std::vector<ApiRequest> sent;
  std::size_t answered = 0;
  std::string lastError;
  std::optional<HttpClientError::Type> lastErrorType;

 private:
  AppClock& clock_;
};

// The virtual clock, installed before the client exists and removed after
// it has gone.
struct InstalledClock {
  InstalledClock() { AppClock::install(&clock_); }
  ~InstalledClock() { AppClock::install(nullptr); }
  VirtualClock clock_;
};

template <class T>
QCoro::Task<> intoOutcome(QCoro::Task<T> task, std::shared_ptr<std::optional<Outcome<T>>> out) {
  *out = co_await captured(std::move(task));
}

// Runs `task` to its end. The clock moves on a second at a time, and only
// while every request `watch` saw has come back; at most `limit` of virtual
// time.
template <class T>
Outcome<T> driveInVirtualTime(VirtualClock& clock, const RequestWatch& watch, QCoro::Task<T> task,
                              std::chrono::milliseconds limit) {
  auto outcome = std::make_shared<std::optional<Outcome<T>>>();
  QCoro::Task<> running = intoOutcome(std::move(task), outcome);
  const std::int64_t start = clock.monotonicMs();
  while (!*outcome) {
    if (!runUntil([&] { return outcome->has_value() || watch.answered == watch.sentAt.size(); }, 20'000)) {
      ADD_FAILURE() << "a request got no answer";
      break;
    }
    if (*outcome) break;
    if (clock.monotonicMs() - start > limit.count()) {
      ADD_FAILURE() << "no end within " << limit.count() << " ms on the app clock";
      break;
    }
    clock.advance(std::chrono::seconds(1));
  }
  if (!*outcome) return Outcome<T>{std::nullopt, std::make_exception_ptr(std::runtime_error("did not end"))};
  return std::move(**outcome);
}

}  // namespace kalo::app::testing
