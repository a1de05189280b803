/*
 * Fetches the Auto profile and turns the answer into an AutoProfile or an exception. get() first
 * asks for a preferred route within a short limit, sends the request through the retry loop in
 * fetch(), and sorts the answer by status. A 200 with a body goes to build(), which checks the
 * JSON, reads the headers and lets withLoadHints() write learned hints into the decoded "meta".
 * The received text and the text with hints are both kept in the result. Preferred route and hints
 * are extras: when they are late or their lookup fails, the profile goes on without them.
 */
#include "app/features/android_auto/connection/auto_profile_api.h"

#include "app/core/api/api_body.h"
#include "app/core/api/api_client.h"
#include "app/core/api/app_api_client.h"
#include "app/core/api/endpoints.h"
#include "app/core/async/shared_task.h"
#include "app/core/auth/auth_api.h"
#include "app/core/brand/brand.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/load/load_hint_source.h"
#include "app/features/android_auto/load/load_learning.h"
#include "app/features/android_auto/load/load_outcome.h"
#include "app/features/android_auto/quality/adaptive_measurements.h"

#include <QLoggingCategory>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace kalo::app {

namespace {

Q_LOGGING_CATEGORY(lcAutoProfile, "kalo.auto.profile")

using namespace std::chrono_literals;

// The longest waits for the optional lookups. Together they add at most 2.3 s to a fetch: 1.5 s
// before the request and 0.5 s plus 0.3 s after the answer.
constexpr auto kPreferredRouteWait = 1500ms;
constexpr auto kLoadHintsWait = 500ms;
constexpr auto kProbeHintsWait = 300ms;
// Indexed by the attempt number, so the length of the array is also the number of retries: four
// waits allow five sends and 26 s of waiting in all.
constexpr std::array<std::chrono::seconds, 4> kGatewayWaits{2s, 4s, 8s, 12s};
constexpr auto kTransportWait = 2s;
// In seconds, compared with the Retry-After header.
constexpr std::int64_t kMaxGatewayRetryAfter = 15;
constexpr std::int64_t kMaxExpiry = 8'640'000'000'000;
// One week.
constexpr std::int64_t kMaxIntervalHours = 168;

// This function and the two below are passed to AutoAccessError uncalled, as its Wording, so the
// message is worded when it is read and not when the error is thrown.
QString accessCheckMessage() {
  return tr(QStringLiteral("Не удалось проверить доступ. Попробуйте ещё раз."),
            QStringLiteral("Couldn't check your access. Please try again."),
            QStringLiteral("无法验证访问权限，请重试。"));
}
QString profileMessage() {
  return tr(QStringLiteral("Не удалось загрузить профиль Авто-режима."),
            QStringLiteral("Couldn't load the Auto mode profile."), QStringLiteral("无法加载自动模式配置。"));
}
QString unavailableMessage() {
  return tr(QStringLiteral("Авто-режим временно недоступен. Попробуйте позже."),
            QStringLiteral("Auto mode is temporarily unavailable. Please try again later."),
            QStringLiteral("自动模式暂时不可用，请稍后再试。"));
}

// Connection failures, time-outs and cancellations are worth one more try.
bool isTransportError(const HttpClientError& error) {
  switch (error.type()) {
    case HttpClientError::Type::connection:
    case HttpClientError::Type::connectTimeout:
    case HttpClientError::Type::sendTimeout:
    case HttpClientError::Type::receiveTimeout:
    case HttpClientError::Type::cancelled: return true;
    // fetch() rethrows any other type without a second try.
    default: return false;
  }
}

// Numbers of any size pass: the profile is handed on as it came, and a
// member read here that holds one fails as a value of the wrong type.
Json decodeBody(const QByteArray& body) {
  // The view carries its length, so the body needs no terminating zero. It only borrows the bytes,
  // which must stay in place until decoding is done.
  std::optional<Json> decoded =
      decodeKeepingNumbers(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  if (!decoded) throw ApiBodyError("body: expected JSON, found another text");
  return std::move(*decoded);
}

// The list a learned-hints lookup gave within `limit`; empty when it was
// late or failed.
QCoro::Task<std::vector<Json>> hintsWithin(QCoro::Task<std::vector<Json>> lookup, std::chrono::milliseconds limit,
                                           const char* what) {
  // The lookup is taken by value and so lives in this coroutine's frame. `what` is a bare pointer
  // read after the wait; the callers pass string literals, which stay valid.
  try {
    std::optional<std::vector<Json>> hints = co_await withTimeout(std::move(lookup), limit);
    if (hints) co_return std::move(*hints);
    qCInfo(lcAutoProfile) << what << "came too late; the profile goes without them";
  } catch (const std::exception& e) {
    qCWarning(lcAutoProfile) << what << "failed:" << e.what();
  }
  co_return std::vector<Json>{};
}

// An absent member comes back as JSON null, so a hint without "bps" is written with "bps": null
// instead of losing the key. The static gives the reference something lasting to point to;
// otherwise it points into `object`.
const Json& copied(const Json& object, const char* key) {
  static const Json none;
  const Json* value = member(object, key);
  return value != nullptr ? *value : none;
}

}  // namespace

QString subscriptionInactiveMessage() { return Brand::inactiveSubscription(); }

std::optional<std::int64_t> subscriptionExpiry(const std::string& userinfo) {
  // The item must start the header or follow a semicolon, and must end at a semicolon or the end
  // of the text. "upload=0; expire=1700000000" gives 1700000000, while "expire=12abc" gives
  // nothing. Only the first match counts.
  static const QRegularExpression item(QStringLiteral(R"((?:^|;)\s*expire\s*=\s*(\d+)\s*(?:;|\z))"));
  const QRegularExpressionMatch match = item.match(QString::fromStdString(userinfo));
  if (!match.hasMatch()) return std::nullopt;
  const std::string digits = match.captured(1).toStdString();
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;  // beyond 64 bits
  // "expire=0" therefore means no known end, not an end in 1970.
  if (value < 1 || value > kMaxExpiry) return std::nullopt;
  return value;
}

QCoro::Task<ProfileWithHints> withLoadHints(std::string text, Json& object, std::int64_t accountId,
                                            LoadHintSource* learning, std::optional<std::string> ticket) {
  const Json* metaValue = member(object, "meta");
  // Without a directory the lookups below still run and their hints are still returned for the
  // request line. The text then stays as received, because there are no tags to write the hints
  // by.
  std::optional<LoadDirectory> directory = metaValue != nullptr ? LoadDirectory::parse(*metaValue) : std::nullopt;

  std::vector<Json> hints, probes;
  if (learning != nullptr) {
    // Both lookups start at once; each is waited for in turn.
    QCoro::Task<std::vector<Json>> learned = learning->profile(accountId, directory, ticket);
    QCoro::Task<std::vector<Json>> global = learning->globalHints(accountId, directory, ticket);
    hints = co_await hintsWithin(std::move(learned), kLoadHintsWait, "Load hints");
    probes = co_await hintsWithin(std::move(global), kProbeHintsWait, "Probe hints");
  }
  if (!directory || (hints.empty() && probes.empty())) co_return ProfileWithHints{hints, std::move(text), probes};

  const std::map<std::string, std::string> tags = directory->preferredTags();
  // Turns the route id under `key` into the tag used in the profile. The result is null when the
  // hint has no such text or the directory does not know the id; otherwise it points into `tags`,
  // which must not change while it is in use.
  auto tagOf = [&tags](const Json& hint, const char* key) -> const std::string* {
    std::optional<std::string> id = textMember(hint, key);
    if (!id) return nullptr;
    auto found = tags.find(*id);
    return found == tags.end() ? nullptr : &found->second;
  };
  // The directory was parsed from this member, so [] finds it and does not add one. The writes
  // below change the caller's object.
  Json& meta = object["meta"];
  // A hint with an unknown route is left out of the profile but stays in the returned list: of two
  // hints with one unknown route, one is written and two are returned. If none is known, an empty
  // list is written, which AutoProfile::runtimeKey() treats like an absent one.
  if (!hints.empty()) {
    Json written = Json::array();
    for (const Json& hint : hints) {
      const std::string* route = tagOf(hint, "routeId");
      if (route == nullptr) continue;
      Json entry = Json::object();
      entry["networkContext"] = copied(hint, "networkContext");
      entry["route"] = *route;
      entry["until"] = copied(hint, "until");
      entry["direction"] = copied(hint, "direction");
      entry["bps"] = copied(hint, "bps");
      written.push_back(std::move(entry));
    }
    // Replaces any list the service sent under this name. With no learned hints the service's own
    // list stays.
    meta["kaloLoadHints"] = std::move(written);
  }
  // A probe names two routes, and both need a tag; one unknown end drops the entry.
  if (!probes.empty()) {
    Json written = Json::array();
    for (const Json& probe : probes) {
      const std::string* from = tagOf(probe, "fromId");
      const std::string* route = tagOf(probe, "routeId");
      if (from == nullptr || route == nullptr) continue;
      Json entry = Json::object();
      entry["from"] = *from;
      entry["route"] = *route;
      entry["until"] = copied(probe, "until");
      entry["direction"] = copied(probe, "direction");
      entry["network"] = copied(probe, "network");
      written.push_back(std::move(entry));
    }
    meta["kaloLoadProbeHints"] = std::move(written);
  }
  co_return ProfileWithHints{hints, encodeJson(object), probes};
}

// Nothing here is owned: all four objects must outlive this one and any fetch still running.
AutoProfileApi::AutoProfileApi(ApiClient& client, RouteMeasurements* measurements, LoadHintSource* learning,
                               AppClock& clock)
    : client_(client), measurements_(measurements), learning_(learning), clock_(clock) {}

QCoro::Task<ApiResponse> AutoProfileApi::fetch(std::function<QCoro::Task<ApiResponse>()> send) {
  // The loop ends only by returning or throwing. Gateway answers and transport errors share one
  // counter: after a time-out on the first send, a 502 on the second waits 4 s, not 2 s.
  for (std::size_t attempt = 0;; ++attempt) {
    // Set inside the try block or its handler but used after them, because co_await is not allowed
    // in a catch handler.
    std::chrono::milliseconds wait{0};
    try {
      ApiResponse response = co_await send();
      const bool gateway = response.status >= 502 && response.status <= 504;
      if (!gateway || attempt >= kGatewayWaits.size()) co_return response;
      const std::optional<std::int64_t> retryAfter = headerInteger(response.singleHeader("retry-after"));
      // The header decides only whether to go on; the length of the wait comes from the table.
      // With 120 the response is returned at once, and get() puts the 120 s into its error.
      if (retryAfter && *retryAfter > kMaxGatewayRetryAfter) co_return response;
      wait = kGatewayWaits[attempt];
    } catch (const HttpClientError& error) {
      // Only a failure of the very first send is retried. A time-out that follows a 502 is
      // rethrown.
      if (attempt != 0 || !isTransportError(error)) throw;
      wait = kTransportWait;
    }
    co_await clock_.sleep(wait);
  }
}

QCoro::Task<AutoProfile> AutoProfileApi::get(AuthAuthenticated session) {
  const std::int64_t accountId = session.account().id;
  std::optional<std::string> preferredRoute;
  if (measurements_ != nullptr) {
    try {
      // The outer optional is empty when the time ran out, the inner one when there is no
      // preferred route. Both cases leave the header out.
      std::optional<std::optional<std::string>> preferred =
          co_await withTimeout(measurements_->preferred(accountId), kPreferredRouteWait);
      if (preferred) preferredRoute = std::move(*preferred);
    } catch (const std::exception& e) {  // documented never to fail; a failure only drops the header
      qCWarning(lcAutoProfile) << "Preferred route lookup failed:" << e.what();
    }
  }

  ApiRequest request;
  request.method = "GET";
  request.url = QUrl(QString::fromLatin1(endpoints::kSubscriptionAuto));
  request.extras.accountId = accountId;
  request.setHeader("Authorization", "Bearer " + session.accessToken().toStdString());
  request.setHeader(kAutoCapabilitiesHeader, kAutoCapabilities);
  if (preferredRoute) request.setHeader("X-KALO-Preferred-Route", *preferredRoute);

  // A named sender: GCC 12 destroys the temporary std::function of a
  // converted lambda argument in a co_await expression twice.
  ApiClient* client = &client_;
  // The request is copied into the sender, so each retry carries the same token and preferred
  // route as the first send.
  std::function<QCoro::Task<ApiResponse>()> send = [client, request] { return client->send(request); };
  ApiResponse response = co_await fetch(std::move(send));

  const bool hasBody = !response.body.isEmpty();
  if (response.status == 409 && hasBody) {
    const Json body = decodeBody(response.body);
    // A 409 with another detail, or with none, falls through to the general error at the end.
    if (textMember(body, "detail") == "telegram_login_required") throw TelegramLoginRequired();
  } else if (response.status == 403) {
    throw AutoAccessError(subscriptionInactiveMessage, true);
  } else if (response.status == 401) {
    throw AutoAccessError(accessCheckMessage, false);
  } else if (response.status == 200 && hasBody) {
    AutoProfile profile = co_await build(std::move(response), accountId, std::move(preferredRoute));
    co_return profile;
  }
  // Reached by statuses not handled above, by a 200 or 409 without a body, and by gateway errors
  // that outlasted the retries.
  std::optional<std::chrono::seconds> retryAfter;
  if (std::optional<std::int64_t> seconds = headerInteger(response.singleHeader("retry-after"))) {
    // Keeps the wait between 5 s and one hour: 2 becomes 5, and 7200 becomes 3600.
    retryAfter = std::chrono::seconds(std::clamp<std::int64_t>(*seconds, 5, 3600));
  }
  throw AutoAccessError(unavailableMessage, false, retryAfter);
}

QCoro::Task<AutoProfile> AutoProfileApi::build(ApiResponse response, std::int64_t accountId,
                                               std::optional<std::string> preferredRoute) {
  Json decoded = decodeBody(response.body);
  const Json* outbounds = member(decoded, "outbounds");
  // A profile without a single outbound is refused before measurements or load learning see it.
  if (outbounds == nullptr || !outbounds->is_array() || outbounds->empty()) {
    throw AutoAccessError(profileMessage, false);
  }

  // Every header first: one sent twice fails the call before anything is
  // handed on.
  const std::optional<std::string> userinfo = response.singleHeader("subscription-userinfo");
  const std::optional<std::int64_t> intervalHours = headerInteger(response.singleHeader("profile-update-interval"));
  const std::optional<std::int64_t> retryAfter = headerInteger(response.singleHeader("retry-after"));
  const std::optional<std::string> ticket = response.singleHeader("x-kalo-load-ticket");
  const std::optional<std::string> awgState = response.singleHeader("x-kalo-awg-state");

  // A missing header becomes an empty text, which has no "expire" item and so gives no end.
  const std::optional<std::int64_t> expiresAt = subscriptionExpiry(userinfo.value_or(std::string()));
  std::optional<std::chrono::seconds> updateInterval;
  // Zero or less counts as no interval; 500 hours is cut to 168.
  if (intervalHours && *intervalHours >= 1) {
    updateInterval = std::chrono::hours(std::min(*intervalHours, kMaxIntervalHours));
  }

  std::string text = response.body.toStdString();
  if (measurements_ != nullptr) measurements_->profile(accountId, text);
  // `text` is copied here because it is needed again below as the profile's source.
  // AutoProfile::forRefresh() compares sources to see whether the service sent the same text, and
  // hints in it would make equal answers differ.
  ProfileWithHints withHints = co_await withLoadHints(text, decoded, accountId, learning_, ticket);
  RouteDirectory meta = RouteDirectory::fromMeta(member(decoded, "meta"));
  // Comes after the hours above so that it replaces them: while the state is pending, the next
  // check follows Retry-After, kept within 15 s to 10 min. Without that header the hours stand.
  if (awgState == "pending" && retryAfter) {
    updateInterval = std::chrono::seconds(std::clamp<std::int64_t>(*retryAfter, 15, 600));
  }

  // The initializers must keep the order in which Fields declares its members. The ticket from the
  // header served only the hint lookups and is not stored.
  co_return AutoProfile(AutoProfile::Fields{
      .profile = std::move(withHints.json),
      .source = std::move(text),
      .containerTicket = std::nullopt,
      .expiresAt = expiresAt,
      .updateInterval = updateInterval,
      .preferredRoute = std::move(preferredRoute),
      .meta = std::move(meta),
      .loadHints = std::move(withHints.hints),
      .loadProbeHints = std::move(withHints.probes),
  });
}

const Provider<AutoProfileApi> autoProfileApiProvider{
    [](ProviderContainer& container) {
      // The container keeps the objects behind these references and pointers, and the new API only
      // borrows them. Both pointers are set here; the null cases are for other callers of the
      // constructor.
      return std::make_unique<AutoProfileApi>(container.read(appApiClientProvider), &container.read(adaptiveProvider),
                                              &container.read(loadLearningProvider), AppClock::instance());
    },
    "autoProfileApiProvider"};

}  // namespace kalo::app
