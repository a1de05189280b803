#pragma once

// The update check: the release manifest read from the download host, else
// from the release mirror, and the available update it names, found once
// and kept until appUpdateProvider is invalidated.

#include "app/core/api/api_client.h"
#include "app/core/async/cancel_token.h"
#include "app/core/async/shared_task.h"
#include "app/core/provider/provider_container.h"
#include "app/features/update/update_manifest.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kalo::app {

class AppClock;
class ServiceTunnel;

// How many redirects an update client follows, https only.
inline constexpr int kUpdateRedirectLimit = 5;

// How long an update client waits to connect and for the next byte of
// an answer.
struct UpdateClientTimes {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds receive;
};
inline constexpr UpdateClientTimes kUpdateCheckTimes{std::chrono::seconds(10), std::chrono::seconds(10)};
inline constexpr UpdateClientTimes kUpdateDownloadTimes{std::chrono::seconds(15), std::chrono::seconds(60)};

// A client of the update check or the download: statuses outside 200..299
// are failures, at most kUpdateRedirectLimit https redirects are followed
// where a request asks for them; the download host is reached through the
// fallback tunnel while a tunnel entry is active, and a request to it is
// repeated once after a connection-level failure; the mirror is reached
// directly. `routing` is for tests only.
std::unique_ptr<ApiClient> makeUpdateClient(ServiceTunnel& tunnel, AppClock& clock, UpdateClientTimes times,
                                            const http::TestRouting* routing = nullptr);

// The first acceptable manifest of the download host's and then the
// mirror's, or none; `onMirror` runs when it is the mirror's.
QCoro::Task<std::optional<Json>> fetchUpdateManifest(ApiClient& client, std::function<void()> onMirror,
                                                     CancelToken cancel = {});
// An update without a valid file record, pointed at a file a browser can
// fetch: the mirror's at once for a manifest from the mirror; otherwise the
// download host's while it answers a HEAD, else the mirror's when that
// answers, else unchanged.
QCoro::Task<AppUpdate> resolveBrowserUpdate(ApiClient& client, AppUpdate update, bool fromMirror,
                                            CancelToken cancel = {});
// The whole check over `client`, which it closes at its end: the update
// newer than the app's `version` and `build`, or none for any failure; a
// cancelled `cancel` ends its requests.
QCoro::Task<std::optional<AppUpdate>> checkForUpdate(std::shared_ptr<ApiClient> client, QString version, QString build,
                                                     CancelToken cancel = {});

// The update check's answer, found once and kept for the life of the
// object; invalidating appUpdateProvider makes a new one, which checks
// again. It says `changed` when its check has ended.
class AppUpdateCheck : public Notifier {
 public:
  using Check = std::function<QCoro::Task<std::optional<AppUpdate>>()>;
  // Without `check`, the app's own: none in the test environment, else
  // checkForUpdate over a new client for the app's version, whose requests
  // `ending` ends.
  explicit AppUpdateCheck(Check check = {}, CancelToken ending = {});
  ~AppUpdateCheck() override;
  // The available update, or none: the first call starts the check, every
  // call shares its answer, and a check that failed fails each of them. A
  // caller may outlive the object.
  QCoro::Task<std::optional<AppUpdate>> future();
  // Starts the check unless it has started.
  void start();
  // The update once the check has ended; none while it runs, when it
  // failed or found none.
  const std::optional<AppUpdate>& value() const { return value_; }
  bool settled() const { return settled_; }

 private:
  QCoro::Task<> settle(std::shared_ptr<SharedOutcome<std::optional<AppUpdate>>> outcome);

  Check check_;
  std::shared_ptr<SharedOutcome<std::optional<AppUpdate>>> outcome_;
  std::optional<AppUpdate> value_;
  bool settled_ = false;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

extern const Provider<AppUpdateCheck> appUpdateProvider;

}  // namespace kalo::app
