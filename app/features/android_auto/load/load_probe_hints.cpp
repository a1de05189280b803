/*
 * Fetches probe hints for both directions and caches the pair under strict request limits. read
 * either joins the fetch in flight or replaces it; fetch waits for the link, consults the cache
 * and limits, then runs ask once per direction, and settle turns faults into an empty list. These
 * coroutines share the cache, limit and in-flight members, and the object may be destroyed while
 * they are suspended. Code that uses members after a co_await must therefore first test the weak
 * copy of life_.
 */
#include "app/features/android_auto/load/load_probe_hints.h"

#include "app/core/api/api_client.h"
#include "app/core/api/endpoints.h"
#include "app/core/time/app_clock.h"

#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <string_view>
#include <utility>

namespace kalo::app {

namespace {

// Bounds the wait so that converting it to milliseconds and adding the clock time stays well
// inside 64 bits.
constexpr std::int64_t kMaxRetryAfterSeconds = 2'147'483'647;

bool isNetwork(const QString& transport) {
  return transport == QLatin1String("wifi") || transport == QLatin1String("cellular") ||
         transport == QLatin1String("ethernet") || transport == QLatin1String("other");
}

}  // namespace

LoadProbeHints::LoadProbeHints(ApiClient& client, LinkReader link, AppClock& clock)
    : client_(client), link_(std::move(link)), clock_(clock) {}

LoadProbeHints::~LoadProbeHints() {
  // Nothing resumed by the cancellation touches this object any more.
  life_.reset();
  if (inFlight_) inFlight_->token.cancel();
}

QCoro::Task<std::vector<Json>> LoadProbeHints::read(QualitySession session, LoadDirectory directory,
                                                    std::string ticket) {
  // The kind of network is not part of the key because it is known only after the link has been
  // read; fetch compares cachedNetwork_ instead.
  const std::string key = std::to_string(session.accountId) + "/" + directory.revision() + "/" + ticket;
  if (inFlight_ && cacheKey_ == key) return awaitOutcome(inFlight_->outcome);

  // Taken out before the cancellation, which may end the old fetch at once.
  std::optional<InFlight> previous = std::exchange(inFlight_, std::nullopt);
  if (previous) previous->token.cancel();
  // Only the cached hints belong to the key. nextFetchAt_ and stamps_ stay, so changing account,
  // revision or ticket does not win extra requests.
  if (cacheKey_ != key) {
    hints_.clear();
    cacheUntil_.reset();
  }
  cacheKey_ = key;

  CancelToken token;
  auto outcome = std::make_shared<SharedOutcome<std::vector<Json>>>();
  // Must be set before the fetch is started: a QCoro task runs at once up to its first suspension,
  // and if it finished there, settle would find nothing to reset and a finished fetch would stay
  // registered.
  inFlight_ = InFlight{token, outcome};
  fillOutcome(outcome, settle(fetch(std::move(session), std::move(directory), std::move(ticket), token), token));
  return awaitOutcome(outcome);
}

void LoadProbeHints::clear() {
  std::optional<InFlight> previous = std::exchange(inFlight_, std::nullopt);
  cacheKey_.reset();
  cacheUntil_.reset();
  nextFetchAt_.reset();
  cachedNetwork_.reset();
  hints_.clear();
  stamps_.clear();
  // Cancelled last, so that anything resumed by it finds the state already emptied.
  if (previous) previous->token.cancel();
}

QCoro::Task<std::vector<Json>> LoadProbeHints::settle(QCoro::Task<std::vector<Json>> fetching, CancelToken token) {
  const std::weak_ptr<int> life = life_;
  std::vector<Json> hints;
  try {
    hints = co_await std::move(fetching);
  } catch (...) {
    hints.clear();  // never fails: a fault is no hint
  }
  // A later read may have registered its own fetch by now. Comparing token sources makes sure this
  // one removes only itself.
  if (!life.expired() && inFlight_ && inFlight_->token.source() == token.source()) inFlight_.reset();
  co_return hints;
}

QCoro::Task<std::optional<QualityLink>> LoadProbeHints::linkWithin(CancelToken token) {
  std::optional<QualityLink> link;
  try {
    // The reading goes on unwatched when the wait ends first.
    QCoro::Task<std::optional<QualityLink>> reading = withTimeout(link_(), kLinkWait, token, clock_);
    link = co_await std::move(reading);
  } catch (...) {
    co_return std::nullopt;  // a reading that fails gives no link
  }
  // A link that arrived although the token was cancelled is dropped.
  if (token.isCancelled()) co_return std::nullopt;
  co_return link;
}

QCoro::Task<std::vector<Json>> LoadProbeHints::fetch(QualitySession session, LoadDirectory directory,
                                                     std::string ticket, CancelToken token) {
  const std::weak_ptr<int> life = life_;
  QCoro::Task<std::optional<QualityLink>> reading = linkWithin(token);
  const std::optional<QualityLink> link = co_await std::move(reading);
  // Without a usable link the fetch ends before any stamp is spent.
  if (life.expired() || token.isCancelled() || !link || !link->ok || !isNetwork(link->transport)) co_return {};

  // One time serves the cache test, the limits and the expiry, so they agree with each other.
  const std::int64_t now = clock_.nowMs();
  // Copies: QCoro moves from a named value it is given.
  if (cacheUntil_ && *cacheUntil_ > now && cachedNetwork_ == link->transport) co_return std::vector<Json>(hints_);
  // Tested after the cache, so cached hints are still served during the spacing. After a fetch on
  // wifi at 0 s, a read on cellular at 100 s gets an empty list, and one at 240 s may fetch.
  if (nextFetchAt_ && *nextFetchAt_ > now) co_return {};
  std::erase_if(stamps_, [now](std::int64_t stamp) { return stamp < now - kStampWindowMs; });
  // After 14 fetches there are 28 stamps, which is not more than 28, so a 15th runs and makes 30;
  // a 16th then waits for old stamps to leave the window.
  if (stamps_.size() > kMaxStamps) co_return {};
  // Spent even when the fetch is cancelled or fails.
  stamps_.push_back(now);
  stamps_.push_back(now);
  // Set before the requests go out, so that a longer wait imposed by a 429 in ask is not
  // overwritten.
  nextFetchAt_ = now + kSpacingMs;

  // Both tasks are created before either is awaited, so the two requests overlap.
  QCoro::Task<Answer> down = ask(session, directory, ticket, link->transport, QStringLiteral("down"), now, token);
  QCoro::Task<Answer> up = ask(session, directory, ticket, link->transport, QStringLiteral("up"), now, token);
  const Answer downAnswer = co_await std::move(down);
  const Answer upAnswer = co_await std::move(up);
  // One failed direction voids both, and the earlier cache is left as it was.
  if (life.expired() || token.isCancelled() || downAnswer.failed || upAnswer.failed) co_return {};

  cachedNetwork_ = link->transport;
  // Empty answers are cached too: when neither direction has a hint, that result holds for the
  // full cache time.
  cacheUntil_ = now + kCacheMs;
  hints_.clear();
  if (downAnswer.hint) hints_.push_back(*downAnswer.hint);
  if (upAnswer.hint) hints_.push_back(*upAnswer.hint);
  co_return std::vector<Json>(hints_);
}

QCoro::Task<LoadProbeHints::Answer> LoadProbeHints::ask(QualitySession session, LoadDirectory directory,
                                                        std::string ticket, QString network, QString direction,
                                                        std::int64_t startedMs, CancelToken token) {
  const std::weak_ptr<int> life = life_;
  ApiRequest request;
  request.setHeader("Authorization", "Bearer " + session.accessToken.toStdString());
  request.setHeader("X-KALO-Load-Ticket", ticket);
  request.extras.accountId = session.accountId;
  request.cancelToken = token;
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("direction"), direction);
  query.addQueryItem(QStringLiteral("network"), network);
  const QString path =
      QLatin1String(endpoints::kQualityLoadHints) + QLatin1Char('?') + query.toString(QUrl::FullyEncoded);

  ApiResponse response;
  try {
    QCoro::Task<ApiResponse> getting = client_.get(path, std::move(request));
    response = co_await std::move(getting);
  } catch (...) {
    co_return Answer{std::nullopt, true};
  }
  // This is not marked as failed, but fetch tests the same conditions and discards it.
  if (life.expired() || token.isCancelled()) co_return Answer{};

  if (response.status == 429) {
    const std::optional<std::int64_t> seconds = headerIntegerSaturating(response.header("retry-after"));
    if (seconds && *seconds > 0) {
      const std::int64_t until = clock_.nowMs() + std::clamp<std::int64_t>(*seconds, 1, kMaxRetryAfterSeconds) * 1000;
      // The limit only moves later. A wait of 60 s changes nothing while the 240 s spacing is
      // further off, whereas 600 s replaces it; of two 429 answers the later end wins.
      if (!nextFetchAt_ || until > *nextFetchAt_) nextFetchAt_ = until;
    }
    co_return Answer{};
  }
  if (response.status != 200) co_return Answer{};
  const std::optional<Json> body =
      decodeJson(std::string_view(response.body.constData(), static_cast<std::size_t>(response.body.size())));
  if (!body) co_return Answer{std::nullopt, true};
  const Json* entries = member(*body, "hints");
  if (entries == nullptr || !entries->is_array()) co_return Answer{};

  const std::map<std::string, std::string> tags = directory.preferredTags();
  const std::string wantedNetwork = network.toStdString();
  const std::string wantedDirection = direction.toStdString();
  std::size_t seen = 0;
  for (const Json& entry : *entries) {
    // Skipped entries count too, so a match beyond the first 32 is not found.
    if (seen++ >= kEntriesRead) break;
    // A missing member is an empty optional, which never equals the wanted text, so the entry is
    // skipped.
    if (!entry.is_object() || textMember(entry, "network") != wantedNetwork ||
        textMember(entry, "direction") != wantedDirection) {
      continue;
    }
    const std::optional<std::string> route = textMember(entry, "route");
    const std::optional<std::string> alternative = textMember(entry, "alternative");
    // tags is used here only as the set of route ids in the directory; both ends must be in it and
    // differ.
    if (!route || !alternative || *route == *alternative || !tags.contains(*route) || !tags.contains(*alternative)) {
      continue;
    }
    Json hint = Json::object();
    hint["fromId"] = *route;
    hint["routeId"] = *alternative;
    hint["revision"] = directory.revision();
    hint["network"] = wantedNetwork;
    hint["direction"] = wantedDirection;
    // Counted from the start of the fetch, like cacheUntil_, so a hint never outlives its cache
    // entry: a start at 1000500 ms gives 1900.
    hint["until"] = (startedMs + kCacheMs) / 1000;
    co_return Answer{std::move(hint)};
  }
  co_return Answer{};
}

}  // namespace kalo::app
