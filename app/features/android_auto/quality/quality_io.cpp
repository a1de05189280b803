/*
 * Connects the measurements to the system, the service, the native channel and the preference
 * store, and turns what they answer into typed values. Link lookups go through two process-wide
 * caches, which keep a good answer for a while and let concurrent readers share one lookup.
 * Failures take different forms: an unsuccessful catalog status gives no catalog and missing or
 * failing channel calls give no probe rows, while an unusable store or state text throws.
 * Invalidating the caches makes readers of a running lookup look again.
 */
#include "app/features/android_auto/quality/quality_io.h"

#include "app/core/api/api_client.h"
#include "app/core/api/app_api_client.h"
#include "app/core/async/shared_task.h"
#include "app/core/channel/method_channel.h"
#include "app/core/storage/preferences.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/connection/auto_vpn.h"
#include "app/features/android_auto/quality/system_link.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QUrlQuery>
#include <QVariant>

#include <stdexcept>

namespace kalo::app {
namespace {

// Created at first use and shared by every QualityIo in the process, so separate instances do not
// repeat the same lookup.
WindowsNetworkCache& qualityCache() {
  static WindowsNetworkCache cache;
  return cache;
}
// Kept apart from qualityCache() because the two are filled by different lookups, and an answer to
// one must not serve the other.
WindowsNetworkCache& containerCache() {
  static WindowsNetworkCache cache;
  return cache;
}

// A row list of the native channel or the core: its objects, as given.
std::vector<Json> objectRows(const QVariant& answer) {
  std::vector<Json> rows;
  // Anything but a list gives no rows, and elements that are no map are skipped, so callers need
  // not tell a malformed answer from an empty one.
  if (answer.typeId() != QMetaType::QVariantList) return rows;
  for (const QVariant& element : answer.toList()) {
    if (element.typeId() != QMetaType::QVariantMap) continue;
    // Goes through JSON text to get from Qt's variant types to the Json type used elsewhere.
    std::optional<Json> row = decodeJson(
        QJsonDocument(QJsonObject::fromVariantMap(element.toMap())).toJson(QJsonDocument::Compact).toStdString());
    if (row && row->is_object()) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

// One lookup in flight: its outcome and the generation it started in.
struct WindowsNetworkCache::InFlight {
  std::shared_ptr<SharedOutcome<QualityLink>> outcome;
  std::int64_t generation;
};

// Returns the cached link while it is fresh, and otherwise joins the running lookup or starts one.
// The reader who starts it waits on the shared outcome just like those who join.
QCoro::Task<QualityLink> WindowsNetworkCache::read(Lookup lookup) {
  // The monotonic clock keeps the lifetime of an entry unaffected when the wall clock is set.
  const std::int64_t now = AppClock::instance().monotonicMs();
  if (cached_ && now - cachedAt_ < kLifetime.count()) {
    QualityLink kept = *cached_;  // a copy: QCoro moves from what it is given
    co_return kept;
  }
  std::shared_ptr<InFlight> flight = inFlight_;
  if (!flight) {
    flight = std::make_shared<InFlight>(InFlight{std::make_shared<SharedOutcome<QualityLink>>(), generation_});
    // Placed in the slot before the lookup is called, so a read made from within it joins this
    // one. The local pointer keeps the lookup alive if invalidate() empties the slot.
    inFlight_ = flight;
    QCoro::Task<QualityLink> looking;
    try {
      looking = lookup();
    } catch (...) {
      // A lookup that throws before it hands out its work ends this one.
      flight->outcome->error = std::current_exception();
      flight->outcome->completion.finish();
    }
    // An outcome that already ended with an error has no work to wait for and must not be filled a
    // second time.
    if (!flight->outcome->completion.done()) fillOutcome(flight->outcome, std::move(looking));
  }
  // Set aside and not thrown at once, so that the generation is compared first: a failure from
  // before an invalidate() leads to a new lookup, not to an error for the caller.
  std::exception_ptr error;
  std::optional<QualityLink> link;
  try {
    QCoro::Task<QualityLink> waiting = awaitOutcome(flight->outcome);
    link = co_await std::move(waiting);
  } catch (...) {
    error = std::current_exception();
  }
  // The one who sees the end first clears the slot of its generation.
  if (inFlight_ == flight) inFlight_.reset();
  if (generation_ != flight->generation) {
    // Overtaken by invalidate: look again (or join the lookup by then).
    QualityLink again = co_await read(std::move(lookup));
    co_return again;
  }
  if (error) std::rethrow_exception(error);
  // Only a good link is cached. A failed one clears the entry, so the next read looks again and
  // does not repeat the failure for the whole lifetime.
  if (link->ok) {
    cached_ = *link;
    cachedAt_ = AppClock::instance().monotonicMs();
  } else {
    cached_.reset();
  }
  co_return *link;
}

// Does not stop a running lookup. Its readers notice the new generation when it ends and read
// again, while the emptied slot lets the next reader start afresh at once.
void WindowsNetworkCache::invalidate() {
  ++generation_;
  inFlight_.reset();
  cached_.reset();
}

QualityIo::QualityIo() = default;

QualityIo::QualityIo(ApiClient& client, std::function<std::shared_ptr<Preferences>()> preferences,
                     QualityIoOptions options)
    : client_(&client), openPreferences_(std::move(preferences)), options_(std::move(options)) {
  // A lookup given in the options is kept; only a missing one falls back to the system's.
  if (!options_.qualityLookup) options_.qualityLookup = [] { return systemLink(SystemLinkKind::quality); };
  if (!options_.containerLookup) options_.containerLookup = [] { return systemLink(SystemLinkKind::container); };
}

QualityIo::~QualityIo() = default;

QCoro::Task<QualityLink> QualityIo::link() {
  QCoro::Task<QualityLink> reading = qualityCache().read(options_.qualityLookup);
  QualityLink found = co_await std::move(reading);
  // Removes the name from this caller's own copy; the cached link keeps it.
  found.name.reset();
  co_return found;
}

QCoro::Task<QualityLink> QualityIo::containerLink() {
  // Uses its own cache and lookup and, unlike link(), leaves the name in place.
  QCoro::Task<QualityLink> reading = containerCache().read(options_.containerLookup);
  QualityLink found = co_await std::move(reading);
  co_return found;
}

// The caches are shared, so this affects every QualityIo in the process and not just this one.
void QualityIo::invalidateWindowsNetwork() {
  containerCache().invalidate();
  qualityCache().invalidate();
}

// Reads the printed output of a link lookup. Text that is not UTF-8 or not JSON throws, while
// valid JSON without a usable id is an ordinary failed link.
QualityLink QualityIo::windowsLink(const QByteArray& output) {
  // Stateless decoding treats the output as complete, so a character cut off at the end counts as
  // an error and is not held back for more input.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = utf8.decode(output);
  if (utf8.hasError()) throw std::invalid_argument("the link lookup printed text that is not UTF-8");
  const std::optional<Json> value = decodeJson(text.toStdString());
  if (!value) throw std::invalid_argument("the link lookup printed no JSON");
  const std::optional<std::string> id = textMember(*value, "id");
  if (!value->is_object() || !id || id->empty()) return QualityLink::failure();
  const Json* medium = member(*value, "medium");
  const std::optional<std::int64_t> code = medium ? exactInteger(*medium) : std::nullopt;
  // The default for a missing or unlisted code; the scheduler treats such a link as metered.
  QString transport = QStringLiteral("other");
  if (code == 1 || code == 9) transport = QStringLiteral("wifi");
  if (code == 8) transport = QStringLiteral("cellular");
  if (code == 14) transport = QStringLiteral("ethernet");
  const Json* nicValue = member(*value, "nic");
  // The text form of the value, as the lookup's JSON gives it; a missing
  // one reads "null".
  const std::string nic = nicValue == nullptr     ? "null"
                          : nicValue->is_string() ? nicValue->get<std::string>()
                                                  : nicValue->dump();
  QualityLink link;
  link.transport = transport;
  // The adapter is part of the id, so the same network reached through another adapter gets an id
  // of its own. A `nic` given as the number 7 or as the text "7" leads to the same one.
  link.id = QString::fromStdString(qualityId(*id + "/" + nic));
  link.nic = QString::fromStdString(nic);
  if (const std::optional<std::string> name = textMember(*value, "name")) link.name = QString::fromStdString(*name);
  link.ok = true;
  return link;
}

QCoro::Task<std::optional<QualityCatalog>> QualityIo::catalog(QualityLink link, std::optional<QualitySession> session,
                                                              CancelToken token) {
  QString path = QStringLiteral("/auto/quality/catalog");
  ApiRequest request;
  // A session selects the account's own catalog path and sends its token; without one the request
  // goes out with neither.
  if (session) {
    path += QStringLiteral("/session");
    request.setHeader("Authorization", "Bearer " + session->accessToken.toStdString());
    request.extras.accountId = session->accountId;
  }
  QUrlQuery query;
  // Of the link, only the kind of transport is sent; its id and adapter stay on the device.
  query.addQueryItem(QStringLiteral("transport"), link.transport);
  request.cancelToken = token;
  QCoro::Task<ApiResponse> getting =
      client_->get(path + QLatin1Char('?') + query.toString(QUrl::FullyEncoded), std::move(request));
  const ApiResponse answer = co_await std::move(getting);
  // Any other status means no catalog, which ends the measurement pass and leaves its short retry
  // delay in force.
  if (answer.status != 200) co_return std::nullopt;
  const std::optional<Json> body =
      decodeJson(std::string_view(answer.body.constData(), static_cast<std::size_t>(answer.body.size())));
  co_return body ? QualityCatalog::decode(*body) : std::nullopt;
}

QCoro::Task<bool> QualityIo::submit(std::string ticket, Json samples, CancelToken token) {
  Json body = Json::object();
  body["ticket"] = std::move(ticket);
  body["samples"] = std::move(samples);
  ApiRequest request;
  request.cancelToken = token;
  QCoro::Task<ApiResponse> posting =
      client_->post(QStringLiteral("/auto/quality/samples"), QByteArray::fromStdString(encodeJson(body)), request);
  const ApiResponse answer = co_await std::move(posting);
  // Only 204 counts as taken, and the scheduler updates its history on nothing else.
  co_return answer.status == 204;
}

QCoro::Task<std::vector<Json>> QualityIo::probes(std::string profile, std::vector<std::string> tags) {
  QStringList tagList;
  for (const std::string& tag : tags) tagList << QString::fromStdString(tag);
  const QVariantMap arguments{{QStringLiteral("profile"), QString::fromStdString(profile)},
                              {QStringLiteral("tags"), tagList}};
  const MethodChannel channel(QString::fromLatin1(AutoVpn::kChannel));
  try {
    QCoro::Task<QVariant> invoking = channel.invokeMethod(QStringLiteral("probeRoutes"), arguments);
    const QVariant answer = co_await std::move(invoking);
    co_return objectRows(answer);
  } catch (const MissingPluginException&) {
  } catch (const PlatformException&) {
  }
  // Reached when the channel has no handler or reports an error. No rows means no probe samples,
  // so a pass can still report its node surveys. Other exceptions go on to the caller.
  co_return std::vector<Json>{};
}

QCoro::Task<Json> QualityIo::load() {
  // The store is opened at first use, by load or save, and then kept; if it cannot be opened this
  // throws.
  std::shared_ptr<Preferences> store = preferences_ ? preferences_ : Preferences::openOrThrow(openPreferences_);
  preferences_ = store;
  const std::optional<std::string> text = store->getString(kStateKey);
  // Nothing stored yet is a normal start with an empty state. Text that cannot be used throws
  // instead, which makes the scheduler start afresh and replace it.
  if (!text) co_return Json::object();
  std::optional<Json> state = decodeJson(*text);
  if (!state || !state->is_object()) throw std::invalid_argument("the stored measurement state is no JSON object");
  co_return std::move(*state);
}

// Takes its own copy of the state. A failed write throws, so the scheduler still knows that a
// repaired state was not stored.
QCoro::Task<> QualityIo::save(Json state) {
  std::shared_ptr<Preferences> store = preferences_ ? preferences_ : Preferences::openOrThrow(openPreferences_);
  preferences_ = store;
  store->setOrThrow(kStateKey, encodeJson(state));
  co_return;
}

// Each reader owns a QualityIo, yet all of them share the process-wide link caches.
const Provider<ContainerNetworkReader> containerNetworkReaderProvider{
    [](ProviderContainer& container) {
      return std::make_unique<ContainerNetworkReader>(
          std::make_unique<QualityIo>(container.read(appApiClientProvider), [] { return Preferences::openDefault(); }));
    },
    "containerNetworkReaderProvider"};

const Provider<NetworkLinkReader> networkLinkReaderProvider{
    [](ProviderContainer& container) {
      return std::make_unique<NetworkLinkReader>(
          std::make_unique<QualityIo>(container.read(appApiClientProvider), [] { return Preferences::openDefault(); }));
    },
    "networkLinkReaderProvider"};

}  // namespace kalo::app
