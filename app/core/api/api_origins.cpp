/*
 * Sends API requests to the host that first answers a version probe, and repeats a failed one at
 * most once on another host. onRequest gets a host from choose, which takes the cached winner or
 * joins a running race, and target then aims the request at it under one deadline. The deadline
 * and the original address travel in the request's extras, where onError finds them to race again
 * without the failed host. Winners are cached separately for each value of the direct flag. The
 * object must be owned by a shared_ptr, since races and probes hold it through shared_from_this.
 */
#include "app/core/api/api_origins.h"

#include "app/core/api/api_body.h"
#include "app/core/api/api_hosts.h"
#include "app/core/api/endpoints.h"
#include "app/core/api/service_tunnel.h"
#include "app/core/async/completion.h"
#include "app/core/async/detached.h"
#include "app/core/async/shared_task.h"
#include "app/core/async/timed_wait.h"
#include "app/core/time/app_clock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

namespace kalo::app {

namespace {

// A failure inside the choice of a host; it never reaches a caller.
class NoOrigin : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool cancelled(const ApiRequest& request) { return request.cancelToken && request.cancelToken->isCancelled(); }

// A version answer that lets its host win: status 200 and an object whose
// "api_version" and "min_supported_app_version" are texts (empty ones too).
bool validVersion(const ApiResponse& response) {
  if (response.status != 200) return false;
  std::optional<ApiObject> body = tryReadApiObject(response.body);
  if (!body) return false;
  for (const char* key : {"api_version", "min_supported_app_version"}) {
    // Looked up in the raw JSON because the typed reads throw on a wrong type, which here only
    // means that the host does not win.
    auto found = body->json().find(key);
    if (found == body->json().end() || !found->is_string()) return false;
  }
  return true;
}

}  // namespace

// One race: the probes share a cancel token and fill one slot.
struct ApiOrigins::Race {
  CancelToken cancel;
  std::optional<QString> winner;
  // Probes that have not ended yet. The last one to end finishes the wait even when no host has
  // won.
  std::size_t pending = 0;
  Completion decided;
};

ApiOrigins::ApiOrigins(std::shared_ptr<ApiClient> raceClient, QStringList hosts, ApiClientHandle client,
                       AppClock& clock, CancelToken ending)
    : raceClient_(std::move(raceClient)),
      hosts_(std::move(hosts)),
      client_(std::move(client)),
      clock_(clock),
      ending_(std::move(ending)) {}

ApiOrigins::~ApiOrigins() { raceClient_->close(true); }

QCoro::Task<ApiRequest> ApiOrigins::onRequest(ApiRequest request) {
  const QUrl& url = request.url;
  // Only https requests to the API host on port 443, under the base path and without user info,
  // are aimed elsewhere. Repeats pass as they are, since onError has already aimed them, and with
  // fewer than two hosts there is nothing to choose. port(443) gives 443 when the URL names no
  // port.
  if (request.extras.kaloApiRetry || hosts_.size() < 2 || url.host() != apiHost() || url.scheme() != u"https" ||
      url.port(443) != 443 || !url.path().startsWith(QLatin1String(endpoints::kBasePath) + u'/') ||
      !url.userInfo().isEmpty()) {
    co_return request;
  }
  // Fixed before the host is chosen, so choosing counts against it: if that takes 2 s, the
  // transfer has 2 s less.
  const std::int64_t deadline = clock_.nowMs() + kDeadline.count();
  std::optional<QString> host;
  try {
    const bool direct = ServiceTunnel::isProviderCheck(url);
    // A race ends within kRaceWait, well inside the deadline, which only
    // bounds the wait.
    QCoro::Task<std::optional<QString>> choosing =
        withTimeout(choose(direct), kDeadline, request.cancelToken.value_or(CancelToken()), clock_);
    host = co_await std::move(choosing);
  } catch (const HttpClientError&) {
    // Passed on unchanged, while the handler below turns other failures, such as NoOrigin, into a
    // connection error.
    throw;
  } catch (const std::exception&) {
    throw HttpClientError(HttpClientError::Type::connection, kNoVerifiedOrigin, request, true);
  }
  // Tested before the missing host, so a cancelled request is reported as cancelled and not as a
  // failed connection.
  if (cancelled(request)) throw HttpClientError::cancelledRequest(request, true);
  if (!host) throw HttpClientError(HttpClientError::Type::connection, kNoVerifiedOrigin, request, true);
  try {
    ApiRequest aimed = target(request, request.url, *host, deadline);
    co_return aimed;
  } catch (const NoOrigin&) {
    throw HttpClientError(HttpClientError::Type::connection, kNoVerifiedOrigin, request, true);
  }
}

QCoro::Task<QString> ApiOrigins::choose(bool direct) {
  auto cached = winners_.find(direct);
  if (cached != winners_.end() && cached->second.validUntilMs > clock_.nowMs()) {
    QString host = cached->second.host;  // a copy: the winner stays cached
    co_return host;
  }
  // One race at a time per flag; whoever comes meanwhile waits for it.
  // Named, not a temporary in the co_await: g++ 12 destroys such a
  // temporary twice.
  std::shared_ptr<ApiOrigins> self = shared_from_this();
  const std::function<QCoro::Task<QString>()> start = [self, direct] { return self->race(direct, std::nullopt); };
  QString host = co_await inFlight_[direct].run(start);
  co_return host;
}

// `exclude` leaves out the host that has just failed. With hosts A and B and A excluded, only B is
// probed, and without delay, as it is now first in the list.
QCoro::Task<QString> ApiOrigins::race(bool direct, std::optional<QString> exclude) {
  QStringList candidates;
  for (const QString& host : hosts_) {
    if (!exclude || host != *exclude) candidates.push_back(host);
  }
  if (candidates.isEmpty()) throw NoOrigin("No available API");

  auto race = std::make_shared<Race>();
  // Cancelled as the app ends (at once when it has): the probes end, and
  // with them the race.
  CancelSource* raceCancel = race->cancel.source();
  ending_.whenCancelled(raceCancel, [raceCancel] { raceCancel->cancel(); });
  // Set in full before the first probe starts; otherwise a probe that ended at once could bring it
  // to 0 and end the race early.
  race->pending = static_cast<std::size_t>(candidates.size());
  // Lives in the coroutine's frame and so keeps this object alive across the wait, after which
  // winners_ is written. Each probe takes its own copy.
  std::shared_ptr<ApiOrigins> self = shared_from_this();
  for (qsizetype i = 0; i < candidates.size(); ++i) {
    runDetached("an origin probe", [self, race, host = candidates[i], i, direct] {
      return self->probe(race, host, static_cast<std::size_t>(i), direct);
    });
  }

  QCoro::Task<WaitEnd> waiting = timedWait(&race->decided, kRaceWait, std::nullopt, clock_);
  co_await std::move(waiting);
  race->cancel.cancel();  // the probes still running end
  // The slot decides, not the way the wait ended: it is empty both when time ran out and when the
  // probes all failed.
  if (!race->winner) throw NoOrigin("API unavailable");
  // The race of a repeat stores its winner too, so later requests go straight to the host that
  // took over.
  winners_[direct] = Winner{*race->winner, clock_.nowMs() + kWinnerLifetime.count()};
  QString winner = *race->winner;
  co_return winner;
}

QCoro::Task<> ApiOrigins::probe(std::shared_ptr<Race> race, QString host, std::size_t index, bool direct) {
  bool waited = true;
  // The first host starts at once and the third waits twice kProbeStagger, so earlier hosts in the
  // list have a head start.
  if (index > 0) waited = co_await clock_.sleep(kProbeStagger * static_cast<int>(index), race->cancel);
  if (waited && !race->cancel.isCancelled()) {
    ApiRequest request;
    request.method = "GET";
    request.url = QUrl(QStringLiteral("https://") + host + QLatin1String(endpoints::kBasePath) +
                       QLatin1String(endpoints::kVersion));
    request.extras.kaloApiDirect = direct;
    request.cancelToken = race->cancel;
    try {
      const ApiResponse response = co_await raceClient_->send(std::move(request));
      // A valid answer that comes after another has won finds the slot taken and changes nothing.
      if (!race->winner && validVersion(response)) {
        race->winner = host;
        race->decided.finish();
      }
    } catch (const std::exception&) {
      // Any failure of a probe only means its host does not win.
    }
  }
  // Skipped, failed and losing probes count down here too, so the race need not wait out kRaceWait
  // once nobody is left.
  if (--race->pending == 0) race->decided.finish();
}

ApiRequest ApiOrigins::target(ApiRequest request, const QUrl& address, const QString& host,
                              std::int64_t deadlineMs) const {
  const std::int64_t remaining = deadlineMs - clock_.nowMs();
  // A timeout of zero or less must not reach the request, so a passed deadline ends the attempt
  // here.
  if (remaining <= 0) throw NoOrigin("API deadline");
  QUrl aimed = address;
  aimed.setHost(host);
  request.url = aimed;
  const std::chrono::milliseconds left(remaining);
  // With 3 s left, sending and receiving get 3 s each, and connecting gets the smaller of 3 s and
  // kMaxConnectTimeout.
  request.connectTimeout = std::min(left, kMaxConnectTimeout);
  request.sendTimeout = left;
  request.receiveTimeout = left;
  request.extras.kaloApiDeadline = WallTime(std::chrono::milliseconds(deadlineMs));
  // Keeps the address from before the host was replaced, so a repeat starts from it and not from
  // the failed host's.
  request.extras.kaloApiOriginal = address;
  return request;
}

QCoro::Task<ErrorOutcome> ApiOrigins::onError(HttpClientError error) {
  const ApiRequest& failed = error.request();
  // Goes on only for a first attempt that was aimed by onRequest and got no answer. An error with
  // a response shows that the host was reached, so another host is not tried.
  if (!failed.extras.kaloApiOriginal || !failed.extras.kaloApiDeadline || failed.extras.kaloApiRetry ||
      error.type() == HttpClientError::Type::cancelled || error.response()) {
    co_return error;
  }
  const QUrl original = *failed.extras.kaloApiOriginal;
  const std::int64_t deadline = failed.extras.kaloApiDeadline->time_since_epoch().count();
  const bool direct = ServiceTunnel::isProviderCheck(original);
  const QString failedHost = failed.url.host();
  // The host is compared because another request may have stored a new winner meanwhile, which
  // must stay.
  if (auto cached = winners_.find(direct); cached != winners_.end() && cached->second.host == failedHost) {
    winners_.erase(cached);
  }

  // These failures are taken to mean that the request was never delivered, so even a POST may be
  // repeated. After others, such as a timeout while receiving, only GET and HEAD are.
  const bool noConnection = error.type() == HttpClientError::Type::connection ||
                            error.type() == HttpClientError::Type::connectTimeout ||
                            error.type() == HttpClientError::Type::tlsHandshake;
  const QString method = QString::fromStdString(failed.method).toUpper();
  const bool idempotent = method == u"GET" || method == u"HEAD";
  // A repeat would add to what the body sink already has.
  if ((!noConnection && !idempotent) || failed.extras.bodyReachedSink() || deadline <= clock_.nowMs()) co_return error;

  // race is called directly and not through choose, because a shared race could include the failed
  // host. The wait gets only what is left of the first attempt's deadline.
  std::optional<QString> host;
  try {
    // The repeat's race runs on its own; it may still record its winner
    // after this wait gave up.
    host = co_await withTimeout(race(direct, failedHost), std::chrono::milliseconds(deadline - clock_.nowMs()));
  } catch (const std::exception&) {
    co_return error;
  }
  if (!host) co_return error;
  if (cancelled(failed)) co_return HttpClientError::cancelledRequest(failed, true);

  ApiRequest repeat = failed;
  // Makes onRequest and onError leave the repeat alone, which limits a request to one repeat.
  repeat.extras.kaloApiRetry = true;
  try {
    repeat = target(std::move(repeat), original, *host, deadline);
  } catch (const NoOrigin&) {
    co_return error;
  }
  // The client may have gone during the wait above; the caller then gets the first error and not
  // one about the missing client.
  if (!client_.alive()) co_return error;
  try {
    // The repeat is a full run of the client with its own pass through the stages. Its error
    // replaces the first one and goes on to the stages after this one.
    co_return co_await client_.send(std::move(repeat));
  } catch (const HttpClientError& repeatError) {
    co_return repeatError;
  }
}

}  // namespace kalo::app
