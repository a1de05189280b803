#pragma once

// A fixture for the service's API clients: the stand-in HTTPS service under
// the built-in API host name over real TLS, and a provider container whose
// app API client reaches it. Nobody is signed in.
#include "app/core/api/api_client.h"
#include "app/core/api/api_hosts.h"
#include "app/core/api/app_api_client.h"
#include "app/core/api/service_tunnel.h"
#include "app/core/auth/auth_session.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/provider/provider_container.h"
#include "app/core/time/app_clock.h"
#include "tests/app/support/task_outcome.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/standin_service.h"

#include <QString>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalo::app::testing {

// A session with nobody signed in, so the client repairs no 401.
class SignedOutSession final : public AuthSession {
 public:
  SignedOutSession() : AuthSession(AuthUnauthenticated{}) {}
  QCoro::Task<bool> refreshAccess() override { co_return false; }
};

// An adapter whose every transfer fails with `message`, for failures no
// real connection gives (such as one without a message).
class FailingAdapter final : public HttpAdapter {
 public:
  explicit FailingAdapter(std::string message) : message_(std::move(message)) {}
  QCoro::Task<http::Result> fetch(ApiRequest) override {
    co_return http::Error{http::Error::Kind::Transport, message_};
  }
  void close(bool) override {}

 private:
  std::string message_;
};

inline std::unique_ptr<ApiClient> failingClient(std::string message) {
  return std::make_unique<ApiClient>(ApiClientOptions{}, std::make_unique<FailingAdapter>(std::move(message)));
}

// An adapter that answers every request with `status` and `body`; with the
// default status check a client over it refuses every status outside 2xx,
// the answer carried by the error.
class AnsweringAdapter final : public HttpAdapter {
 public:
  AnsweringAdapter(long status, std::string body) : status_(status), body_(std::move(body)) {}
  QCoro::Task<http::Result> fetch(ApiRequest) override { co_return http::Response{status_, {}, body_}; }
  void close(bool) override {}

 private:
  long status_;
  std::string body_;
};

inline std::unique_ptr<ApiClient> refusingClient(long status, std::string body = {}) {
  return std::make_unique<ApiClient>(ApiClientOptions{}, std::make_unique<AnsweringAdapter>(status, std::move(body)));
}

// Runs a task without a value to its end: true, or what it threw.
inline QCoro::Task<bool> ended(QCoro::Task<> task) {
  co_await std::move(task);
  co_return true;
}
// A task's end without its value: true, or what it threw.
template <class T>
QCoro::Task<bool> discarded(QCoro::Task<T> task) {
  co_await std::move(task);
  co_return true;
}

class StandinApiTest : public ::testing::Test {
 protected:
  StandinApiTest() : service_({{apiHost().toStdString(), "127.0.0.41"}}) {
    providers_.override(appApiClientProvider, [this](ProviderContainer&) { return client(service_.routing()); });
  }
  ~StandinApiTest() override { setCurrentLang(AppLang::ru); }

  // A client of its own over `routing`, on the current app clock, for the
  // API host alone: the clients tested here run no origin race.
  std::unique_ptr<ApiClient> client(const http::TestRouting& routing) {
    return makeAppApiClient(tunnel_, AppClock::instance(), [this]() -> AuthSession& { return session_; }, &routing,
                            {apiHost()});
  }
  // The client keeps the routing's address: a temporary would be gone at once.
  std::unique_ptr<ApiClient> client(http::TestRouting&&) = delete;

  // Routing that sends the API host to a port nothing listens on.
  http::TestRouting refusedRouting() const {
    return {{apiHost().toStdString() + ":443:127.0.0.1:" + std::to_string(testing_support::closedPort())},
            service_.caFile()};
  }

  void answer(const std::string& path, int status, const std::string& body) {
    service_.rule({{"path", path}, {"status", status}, {"body", body}});
  }
  std::vector<nlohmann::json> requestsFor(const std::string& path) {
    std::vector<nlohmann::json> out;
    for (const auto& record : service_.requests()) {
      if (record["path"] == path) out.push_back(record);
    }
    return out;
  }
  // The one request to `path` since the last call; fails the test otherwise.
  nlohmann::json onlyRequestTo(const std::string& path) {
    std::vector<nlohmann::json> records = requestsFor(path);
    EXPECT_EQ(records.size(), seen_[path] + 1) << path;
    seen_[path] = records.size();
    return records.empty() ? nlohmann::json::object() : records.back();
  }
  static std::optional<std::string> headerOf(const nlohmann::json& record, const std::string& name) {
    for (const auto& header : record.value("headers", nlohmann::json::array())) {
      if (QString::fromStdString(header[0].get<std::string>())
              .compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0) {
        return header[1].get<std::string>();
      }
    }
    return std::nullopt;
  }

  testing_support::StandinService service_;
  ServiceTunnel tunnel_;  // every address direct
  SignedOutSession session_;
  ProviderContainer providers_;

 private:
  std::map<std::string, std::size_t> seen_;
};

}  // namespace kalo::app::testing
