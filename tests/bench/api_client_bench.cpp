// Requests per second of GET /v1/account (200, a small JSON body, the
// connection kept open) against one loopback stand-in service: through the
// app's whole API client on the Qt event loop, and through plain libcurl
// multi with the same transfer settings, each with 1 and 16 requests in
// flight. Usage: api_client_bench [requests] (2000 by default, after 50 to
// warm up). The connections column counts the connections the service saw
// for a row, its warm-up included.
#include "app/core/api/api_hosts.h"
#include "app/core/api/app_api_client.h"
#include "app/core/api/service_tunnel.h"
#include "app/core/auth/auth_session.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/time/app_clock.h"
#include "common/http/curl_transfer.h"
#include "tests/support/standin_service.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace kalo;
using Clock = std::chrono::steady_clock;

// These requests go out before the clock starts, on the same client or multi handle as the timed
// ones, so the cost of the first connections stays out of the seconds.
constexpr int kWarmUp = 50;
constexpr int kInFlight[] = {1, 16};

// Gives the API client a session without signing in: it starts unauthenticated, and a refresh ends
// at once with false.
class SignedOutSession final : public app::AuthSession {
 public:
  SignedOutSession() : AuthSession(app::AuthUnauthenticated{}) {}
  QCoro::Task<bool> refreshAccess() override { co_return false; }
};

// Any other status throws, which ends the bench through the catch in main, so no rate is ever
// printed over failed answers.
void expectOk(long status) {
  if (status != 200) throw std::runtime_error("answered " + std::to_string(status));
}

// Keeps sending while requests are left; `inFlight` of these run at once.
QCoro::Task<> chainWorker(app::ApiClient& client, int& left) {
  // No co_await stands between this check and the decrement, so workers taking turns on one event
  // loop cannot both claim the last request.
  while (left > 0) {
    --left;
    app::ApiRequest request;
    request.url = QUrl(QStringLiteral("/account"));
    expectOk((co_await client.send(std::move(request))).status);
  }
}

QCoro::Task<> chainRun(app::ApiClient& client, int count, int inFlight) {
  // The workers hold a reference to this counter in the coroutine's frame, so each must be awaited
  // before the frame goes.
  int left = count;
  std::vector<QCoro::Task<>> workers;
  // A QCoro task runs as soon as it is called, up to its first suspension, so the workers overlap
  // although the next loop awaits them one by one.
  for (int i = 0; i < inFlight; ++i) workers.push_back(chainWorker(client, left));
  for (auto& worker : workers) co_await std::move(worker);
}

double chainSeconds(const http::TestRouting& routing, int count, int inFlight) {
  // The tunnel and session are declared before the client and so outlive it; the client reaches
  // the session through a lambda that captures it by reference.
  app::ServiceTunnel tunnel;
  SignedOutSession session;
  auto client =
      app::makeAppApiClient(tunnel, app::AppClock::instance(), [&session]() -> app::AuthSession& { return session; },
                            &routing, {app::apiHost()});
  QCoro::waitFor(chainRun(*client, kWarmUp, inFlight));
  const auto start = Clock::now();
  QCoro::waitFor(chainRun(*client, count, inFlight));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The transfer the API client's adapter makes of the same request.
http::Request plainRequest() {
  http::Request request;
  request.url = (app::apiBaseUrl() + "/account").toStdString();
  request.headers = {{"User-Agent", "Kalo Brio"},
                     {"Accept", "application/json"},
                     {"Accept-Language", app::langCode(app::currentLang()).toStdString()}};
  request.connectTimeout = request.sendTimeout = request.receiveTimeout = std::chrono::milliseconds(15'000);
  request.timeout = std::chrono::milliseconds(0);
  request.reuse = true;
  return request;
}

// One multi handle run by curl_multi_perform and curl_multi_poll, keeping
// `inFlight` transfers going until `count` have ended.
void plainRun(CURLM* multi, const http::TestRouting& routing, int count, int inFlight) {
  // Owns the transfers by easy handle, since that handle is how libcurl's messages tell which
  // transfer has ended.
  std::unordered_map<CURL*, std::unique_ptr<http::CurlTransfer>> running;
  int left = count;
  auto start = [&] {
    auto transfer = std::make_unique<http::CurlTransfer>(plainRequest(), &routing);
    CURL* easy = transfer->handle();
    if (easy == nullptr || curl_multi_add_handle(multi, easy) != CURLM_OK) throw std::runtime_error("no transfer");
    running.emplace(easy, std::move(transfer));
    --left;
  };
  while (left > 0 && int(running.size()) < inFlight) start();
  // Each end starts a replacement while requests are left, so the map empties only after the last
  // one. With 50 requests and 16 in flight, 16 start above, 34 start here, and the final 16 ends
  // start nothing.
  while (!running.empty()) {
    int active = 0;
    curl_multi_perform(multi, &active);
    bool started = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      // Handle and result are copied out first, because the message does not survive
      // curl_multi_remove_handle.
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi, easy);
      // The extracted node keeps the transfer alive until the end of this pass, after its handle
      // has left the multi.
      auto done = running.extract(easy);
      const http::Result result = done.mapped()->finish(code);
      if (const auto* failure = std::get_if<http::Error>(&result)) throw std::runtime_error(failure->message);
      expectOk(std::get<http::Response>(result).status);
      if (left > 0) {
        start();
        started = true;
      }
    }
    // A transfer just added makes no progress until the next curl_multi_perform, so the wait is
    // skipped after a start. Otherwise it lasts until a socket is active or the stall check
    // interval has passed.
    if (!started && !running.empty())
      curl_multi_poll(multi, nullptr, 0, int(http::kStallCheckInterval.count()), nullptr);
  }
}

double plainSeconds(const http::TestRouting& routing, int count, int inFlight) {
  // The multi handle holds libcurl's connection cache, so one handle serves both runs and the
  // timed one can reuse the warm-up's connections.
  CURLM* multi = curl_multi_init();
  plainRun(multi, routing, kWarmUp, inFlight);
  const auto start = Clock::now();
  plainRun(multi, routing, count, inFlight);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  curl_multi_cleanup(multi);
  return seconds;
}

// How many connections the requests since the last call came on.
std::size_t connectionsSince(testing_support::StandinService& service, std::size_t& seen) {
  const nlohmann::json records = service.requests();
  std::set<int> ports;
  // Requests on one connection share a client port, so distinct ports count connections: 16
  // requests from one port add 1.
  for (std::size_t i = seen; i < records.size(); ++i) ports.insert(records[i]["clientPort"].get<int>());
  seen = records.size();
  return ports.size();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  // Text that is no number reads as 0 and is raised to 1, so at least one request is timed.
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    testing_support::StandinService service({{app::apiHost().toStdString(), "127.0.0.31"}});
    service.rule({{"path", "/v1/account"}, {"body", R"({"id":1,"email":"a@b.c"})"}, {"keepOpen", true}});
    const http::TestRouting& routing = service.routing();

    std::size_t seen = 0;
    // The run is finished before this is called, as its seconds are an argument, so the service's
    // new records belong to this row alone. The rate leaves out the warm-up: 2000 requests in 0.5
    // s give 4000.
    auto report = [&](const char* mode, int inFlight, double seconds) {
      const double rate = count / seconds;
      std::printf("%-6s %9d %9d %9.3f %11.0f %12zu\n", mode, inFlight, count, seconds, rate,
                  connectionsSince(service, seen));
      return rate;
    };
    std::printf("%-6s %9s %9s %9s %11s %12s\n", "mode", "in flight", "requests", "seconds", "requests/s",
                "connections");
    std::vector<double> ratios;
    for (int inFlight : kInFlight) {
      const double chain = report("chain", inFlight, chainSeconds(routing, count, inFlight));
      const double plain = report("plain", inFlight, plainSeconds(routing, count, inFlight));
      // A ratio of 0.80 means the API client handled 80 requests in the time plain libcurl took
      // for 100.
      ratios.push_back(chain / plain);
    }
    // One ratio was pushed per entry of kInFlight, in order, so the same index fits both.
    for (std::size_t i = 0; i < ratios.size(); ++i) {
      std::printf("chain/plain at %2d in flight: %.2f\n", kInFlight[i], ratios[i]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "api_client_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
