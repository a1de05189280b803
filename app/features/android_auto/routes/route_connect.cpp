// The connect of route containers: the request in its three modes, the
// answer's connection, the probe pause, and the Advanced-mode choices.
#include "app/core/api/api_client.h"
#include "app/core/api/endpoints.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/storage/preferences.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/connection/auto_profile_api.h"
#include "app/features/android_auto/connection/route_directory.h"
#include "app/features/android_auto/routes/route_containers.h"
#include "common/http/http_date.h"
#include "common/protocol/formats.h"

#include <QUrlQuery>

#include <algorithm>
#include <charconv>

namespace kalo::app {
namespace {

constexpr std::int64_t kSecondMs = 1000;
constexpr std::int64_t kMaxRetrySeconds = 86'400;
constexpr std::int64_t kDefaultRetrySeconds = 300;
constexpr std::size_t kMaxExploringTags = 4;
// A term past this (year 275760) is none, as the engine reads it.
constexpr std::int64_t kMaxExpiresAt = 8'640'000'000'000;
// Completed with the account id, "_" and the transport: when the service
// next admits a probe there.
constexpr char kProbePauseKeyPrefix[] = "kalo_route_containers_probe_pause_";

std::int64_t now() { return AppClock::instance().nowMs(); }

// Passed to the error as a function, not as text, so the language is chosen when it is called.
QString unavailableMessage() {
  return tr(QStringLiteral("Для этой сети пока нет доступных серверов."),
            QStringLiteral("No servers are currently available for this network."),
            QStringLiteral("当前网络暂无可用服务器。"));
}

}  // namespace

ContainerRoutesUnavailable::ContainerRoutesUnavailable() : AutoAccessError(unavailableMessage, false) {}

// Takes both forms of the header, a number of seconds or a date, and keeps the result between one
// second and one day after `nowMs`.
std::int64_t RouteContainers::retryAt(const std::optional<std::string>& header, std::int64_t nowMs) {
  std::string_view text = header ? std::string_view(*header) : std::string_view();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Digits only, so a sign or a fraction does not count as seconds and goes on to the date parser.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // More digits than 64 bits hold: as long as the longest wait.
    if (error == std::errc::result_out_of_range) seconds = kMaxRetrySeconds;
    // At 1,000,000 the text "120" gives 1,120,000, and "0" is raised to one second and gives
    // 1,001,000.
    return nowMs + std::clamp<std::int64_t>(seconds, 1, kMaxRetrySeconds) * kSecondMs;
  }
  if (const std::optional<std::int64_t> date = http::parseHttpDate(text)) {
    // A date already past gives one second from now, one beyond a day gives exactly a day.
    return std::clamp<std::int64_t>(*date * kSecondMs, nowMs + kSecondMs, nowMs + kMaxRetrySeconds * kSecondMs);
  }
  // A missing or unreadable header means five minutes: 1,000,000 becomes 1,300,000.
  return nowMs + kDefaultRetrySeconds * kSecondMs;
}

// The transport is in the key, so a pause met on one kind of network does not hold back probes on
// another.
std::string RouteContainers::probePauseKey() const {
  return kProbePauseKeyPrefix + std::to_string(accountId_.value_or(0)) + "_" +
         transport_.value_or(QString()).toStdString();
}

QCoro::Task<std::optional<ContainerConnection>> RouteContainers::connect(AuthAuthenticated auth,
                                                                         ConnectRequest request) {
  // Expires with this object. After a wait it has to be asked before any member is touched.
  const std::weak_ptr<int> life = life_;
  const bool probe = request.probe.has_value();
  try {
    std::optional<ContainerConnection> made = co_await connectOnce(auth, std::move(request), true);
    co_return made;
  } catch (const HttpClientError& error) {
    // The life check stands first because the account comparison reads a member. A failed probe
    // says nothing about the server and leaves the flag alone.
    if (!life.expired() && !probe && accountId_ == auth.account().id) {
      // Set when no response came at all; a cancelled request, or an error that carries a
      // response, clears it. Exceptions of other types, such as the refusals thrown below, pass
      // through to the caller.
      serverUnavailable_ = !error.response() && error.type() != HttpClientError::Type::cancelled;
    }
  }
  co_return std::nullopt;
}

// Sends one request and checks after each wait that the account and network it was made for still
// hold. `retryAllowed` is true on the first call only, which bounds the repeat after a 409 to one.
QCoro::Task<std::optional<ContainerConnection>> RouteContainers::connectOnce(AuthAuthenticated auth,
                                                                             ConnectRequest request,
                                                                             bool retryAllowed) {
  const std::weak_ptr<int> life = life_;
  const std::int64_t generation = networkGeneration_;
  if (disposed_ || accountId_ != auth.account().id || !networkKey_ || !snapshot_ || !snapshot_->fresh()) {
    co_return std::nullopt;
  }
  // A copy, because the member can be replaced during the wait or by apply(), while the answer
  // must be judged by the snapshot that was sent.
  const RouteSnapshot snapshot = *snapshot_;
  // A manual choice is sent only while the snapshot confirms the same generation of that route.
  if (request.selected && snapshot.confirmedGenerationOf(request.selected->routeId) != request.selected->generation) {
    co_return std::nullopt;
  }
  Preferences* preferences = store();
  if (request.probe) {
    const std::vector<std::string>& probes = snapshot.probeRoutes();
    if (std::find(probes.begin(), probes.end(), *request.probe) == probes.end()) co_return std::nullopt;
    const std::optional<Preferences::Value> pause = preferences ? preferences->get(probePauseKey()) : std::nullopt;
    // A pause that is missing or not an integer counts as 0 and so holds nothing back.
    if (stale(auth, generation) || now() < (pause ? exactInteger(*pause).value_or(0) : 0)) co_return std::nullopt;
  }

  // A probe takes precedence when the request names both a probe and a selected route.
  const char* mode = request.probe ? "probe" : request.selected ? "manual" : "auto";
  Json body = networkBody();
  if (request.attemptId && snapshot.attemptHistory()) body["attemptId"] = *request.attemptId;
  body["containerId"] = snapshot.containerId();
  body["revision"] = snapshot.revision();
  body["mode"] = mode;
  // Probe and manual mode name their one route. Automatic mode may list routes to keep; a list
  // longer than the snapshot allows is left out whole, not cut.
  if (request.probe) {
    body["routeId"] = *request.probe;
  } else if (request.selected) {
    body["routeId"] = request.selected->routeId;
  } else if (request.keep && !request.keep->empty() &&
             request.keep->size() <= static_cast<std::size_t>(snapshot.maxKeepRoutes())) {
    body["keepRoutes"] = *request.keep;
  }
  ApiRequest options = RouteContainers::options(auth);
  QString path = QLatin1String(endpoints::kContainerConnect);
  if (request.directProviderCheck) path += QStringLiteral("?directProviderCheck=1");
  const ApiResponse answer =
      co_await client_.post(path, QByteArray::fromStdString(encodeJson(body)), std::move(options));
  // Leaves before the answer has any effect when the object is gone or the session or network has
  // changed.
  if (life.expired() || stale(auth, generation)) co_return std::nullopt;

  // Must come before the general handling: for a probe, 429 is a wait to be stored for the check
  // above, not a refusal to be thrown.
  if (request.probe && answer.status == 429) {
    if (preferences) preferences->set(probePauseKey(), retryAt(answer.header("retry-after"), now()));
    co_return std::nullopt;
  }
  if (std::optional<ContainerRefusal> refusal = denial(answer)) {
    invalidateLease();
    // Asked again because invalidating the lease may have changed the state; a refusal is not
    // thrown into a session it no longer concerns.
    if (stale(auth, generation)) co_return std::nullopt;
    if (auto* access = std::get_if<AutoAccessError>(&*refusal)) throw *access;
    throw std::get<TelegramLoginRequired>(*refusal);
  }
  if (!request.probe) {
    // Each answer to a request that is not a probe decides the flag anew, so any status but these
    // three clears it.
    serverUnavailable_ = answer.status == 502 || answer.status == 503 || answer.status == 504;
    if (answer.status == 401 || answer.status == 403) invalidateLease();
  }
  std::optional<Json> decoded = objectBody(answer, /*keepNumbers=*/true);
  if (answer.status == 409 && decoded) {
    // `mode` is a C string, so it is wrapped to compare the text and not the pointers.
    if (std::string(mode) == "auto" && textMember(*decoded, "detail") == "route_unavailable") {
      throw ContainerRoutesUnavailable();
    }
    const Json* served = member(*decoded, "snapshot");
    std::optional<RouteSnapshot> fresh = served ? RouteSnapshot::decode(*served, responseTime(answer)) : std::nullopt;
    if (!fresh || stale(auth, generation)) co_return std::nullopt;
    // A 409 can carry the current snapshot. It is applied first, so that the repeated request is
    // built from its revision and routes.
    apply(std::move(*fresh));
    if (!stale(auth, generation)) emit changed();
    // Listeners of changed() may have switched the network or ended this object, hence the checks
    // once more before the request is repeated.
    if (!retryAllowed || life.expired() || stale(auth, generation)) co_return std::nullopt;
    // The request has only been read so far and can be moved now. A second 409 still applies its
    // snapshot but sends nothing further.
    std::optional<ContainerConnection> retried = co_await connectOnce(auth, std::move(request), false);
    co_return retried;
  }
  // The ticket is required here because connection() takes it without another check.
  if (answer.status != 200 || !decoded || !member(*decoded, "profile") || !member(*decoded, "profile")->is_object() ||
      !textMember(*decoded, "ticket")) {
    co_return std::nullopt;
  }
  // `request` and `snapshot` go by reference; they stay valid because this coroutine's frame holds
  // them until the call completes.
  std::optional<ContainerConnection> made =
      co_await connection(auth, request, snapshot, generation, answer, std::move(*decoded));
  co_return made;
}

QCoro::Task<std::optional<ContainerConnection>> RouteContainers::connection(AuthAuthenticated auth,
                                                                            const ConnectRequest& request,
                                                                            const RouteSnapshot& snapshot,
                                                                            std::int64_t generation,
                                                                            const ApiResponse& answer, Json body) {
  const std::weak_ptr<int> life = life_;
  const bool automatic = !request.probe && !request.selected;
  // `meta`, `routes` and `loadQuality` point into this copy, so it must stay unchanged while they
  // are in use.
  Json profile = body["profile"];
  const Json* meta = member(profile, "meta");
  const Json* exploringValue = member(body, "exploring");
  // The answer's word alone is not enough: exploring counts only in automatic mode and while the
  // snapshot has no routes yet.
  const bool exploring = exploringValue != nullptr && exploringValue->is_boolean() && exploringValue->get<bool>() &&
                         automatic && snapshot.routes().empty();
  RouteDirectory directory = RouteDirectory::fromMeta(meta);
  const Json* routes = meta ? member(*meta, "kaloRoutes") : nullptr;
  if (routes == nullptr || !routes->is_object() || !directory.revision) co_return std::nullopt;

  std::vector<std::pair<std::string, std::string>> tags;
  for (const auto& [tag, value] : routes->items()) {
    const std::optional<std::string> routeId = textMember(value, "routeId");
    if (!routeId || !protocol::isHex24(*routeId)) co_return std::nullopt;
    // Routes being probed or explored need not be in the snapshot; all others must be, and one
    // unknown route rejects the whole answer.
    if (!request.probe && !exploring && !snapshot.contains(*routeId)) co_return std::nullopt;
    tags.emplace_back(tag, *routeId);
  }
  const std::optional<std::string> expected = request.probe      ? request.probe
                                              : request.selected ? std::optional<std::string>(request.selected->routeId)
                                                                 : std::nullopt;
  // An answer for a named route must hold exactly that route: two tags fail even when one of them
  // matches.
  if (expected && (tags.size() != 1 || tags[0].second != *expected)) co_return std::nullopt;
  // Automatic mode needs at least one route, and at most four when exploring.
  if (automatic && (tags.empty() || (exploring && tags.size() > kMaxExploringTags))) co_return std::nullopt;

  const std::string text = encodeJson(profile);
  AutoProfile::Fields fields;
  fields.profile = text;
  // `source` keeps the text as first encoded, also when the hints below replace `profile`.
  fields.source = text;
  const Json* loadQuality = meta ? member(*meta, "kaloLoadQuality") : nullptr;
  if (automatic && loadQuality != nullptr && loadQuality->is_boolean() && loadQuality->get<bool>()) {
    ProfileWithHints hinted =
        co_await withLoadHints(text, profile, auth.account().id, learning_, answer.header("x-kalo-load-ticket"));
    // Adding the hints was another wait, so the session and the network are checked again.
    if (life.expired() || stale(auth, generation)) co_return std::nullopt;
    fields.profile = std::move(hinted.json);
    fields.loadHints = std::move(hinted.hints);
    fields.loadProbeHints = std::move(hinted.probes);
  }
  const std::string ticket = *textMember(body, "ticket");
  fields.containerTicket = ticket;
  // A term outside the range is dropped and the connection is still made, just without an expiry.
  if (const std::optional<std::int64_t> expires = integerMember(body, "expiresAt");
      expires && *expires >= 1 && *expires <= kMaxExpiresAt) {
    fields.expiresAt = expires;
  }
  fields.updateInterval = kUpdateInterval;
  fields.meta = std::move(directory);
  // The monotonic time marks when the connection was made, so its age can be added to
  // attemptIssuedAt without depending on changes of the wall clock.
  co_return ContainerConnection{AutoProfile(std::move(fields)),
                                ticket,
                                snapshot.containerId(),
                                generation,
                                std::move(tags),
                                request.selected,
                                textMember(body, "failureReceipt"),
                                integerMember(body, "attemptIssuedAt"),
                                AppClock::instance().monotonicMs()};
}

QCoro::Task<> RouteContainers::select(ContainerRoute route, std::int64_t generation, std::string revision) {
  Preferences* preferences = store();
  // The caller's generation and revision must still be current, so a choice made from an earlier
  // list is ignored.
  if (disposed_ || generation != networkGeneration_ || !snapshot_ || snapshot_->revision() != revision) co_return;
  // `found` points into this local copy and so stays valid when listeners of changed() replace the
  // snapshot.
  const std::vector<ContainerRoute> advanced = snapshot_->advancedRoutes();
  const auto found = std::find_if(advanced.begin(), advanced.end(), [&](const ContainerRoute& r) {
    return r.routeId == route.routeId && r.generation == route.generation;
  });
  if (found == advanced.end()) co_return;
  // Takes effect at once and also without a preferences store; then it is just not remembered.
  selected_ = *found;
  emit changed();
  if (!preferences) co_return;
  const std::string key = selectionKey(snapshot_->containerId());
  const std::string prefix = kRouteContainersKeyPrefix + std::to_string(accountId_.value_or(0)) + "_";
  std::vector<std::string> stored;
  // The account's keys are gathered first, so nothing is removed while the store's keys are being
  // walked.
  for (const std::string& existing : preferences->keys()) {
    if (existing.starts_with(prefix)) stored.push_back(existing);
  }
  // Room is needed only for a new key; overwriting a stored selection removes nothing. The first
  // key in the store's order gives way.
  if (std::find(stored.begin(), stored.end(), key) == stored.end() && stored.size() >= kMaxSelections) {
    preferences->remove(stored.front());
  }
  // Listeners of changed() may have picked another route by now, so the choice is stored only
  // while it is still the current one.
  if (!disposed_ && generation == networkGeneration_ && selected_ && selected_->routeId == found->routeId &&
      selected_->generation == found->generation) {
    preferences->set(key, selected_->selectionText());
  }
}

// Finds the manual choice that a new connection should carry on with; an automatic connection has
// none.
std::optional<ContainerRoute> RouteContainers::selectionForHandover(const ContainerConnection& connection) const {
  if (!connection.selected) return std::nullopt;
  const bool sameNetwork = connection.networkGeneration == networkGeneration_;
  // On another network a choice already made there wins over the one the connection was started
  // with.
  if (!sameNetwork && selected_) return selected_;
  if (!snapshot_) return std::nullopt;
  // On the same network any route of the snapshot will do; after a change of network the route
  // must be among the advanced ones.
  const std::vector<ContainerRoute> routes = sameNetwork ? snapshot_->routes() : snapshot_->advancedRoutes();
  for (const ContainerRoute& route : routes) {
    // The generation must match as well, so a route that was renewed under the same id is not
    // taken for the chosen one.
    if (route.routeId == connection.selected->routeId && route.generation == connection.selected->generation) {
      return route;
    }
  }
  return std::nullopt;
}

}  // namespace kalo::app
