/*
 * Finds out whether a newer release exists and where to get it. AppUpdateCheck starts the check
 * once and shares its outcome. The app's own check reads the manifest through checkForUpdate, lets
 * updateFrom pick the update, and has resolveBrowserUpdate choose an address when the update names
 * a platform but has no file record. Its requests run one after another over one client and carry
 * the same cancel token. The outcome is an object of its own, so callers waiting for it do not
 * need AppUpdateCheck to stay alive.
 */
#include "app/features/update/app_update.h"

#include "app/core/api/app_api_adapter.h"
#include "app/core/api/interceptors.h"
#include "app/core/api/service_tunnel.h"
#include "app/core/app_info.h"
#include "app/core/test_environment.h"
#include "app/core/time/app_clock.h"

#include <QLoggingCategory>

#include <array>
#include <utility>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcUpdate, "kalo.update")

using namespace std::chrono_literals;

ApiRequest updateRequest(const char* method, QUrl url, const CancelToken& cancel) {
  ApiRequest request;
  request.method = method;
  request.url = std::move(url);
  request.maxRedirects = kUpdateRedirectLimit;
  request.cancelToken = cancel;
  return request;
}

// Whether a browser would find `url`: a HEAD answered 2xx or 405. No
// answer, or a failure of the client, is not available; anything else
// passes on.
QCoro::Task<bool> available(ApiClient& client, QUrl url, CancelToken cancel) {
  try {
    QCoro::Task<ApiResponse> asking = client.send(updateRequest("HEAD", std::move(url), cancel));
    const ApiResponse response = co_await std::move(asking);
    co_return (response.status >= 200 && response.status < 300) || response.status == 405;
  } catch (const HttpClientError& e) {
    // The update client reports a status outside 200..299 as a failure, so its 405 arrives here
    // and not at the test above. It counts as found because the host refused only the HEAD method.
    const std::optional<ApiResponse>& refused = e.response();
    co_return e.type() == HttpClientError::Type::badResponse&& refused && refused->status == 405;
  }
}

// appCheck is not a coroutine but hands on another's task, so the empty answer needs a coroutine
// of its own.
QCoro::Task<std::optional<AppUpdate>> noUpdate() { co_return std::nullopt; }

// The app's own check, for the version and build of this program, ended
// by `cancel`.
QCoro::Task<std::optional<AppUpdate>> appCheck(CancelToken cancel) {
  if (inTestEnvironment()) return noUpdate();
  return checkForUpdate(makeUpdateClient(ServiceTunnel::instance(), AppClock::instance(), kUpdateCheckTimes),
                        AppInfo::version(), AppInfo::build(), std::move(cancel));
}

}  // namespace

std::unique_ptr<ApiClient> makeUpdateClient(ServiceTunnel& tunnel, AppClock& clock, UpdateClientTimes times,
                                            const http::TestRouting* routing) {
  ApiClientOptions options;
  options.connectTimeout = times.connect;
  options.receiveTimeout = times.receive;
  options.headers = {{"User-Agent", "Kalo Brio"}};
  auto client =
      std::make_unique<ApiClient>(std::move(options), std::make_unique<AppApiAdapter>(tunnel, clock, routing));
  // The interceptor needs the client's handle, so it can be added only once the client exists.
  client->addInterceptor(std::make_shared<TunnelFallbackInterceptor>(client->handle(), tunnel));
  return client;
}

QCoro::Task<std::optional<Json>> fetchUpdateManifest(ApiClient& client, std::function<void()> onMirror,
                                                     CancelToken cancel) {
  QUrl primary = updateDownloadBase();
  // The name is appended without a separator, so the base path must end in a slash: "/files/"
  // gives "/files/version.json".
  primary.setPath(primary.path() + QStringLiteral("version.json"));
  const std::array<QUrl, 2> addresses{primary, mirrorManifestAddress()};
  for (const QUrl& address : addresses) {
    // Compares addresses, not values, so the loop must go by reference; a copy would never match,
    // and onMirror would not run.
    const bool mirror = &address == &addresses.back();
    // A cancelled first request is caught below like other failures; this test keeps the loop from
    // then asking the mirror.
    if (cancel.isCancelled()) break;
    try {
      QCoro::Task<ApiResponse> fetching = client.send(updateRequest("GET", address, cancel));
      const ApiResponse response = co_await std::move(fetching);
      const std::optional<Json> manifest = decodeJson(response.body.toStdString());
      if (!manifest || !acceptsManifest(*manifest)) {
        qCWarning(lcUpdate) << "the manifest at" << address.toString() << "is none";
        continue;
      }
      if (mirror && onMirror) onMirror();
      co_return manifest;
    } catch (const std::exception& e) {
      qCWarning(lcUpdate) << "the manifest at" << address.toString() << "could not be read:" << e.what();
    }
  }
  co_return std::nullopt;
}

QCoro::Task<AppUpdate> resolveBrowserUpdate(ApiClient& client, AppUpdate update, bool fromMirror, CancelToken cancel) {
  const std::optional<QString> name =
      update.platform ? releaseFileName(update.platform->toStdString()) : std::optional<QString>();
  // The mirror's address is made from the release version and the file name; without both the
  // update stays as it is.
  if (!name || !isReleaseVersion(update.version)) co_return update;
  const QUrl mirror = mirrorFileAddress(update.version, *name);
  if (!fromMirror) {
    QCoro::Task<bool> asking = available(client, update.url, cancel);
    if (co_await std::move(asking)) co_return update;
    QCoro::Task<bool> askingMirror = available(client, mirror, cancel);
    if (!co_await std::move(askingMirror)) co_return update;
  }
  // Still without a file record, so UpdateDownloadNotifier does not try to download it itself.
  co_return AppUpdate{update.version, mirror, std::nullopt, update.platform};
}

QCoro::Task<std::optional<AppUpdate>> checkForUpdate(std::shared_ptr<ApiClient> client, QString version, QString build,
                                                     CancelToken cancel) {
  std::optional<AppUpdate> answer;
  try {
    bool fromMirror = false;
    // The callback may hold a reference to the local flag because this coroutine awaits the fetch
    // before it goes on.
    QCoro::Task<std::optional<Json>> fetching = fetchUpdateManifest(
        *client, [&fromMirror] { fromMirror = true; }, cancel);
    const std::optional<Json> manifest = co_await std::move(fetching);
    if (manifest) answer = updateFrom(*manifest, build, version);
    if (answer && answer->platform && !answer->file) {
      QCoro::Task<AppUpdate> resolving = resolveBrowserUpdate(*client, *answer, fromMirror, cancel);
      answer = co_await std::move(resolving);
    }
  } catch (const std::exception& e) {
    qCWarning(lcUpdate) << "the update check failed:" << e.what();
    answer.reset();
  }
  // Reached after a caught failure as well, so the client is closed on both paths.
  client->close();
  co_return answer;
}

AppUpdateCheck::AppUpdateCheck(Check check, CancelToken ending)
    : check_(check ? std::move(check) : Check([ending] { return appCheck(ending); })) {}

// Expires the weak pointer that settle holds, so that a check ending later leaves the destroyed
// object alone.
AppUpdateCheck::~AppUpdateCheck() { life_.reset(); }

QCoro::Task<std::optional<AppUpdate>> AppUpdateCheck::future() {
  // Must come first: it creates the outcome that is awaited next.
  start();
  return awaitOutcome(outcome_);
}

void AppUpdateCheck::start() {
  if (!outcome_) {
    // Set before check_ is called, so that a start() made from inside the check finds it already
    // begun.
    outcome_ = std::make_shared<SharedOutcome<std::optional<AppUpdate>>>();
    QCoro::Task<std::optional<AppUpdate>> checking;
    try {
      checking = check_();
    } catch (...) {
      // A check that throws before it starts is its answer too.
      outcome_->error = std::current_exception();
      // Marks the outcome as done, which wakes its waiters with the error and skips fillOutcome
      // below.
      outcome_->completion.finish();
    }
    if (!outcome_->completion.done()) fillOutcome(outcome_, std::move(checking));
    settle(outcome_);
  }
}

QCoro::Task<> AppUpdateCheck::settle(std::shared_ptr<SharedOutcome<std::optional<AppUpdate>>> outcome) {
  const std::weak_ptr<int> life = life_;
  std::optional<AppUpdate> update;
  try {
    // Waits for the shared outcome just as a caller of future() does, without running the check
    // again.
    QCoro::Task<std::optional<AppUpdate>> waiting = awaitOutcome(std::move(outcome));
    update = co_await std::move(waiting);
  } catch (const std::exception& e) {
    qCWarning(lcUpdate) << "the update check failed:" << e.what();
  }
  // From here on members are used, which is allowed only while the object lives.
  if (life.expired()) co_return;
  // The value and the flag are set before the signal, so that listeners read the final state.
  value_ = std::move(update);
  settled_ = true;
  emit changed();
}

// Making the object sends no request; the check begins with the first start() or future().
const Provider<AppUpdateCheck> appUpdateProvider{[](ProviderContainer& container) {
                                                   // The app's end stops a check still under way.
                                                   return std::make_unique<AppUpdateCheck>(AppUpdateCheck::Check(),
                                                                                           container.ending());
                                                 },
                                                 "appUpdateProvider"};

}  // namespace kalo::app
