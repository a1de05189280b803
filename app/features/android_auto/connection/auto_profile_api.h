#pragma once

#include "app/core/api/api_request.h"
#include "app/core/json/json_values.h"
#include "app/core/model/auth_state.h"
#include "app/core/provider/provider_container.h"
#include "app/features/android_auto/connection/auto_profile.h"

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kalo::app {

class RouteMeasurements;
class ApiClient;
class AppClock;
class LoadHintSource;

// The learned hints of a profile and its text with them.
struct ProfileWithHints {
  std::vector<Json> hints;   // load hints by route id, for the request line
  std::string json;          // the profile text, the hints by route tag in its "meta"
  std::vector<Json> probes;  // probe hints by route id, for the request line
};

// Asks load learning for the hints of a profile and writes them, by route
// tag, into the profile's "meta" ("kaloLoadHints", "kaloLoadProbeHints"):
// the learned hints are waited for 500 ms, the probe hints 300 ms more; late
// or failed ones count as none. `object` is `text` decoded; it is written
// into and must outlive the call. The text comes back byte for byte when
// nothing is added.
QCoro::Task<ProfileWithHints> withLoadHints(std::string text, Json& object, std::int64_t accountId,
                                            LoadHintSource* learning, std::optional<std::string> ticket);

// Fetches the Auto profile: GET /subscription/auto with the capabilities and
// the preferred route, gateway errors retried, the term, refresh interval and
// load ticket read from the headers, the learned hints added. Refusals fail
// with AutoAccessError or TelegramLoginRequired; transport errors of the
// client (HttpClientError), a body that is not JSON (ApiBodyError) and a
// header sent twice (RepeatedHeaderError) fail as they are.
class AutoProfileApi {
 public:
  // `measurements` and `learning` may be null: no preferred route, no hints.
  AutoProfileApi(ApiClient& client, RouteMeasurements* measurements, LoadHintSource* learning, AppClock& clock);
  virtual ~AutoProfileApi() = default;
  AutoProfileApi(const AutoProfileApi&) = delete;
  AutoProfileApi& operator=(const AutoProfileApi&) = delete;

  virtual QCoro::Task<AutoProfile> get(AuthAuthenticated session);

  // The retry series around `send`, which sends the request once: 502 to 504
  // without a Retry-After above 15 s are tried again after 2, 4, 8 and 12 s,
  // a transport error once after 2 s.
  QCoro::Task<ApiResponse> fetch(std::function<QCoro::Task<ApiResponse>()> send);

 private:
  QCoro::Task<AutoProfile> build(ApiResponse response, std::int64_t accountId,
                                 std::optional<std::string> preferredRoute);

  ApiClient& client_;
  RouteMeasurements* measurements_;
  LoadHintSource* learning_;
  AppClock& clock_;
};

// Watches the app's API client (and, once they exist, the measurement and
// load learning providers): a new client gives a new AutoProfileApi.
extern const Provider<AutoProfileApi> autoProfileApiProvider;

// The "expire" item of a "subscription-userinfo" header, 1 to
// 8,640,000,000,000; none otherwise.
std::optional<std::int64_t> subscriptionExpiry(const std::string& userinfo);

}  // namespace kalo::app
