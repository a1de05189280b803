/*
 * Assembles the API client: options, adapter and a chain of interceptors. With two or more hosts
 * it also builds a second client with its own adapter, and so its own connections, which carries
 * the probes of the origin choice. The provider at the end supplies the shared tunnel, clock and
 * host list and ties both adapters to the container's ending.
 */
#include "app/core/api/app_api_client.h"

#include "app/core/api/api_hosts.h"
#include "app/core/api/api_origins.h"
#include "app/core/api/app_api_adapter.h"
#include "app/core/api/interceptors.h"
#include "app/core/api/service_tunnel.h"
#include "app/core/auth/auth_session.h"
#include "app/core/time/app_clock.h"

namespace kalo::app {

std::unique_ptr<ApiClient> makeAppApiClient(ServiceTunnel& tunnel, AppClock& clock,
                                            std::function<AuthSession&()> session, const http::TestRouting* routing,
                                            const QStringList& hosts, CancelToken ending) {
  ApiClientOptions options;
  options.baseUrl = apiBaseUrl();
  options.headers = {{"User-Agent", "Kalo Brio"}, {"Accept", "application/json"}};
  // Statuses 1 to 599 count as answers, so a 404 or 503 is not turned into an error here; 0 and
  // 600 are refused.
  options.validateStatus = [](int status) { return status > 0 && status < 600; };
  // `ending` is copied here and for the race client's adapter; the last use, in ApiOrigins, moves
  // it.
  auto client =
      std::make_unique<ApiClient>(std::move(options), std::make_unique<AppApiAdapter>(tunnel, clock, routing, ending));
  client->addInterceptor(std::make_shared<LanguageInterceptor>());
  if (hosts.size() >= 2) {
    // The race client serves the origin probes only; every status is a
    // probe's answer.
    ApiClientOptions raceOptions;
    raceOptions.connectTimeout = std::chrono::milliseconds(5'000);
    raceOptions.receiveTimeout = std::chrono::milliseconds(5'000);
    raceOptions.validateStatus = [](int) { return true; };
    auto raceClient = std::make_shared<ApiClient>(std::move(raceOptions),
                                                  std::make_unique<AppApiAdapter>(tunnel, clock, routing, ending));
    raceClient->addInterceptor(std::make_shared<TunnelFallbackInterceptor>(raceClient->handle(), tunnel));
    // Probes still running hold the chooser; the race client closes with
    // the client all the same.
    client->whenDisposed([raceClient] { raceClient->close(true); });
    // This moves raceClient away, so the disposal hook above has to take its copy first.
    client->addInterceptor(
        std::make_shared<ApiOrigins>(std::move(raceClient), hosts, client->handle(), clock, std::move(ending)));
  }
  // The order of these calls sets the order of the stages: tunnel repeat and token repair come
  // after the origin choice.
  client->addInterceptor(std::make_shared<TunnelFallbackInterceptor>(client->handle(), tunnel));
  client->addInterceptor(std::make_shared<JwtAuthInterceptor>(std::move(session), client->handle()));
  return client;
}

const Provider<ApiClient> appApiClientProvider{
    [](ProviderContainer& container) {
      // The session is looked up when the function is called, not while the client is built. The
      // lambda refers to the container and must not outlive it.
      return makeAppApiClient(
          ServiceTunnel::instance(), AppClock::instance(),
          [&container]() -> AuthSession& { return readAuthSession(container); }, nullptr, apiHosts(),
          container.ending());
    },
    "appApiClientProvider"};

}  // namespace kalo::app
