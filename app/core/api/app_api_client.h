#pragma once

#include "app/core/api/api_client.h"
#include "app/core/api/api_hosts.h"
#include "app/core/provider/provider_container.h"

#include <functional>
#include <memory>

namespace kalo::app {

class AppClock;
class AuthSession;
class ServiceTunnel;

// The one client of the service's API: "https://" + API host + "/v1",
// 15 s connect, send and receive time-outs, the default headers, every
// status below 600 an answer, and its stages in order: language, origin
// choice, tunnel repeat, token repair. It lives as long as the container.
extern const Provider<ApiClient> appApiClientProvider;

// The client the provider makes, from its parts; tests pass their own
// tunnel, clock and routing (production passes no routing). The origin
// choice races `hosts` (the API host first) and is left out when they are
// fewer than two; its races end when `ending` is cancelled.
std::unique_ptr<ApiClient> makeAppApiClient(ServiceTunnel& tunnel, AppClock& clock,
                                            std::function<AuthSession&()> session,
                                            const http::TestRouting* routing = nullptr,
                                            const QStringList& hosts = apiHosts(), CancelToken ending = {});

}  // namespace kalo::app
