/*
 * Runs two flows: asking for consent, and sending a coarse place report. They meet in the
 * preferences, where askOnce stores the agreement and report reads it and hands it to the source.
 * Platform, map, link and client arrive through GeoReportParts, so either flow can run over
 * substitutes. A wait may outlive the GeoReport, so its members are touched afterwards only while
 * the weak life token still holds. geoBody filters the raw fields before the request is built, and
 * the sent mark is stored last, after a 204 answer.
 */
#include "app/features/geo/geo_report.h"

#include "app/core/api/api_client.h"
#include "app/core/api/app_api_client.h"
#include "app/core/api/endpoints.h"
#include "app/core/async/completion.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/i18n/lang_watch.h"
#include "app/core/storage/preferences.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/quality/quality_io.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>

#include <exception>
#include <stdexcept>
#include <utility>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcGeo, "kalo.geo")

constexpr qsizetype kTextLimit = 96;

// A missing key or a value of another type, such as the string "true" or the number 1, counts as
// false, so a malformed entry never passes for consent.
bool isTrue(const std::shared_ptr<Preferences>& store, const char* key) {
  const std::optional<Preferences::Value> value = store->get(key);
  return value && value->is_boolean() && value->get<bool>();
}

// The type is checked first because get<std::string> throws on a value that is not a string.
std::optional<QString> textOf(const Json& raw, const char* key) {
  const auto found = raw.find(key);
  if (found == raw.end() || !found->is_string()) return std::nullopt;
  return QString::fromStdString(found->get<std::string>());
}

// The trimmed text cut to its first 96 UTF-16 units, a pair never split;
// none when nothing is left.
std::optional<QString> cutText(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  QString trimmed = text->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  if (trimmed.size() > kTextLimit) {
    trimmed.truncate(kTextLimit);
    // A character that takes units 96 and 97 has just lost its second half, so its first half goes
    // too and 95 units remain.
    if (trimmed.back().isHighSurrogate()) trimmed.chop(1);
  }
  return trimmed;
}

}  // namespace

// One answer of the consent dialog: 1 "Allow", 0 "Not now", -1 dismissed.
class GeoRationaleReply : public QObject {
  Q_OBJECT

 public:
  // The first answer wins, and 0 counts as one because the optional is then set. The value is
  // stored before finish, so the coroutine waiting on `done` finds it.
  Q_INVOKABLE void answer(int value) {
    if (answer_) return;
    answer_ = value;
    done.finish();
  }
  std::optional<int> answer_;
  Completion done;
};

// Every property names `changed` as its notifier, so forwarding the language signal makes the QML
// bindings read all the texts again.
GeoRationaleTexts::GeoRationaleTexts(QObject* parent) : QObject(parent) {
  connect(&LangWatch::instance(), &LangWatch::changed, this, &GeoRationaleTexts::changed);
}

// Nothing is cached: the getters pick their text on each call. The literals go in the order
// Russian, English, Chinese, here and in the getters below.
QString GeoRationaleTexts::title() {
  return app::tr(QStringLiteral("Регион, город и оператор связи"), QStringLiteral("Region, city and network operator"),
                 QStringLiteral("地区、城市和网络运营商"));
}

QString GeoRationaleTexts::why() {
  return app::tr(
      QStringLiteral("Разрешите Kalo Brio узнавать регион и ближайший город — без точного адреса. Так мы видим, где и "
                     "у каких операторов работает приложение, и лучше подбираем серверы для «Авто»."),
      QStringLiteral("Allow Kalo Brio to find out your region and the nearest city — never your exact address. This "
                     "shows us where and on which networks the app works, so we can pick better servers for Auto."),
      QStringLiteral("允许 Kalo Brio 获取您所在的地区和最近的城市——不含精确地址。这样我们就能了解应用在哪里、在哪些"
                     "运营商网络中运行，并为“自动”模式挑选更好的服务器。"));
}

QString GeoRationaleTexts::kept() {
  return app::tr(
      QStringLiteral("Мы храним только общую статистику: сколько устройств в каждом регионе, городе и у "
                     "каждого оператора. К вашему аккаунту она не привязана."),
      QStringLiteral("We keep only overall statistics: how many devices there are in each region, city "
                     "and network. They are not linked to your account."),
      QStringLiteral("我们只保存总体统计：每个地区、城市和运营商各有多少台设备。这些数据不与您的账户关联。"));
}

QString GeoRationaleTexts::notNow() {
  return app::tr(QStringLiteral("Не сейчас"), QStringLiteral("Not now"), QStringLiteral("以后再说"));
}

QString GeoRationaleTexts::allow() {
  return app::tr(QStringLiteral("Разрешить"), QStringLiteral("Allow"), QStringLiteral("允许"));
}

QCoro::Task<std::optional<bool>> askGeoRationale(QObject* context) {
  auto* item = qobject_cast<QQuickItem*>(context);
  QQmlEngine* engine = item ? qmlEngine(item) : nullptr;
  // A context that is no QQuickItem leaves the engine null, so the test stops before it reaches
  // item->window().
  if (!engine || !item->window()) {
    qCInfo(lcGeo) << "the consent dialog has no window to show in";
    co_return std::nullopt;
  }
  QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Kalo/App/GeoRationale.qml")));
  // The reply lives in the coroutine's frame and so stays valid across the wait while the dialog
  // holds a plain pointer to it.
  auto reply = std::make_unique<GeoRationaleReply>();
  QObject* made = component.createWithInitialProperties(
      {{QStringLiteral("reply"), QVariant::fromValue(static_cast<QObject*>(reply.get()))},
       {QStringLiteral("parent"), QVariant::fromValue(item->window()->contentItem())}});
  if (!made) {
    qCWarning(lcGeo) << "the consent dialog could not be made:" << component.errorString();
    co_return std::nullopt;
  }
  // The screen owns the dialog: a screen that goes takes it along and
  // counts as a dismissal.
  const QPointer<QObject> dialog(made);
  made->setParent(item);
  // Without this the wait would never end when the screen takes the dialog along. answer_ is then
  // still empty, which gives none below.
  QObject::connect(made, &QObject::destroyed, &reply->done, &Completion::finish);
  QMetaObject::invokeMethod(made, "open");
  co_await reply->done;
  // The pointer is null if the dialog went with its screen. Deletion is deferred because the
  // answer may have come from the dialog's own handler, which could still be running.
  if (dialog) dialog->deleteLater();
  // An empty or negative answer gives none, 1 gives true, and any other value, such as 0, gives
  // false.
  if (!reply->answer_ || *reply->answer_ < 0) co_return std::nullopt;
  co_return *reply->answer_ == 1;
}

GeoReport::GeoReport() = default;
GeoReport::GeoReport(GeoReportParts parts) : parts_(std::move(parts)) {}
GeoReport::~GeoReport() = default;

QCoro::Task<> GeoReport::askOnce(QObject* context) {
  // Comes before any other part is used, so a report without a source does not need them.
  if (!parts_.source) co_return;
  // The screen and this object can each go during a wait, so they are watched separately: the
  // screen by a QPointer, the object by its life token.
  const QPointer<QObject> screen(context);
  const std::weak_ptr<int> life = life_;
  try {
    const std::shared_ptr<Preferences> store = parts_.preferences();
    if (!store) throw std::runtime_error("the preferences cannot be opened");
    if (isTrue(store, kAskedKey)) co_return;
    QCoro::Task<QString> reading = parts_.source->state(false);
    const QString state = co_await std::move(reading);
    if (life.expired() || state == QLatin1String("unavailable")) co_return;  // asked again at the next start
    // Stored before the dialog opens, so a dismissal or an exit while it is open does not bring
    // the question back. States other than "unknown" are settled here too, with no dialog and no
    // agreement. If the write throws, no dialog is shown.
    store->setOrThrow(kAskedKey, true);
    if (state != QLatin1String("unknown") || !screen) co_return;
    QCoro::Task<std::optional<bool>> asking = parts_.askRationale(screen.data());
    const std::optional<bool> answer = co_await std::move(asking);
    // A dismissal (none) and "Not now" (false) both differ from true, so both end here with no
    // agreement stored.
    if (life.expired() || answer != true) co_return;  // never asked again on this installation
    // The agreement is stored before, and whatever, the platform answers.
    store->setOrThrow(kAgreedKey, true);
    QCoro::Task<> requesting = parts_.source->request();
    co_await std::move(requesting);
  } catch (const std::exception& e) {
    qCInfo(lcGeo) << "the location consent was not settled:" << e.what();
  }
}

QCoro::Task<> GeoReport::reportDaily(AuthAuthenticated session) {
  // A second call during a run returns at once. Otherwise both could pass the mark check before
  // either stored the mark, and the day's report would go out twice.
  if (!parts_.source || busy_) co_return;
  const std::weak_ptr<int> life = life_;
  busy_ = true;
  try {
    QCoro::Task<> reporting = report(std::move(session), life);
    co_await std::move(reporting);
  } catch (const std::exception& e) {
    if (!life.expired()) qCInfo(lcGeo) << "no location report this time:" << e.what();
  }
  // Reached after success and failure alike, so a failed run does not block the next one. With the
  // object gone, busy_ is gone too and must not be written.
  if (!life.expired()) busy_ = false;
}

QCoro::Task<> GeoReport::report(AuthAuthenticated session, std::weak_ptr<int> life) {
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(AppClock::instance().nowMs(), Qt::UTC);
  // The first ten characters of the ISO text are the UTC day, so account 42 gives "YYYY-MM-DD:42".
  // One key holds only the latest mark: a switch to account 43 replaces it, and going back to 42
  // on the same day sends again.
  const std::string mark =
      (now.toString(Qt::ISODate).left(10) + QLatin1Char(':') + QString::number(session.account().id)).toStdString();
  const std::shared_ptr<Preferences> store = parts_.preferences();
  if (!store) throw std::runtime_error("the preferences cannot be opened");
  if (store->getString(kSentKey) == mark) co_return;
  const bool agreed = isTrue(store, kAgreedKey);
  // A missing agreement does not end the run here. It relies on the source to give none when
  // `agreed` is false.
  QCoro::Task<std::optional<GeoFix>> reading = parts_.source->read(agreed);
  const std::optional<GeoFix> fix = co_await std::move(reading);
  if (life.expired() || !fix) co_return;

  QCoro::Task<RegionMap> loading = parts_.loadMap();
  const RegionMap map = co_await std::move(loading);
  if (life.expired()) co_return;
  // A fix lacking either coordinate gives no place but does not end the run: an operator on a
  // cellular link can still make a body.
  const std::optional<RegionPlace> place =
      fix->lat && fix->lon ? map.lookup(*fix->lat, *fix->lon) : std::optional<RegionPlace>();
  QCoro::Task<QString> linking = parts_.linkTransport();
  const QString transport = co_await std::move(linking);
  if (life.expired()) co_return;
  Json raw = Json::object();
  raw["transport"] = transport.toStdString();
  if (place) {
    raw["cc"] = place->country;
    if (place->region) raw["region"] = *place->region;
    if (place->city) raw["city"] = *place->city;
  }
  if (fix->networkOperator) raw["operator"] = fix->networkOperator->toStdString();
  // The coordinates are not copied into `raw`; only what the map made of them is. When no body
  // results, the mark stays unset and a later call on the same day tries again.
  const std::optional<Json> body = geoBody(raw);
  if (!body) co_return;  // nothing worth sending

  ApiRequest request;
  request.method = "POST";
  request.url = QUrl(QString::fromLatin1(endpoints::kAppGeo));
  request.setHeader("Content-Type", "application/json");
  request.setHeader("Authorization", "Bearer " + session.accessToken().toStdString());
  request.extras.accountId = session.account().id;
  request.body = QByteArray::fromStdString(body->dump());
  QCoro::Task<ApiResponse> sending = parts_.client->send(std::move(request));
  const ApiResponse response = co_await std::move(sending);
  // Any other status leaves the mark as it was, so the next call sends again. The store is held by
  // a local shared pointer, so this write needs no life check.
  if (response.status == 204) store->setOrThrow(kSentKey, mark);
}

std::optional<Json> GeoReport::geoBody(const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  Json out = Json::object();
  const std::optional<QString> transport = textOf(raw, "transport");
  static const QStringList kTransports{QStringLiteral("wifi"), QStringLiteral("cellular"), QStringLiteral("ethernet"),
                                       QStringLiteral("other")};
  // A missing or unlisted word becomes "other", so the field is present in every body.
  out["transport"] = transport && kTransports.contains(*transport) ? transport->toStdString() : "other";
  const std::optional<QString> cc = textOf(raw, "cc");
  // \A and \z bind the whole text; $ would also accept a trailing newline. "de" passes and is sent
  // as "DE", while "DEU" is dropped.
  static const QRegularExpression kCountry(QStringLiteral("\\A[A-Za-z]{2}\\z"));
  if (cc && kCountry.match(*cc).hasMatch()) out["cc"] = cc->toUpper().toStdString();
  const std::optional<QString> region = cutText(textOf(raw, "region"));
  if (region) out["region"] = region->toStdString();
  const std::optional<QString> city = cutText(textOf(raw, "city"));
  if (city && (region || cc)) out["city"] = city->toStdString();
  const std::optional<QString> networkOperator = textOf(raw, "operator");
  static const QRegularExpression kOperator(QStringLiteral("\\A[0-9]{5,6}\\z"));
  // An operator counts only on a cellular link and with five or six digits: "12345" passes, "1234"
  // does not, and over "wifi" both are dropped. A missing transport also fails the comparison.
  if (transport == QLatin1String("cellular") && networkOperator && kOperator.match(*networkOperator).hasMatch()) {
    out["operator"] = networkOperator->toStdString();
  }
  // The transport alone makes a size of 1. A raw object with only "wifi" and a city ends here as
  // well, since a city needs a region or country text beside it.
  if (out.size() < 2) return std::nullopt;
  return out;
}

GeoReportParts appGeoReportParts(ProviderContainer& container, std::unique_ptr<GeoSource> source) {
  ApiClient& client = container.read(appApiClientProvider);
  ProviderContainer* all = &container;
  // The parts keep the client and container by address, so both must outlive them. askRationale is
  // not set here and keeps its default, askGeoRationale.
  return GeoReportParts{
      .client = &client,
      .source = std::move(source),
      .loadMap = []() -> QCoro::Task<RegionMap> { return RegionMap::load(); },
      .preferences = [] { return Preferences::openDefault(); },
      .linkTransport = [all]() -> QCoro::Task<QString> {
        try {
          // The captured pointer sits in the closure held by the report's parts, which may be gone
          // after the wait. It is therefore read before the wait and not again.
          QCoro::Task<QualityLink> reading = all->read(networkLinkReaderProvider)();
          const QualityLink link = co_await std::move(reading);
          co_return link.transport;
        } catch (const std::exception&) {
          // An unreadable link costs only the transport word, not the day's report.
          co_return QStringLiteral("other");
        }
      },
  };
}

std::unique_ptr<GeoReport> makeGeoReport(ProviderContainer& container, std::unique_ptr<GeoSource> source) {
  return std::make_unique<GeoReport>(appGeoReportParts(container, std::move(source)));
}

// The platform source may be null, as in the test environment; the report is still made, and both
// its calls then return at once.
const Provider<GeoReport> geoReportProvider{
    [](ProviderContainer& container) { return makeGeoReport(container, GeoSource::platform()); }, "geoReportProvider"};

}  // namespace kalo::app

#include "geo_report.moc"
