/*
 * Puts a RouteContainers model on an ApiClient whose adapter replies from a queue instead of a
 * network. A test fills the queue, calls the model through helpers that wait for the result, and
 * then looks at the recorded requests, the notification count or the preferences folder. Clock,
 * folder and client are shared by the models a test makes, so a second model finds what the first
 * one stored.
 */
#pragma once

// The route-container model in virtual time, over a scripted API client.
#include "app/core/api/api_client.h"
#include "app/core/async/completion.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/json/json_values.h"
#include "app/core/storage/preferences.h"
#include "app/features/android_auto/routes/route_containers.h"
#include "tests/app/support/virtual_requests.h"

#include <QByteArray>
#include <QCoroTask>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kalo::app::testing {

constexpr std::int64_t kAccount = 7;
constexpr std::int64_t kDay = 86'400'000;

// Route ids, generations and revisions are 24 characters long, so a lower-case hex digit gives a
// valid one.
inline std::string hex(char c) { return std::string(24, c); }

inline Json routeOf(char id, const char* country = "DE", const char* basis = "tested") {
  return Json{
      {"routeId", hex(id)}, {"generation", hex('e')}, {"technology", "vless"}, {"basis", basis}, {"country", country}};
}
inline std::string snapshotBody(Json routes, const std::string& extra = "") {
  Json body{{"containerId", "box-1"},
            {"revision", hex('a')},
            {"validUntil", 1'800'000'000},
            {"ttlSeconds", 300},
            {"routes", std::move(routes)}};
  std::string text = body.dump();
  // The extra is raw member text without a comma of its own, put in before the closing brace. It
  // can so hold text that a Json value could not.
  if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
  return text;
}

// Answers the client's requests in turn from a script; a held answer waits
// for `release`.
class ScriptedAdapter final : public HttpAdapter {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<http::Header> headers = {};
    std::optional<http::Error> failure = std::nullopt;
    bool held = false;
  };
  QCoro::Task<http::Result> fetch(ApiRequest request) override {
    seen.push_back(request);
    // Runs before the queue is looked at, so the callback can still add the answer to this very
    // request.
    if (onFetch) onFetch(request);
    // An empty script gives a 404, so a request the test did not plan for is answered and doesn't
    // hang.
    Answer answer = answers.empty() ? Answer{404, ""} : answers.front();
    // Taken off before any waiting, so a request that comes while another is held gets the next
    // answer.
    if (!answers.empty()) answers.pop_front();
    if (answer.held) {
      auto gate = std::make_shared<Completion>();
      gates.push_back(gate);
      co_await *gate;
    }
    if (answer.failure) co_return *answer.failure;
    co_return http::Response{answer.status, answer.headers, answer.body};
  }
  void close(bool) override {}
  // Lets go of the answers held so far; one held later waits for the next call.
  void release() {
    for (auto& gate : gates) gate->finish();
    gates.clear();
  }
  std::deque<Answer> answers;
  std::vector<ApiRequest> seen;
  std::vector<std::shared_ptr<Completion>> gates;
  std::function<void(const ApiRequest&)> onFetch;  // runs as each request arrives
};

inline AuthAuthenticated signedIn(std::int64_t account = kAccount, const QString& token = "access-1") {
  return AuthAuthenticated(LoginMethod::email, Account{account, "a@b.c", true, false}, token, "refresh");
}
// A token whose payload is `claims` in base64url without padding.
inline QString tokenWith(const std::string& claims) {
  const QByteArray payload =
      QByteArray::fromStdString(claims).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.") + QString::fromLatin1(payload) + QStringLiteral(".c2ln");
}
// A token naming device `id` of generation `generation` for `account`.
inline QString deviceToken(std::int64_t account = kAccount, std::int64_t id = 31, std::int64_t generation = 2) {
  return tokenWith(Json{{"sub", std::to_string(account)}, {"device_id", id}, {"device_generation", generation}}.dump());
}

inline QualityLink wifi(const QString& id = "link-1") { return QualityLink{std::nullopt, "wifi", id, "nic-1", true}; }

// A client of "https://api.test/v1" that hands every status to its caller,
// over a scripted adapter (given out through `adapter`).
inline std::unique_ptr<ApiClient> scriptedClient(ScriptedAdapter*& adapter) {
  ApiClientOptions options;
  options.baseUrl = "https://api.test/v1";
  // Makes a 503 or a 404 arrive as a response and not as an error, so the model sees the status
  // itself.
  options.validateStatus = [](int status) { return status > 0 && status < 600; };
  auto owned = std::make_unique<ScriptedAdapter>();
  adapter = owned.get();
  return std::make_unique<ApiClient>(std::move(options), std::move(owned));
}

class RoutesFixture : public ::testing::Test {
 protected:
  RoutesFixture() {
    setCurrentLang(AppLang::en);
    client_ = scriptedClient(adapter_);
    model_ = makeModel();
  }
  ~RoutesFixture() override {
    // The model goes before the language is set back, and before the client it refers to.
    model_.reset();
    setCurrentLang(AppLang::ru);
  }

  std::unique_ptr<RouteContainers> makeModel() {
    auto model =
        std::make_unique<RouteContainers>(*client_, nullptr, [this] { return Preferences::open(dir_.path()); });
    QObject::connect(model.get(), &Notifier::changed, [this] { ++notified_; });
    return model;
  }
  void setNetwork(RouteContainers& model, std::optional<QualityLink> link = wifi(),
                  AuthAuthenticated auth = signedIn()) {
    QCoro::waitFor(model.setNetwork(std::move(auth), std::move(link)));
  }
  std::optional<ContainerRefusal> getSnapshot(bool check = false) {
    return QCoro::waitFor(model_->getSnapshot(signedIn(), check));
  }
  std::vector<std::string> storedSnapshotKeys() {
    std::vector<std::string> out;
    for (const std::string& key : Preferences::open(dir_.path())->keys()) {
      if (key.starts_with("kalo_route_containers_snapshot_")) out.push_back(key);
    }
    return out;
  }

  // Declared first, so the clock is installed before the client and the model are built and is
  // removed after them.
  InstalledClock clock_;
  QTemporaryDir dir_;
  ScriptedAdapter* adapter_ = nullptr;
  std::unique_ptr<ApiClient> client_;
  std::unique_ptr<RouteContainers> model_;
  int notified_ = 0;
};

}  // namespace kalo::app::testing
