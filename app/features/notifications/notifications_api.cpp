/*
 * Turns calls about notices and notice switches into HTTP requests and their JSON answers into
 * plain values. A request is built from the session, sent through `sendNotices` and passed through
 * `ok`, which throws for a status outside 2xx; where a body is expected, it then goes through
 * `bodyOf` and the `fromJson` readers. Reading is lenient: missing or mistyped members fall back
 * to defaults, and a broken notice is dropped without failing the rest. No state is kept between
 * calls, so the caller holds the cursor and passes it in each time.
 */
#include "app/features/notifications/notifications_api.h"

#include "app/core/api/api_body.h"
#include "app/core/api/api_client.h"
#include "app/core/api/app_api_client.h"
#include "app/core/api/endpoints.h"

#include <QUrl>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace kalo::app {

namespace {

constexpr std::size_t kMaxAckIds = 50;

// The body as strict JSON, or null when it is none: a notice answer of
// another shape is no error, it only holds nothing.
nlohmann::json bodyOf(const ApiResponse& response) {
  std::optional<ApiObject> object = tryReadApiObject(response.body);
  // The null value needs no special care later on, since `memberOf` finds nothing in anything but
  // an object.
  return object ? object->json() : nlohmann::json();
}

// The pointer leads into `object`, which must stay alive while the result is used. A member set to
// JSON null is still found, unlike one that is absent.
const nlohmann::json* memberOf(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::optional<QString> textOf(const nlohmann::json& object, const char* name) {
  const nlohmann::json* value = memberOf(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->get<std::string>());
}

std::optional<QString> nonEmptyTextOf(const nlohmann::json& object, const char* name) {
  std::optional<QString> text = textOf(object, name);
  return text && !text->isEmpty() ? text : std::nullopt;
}

// A JSON integer (1.0 is not one).
std::optional<std::int64_t> integerOf(const nlohmann::json& object, const char* name) {
  const nlohmann::json* value = memberOf(object, name);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // The parser keeps non-negative numbers as unsigned 64-bit values. 9223372036854775808 is one
  // above the signed maximum and would turn negative in the cast below, so it reads as none.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return value->get<std::int64_t>();
}

// Fills in only what depends on the account, the token and the account id, both from one session;
// the caller still sets the method and the address.
ApiRequest signedIn(const AuthAuthenticated& session) {
  ApiRequest request;
  request.setHeader("Authorization", "Bearer " + session.accessToken().toStdString());
  request.extras.accountId = session.account().id;
  return request;
}

ApiRequest jsonBody(ApiRequest request, const nlohmann::ordered_json& body) {
  request.setHeader("Content-Type", "application/json");
  // Ordered JSON writes members in the order they were added, so the switches go out in the order
  // of their list.
  request.body = QByteArray::fromStdString(body.dump());
  return request;
}

// The answer when it is 2xx; NotificationsApiException otherwise.
const ApiResponse& ok(const ApiResponse& response) {
  // The result is the argument itself, by reference. Callers pass a temporary and therefore copy
  // the result into a value; a reference kept past that statement would dangle.
  if (response.status < 200 || response.status > 299) throw NotificationsApiException(response.status);
  return response;
}

// Sends the request: the answer, also one the client's status check refused.
QCoro::Task<ApiResponse> sendNotices(ApiClient& client, ApiRequest request) {
  try {
    co_return co_await client.send(std::move(request));
  } catch (const HttpClientError& error) {
    // Without a response there is no status to judge, so the error goes on to the caller
    // unchanged. With one, `ok` gets to see the refused status and reports it as a
    // `NotificationsApiException`.
    if (!error.response()) throw;
    co_return *error.response();
  }
}

}  // namespace

std::optional<AppNotice> AppNotice::fromJson(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  std::optional<std::int64_t> id = integerOf(value, "id");
  std::optional<QString> kind = textOf(value, "kind");
  std::optional<QString> title = nonEmptyTextOf(value, "title");
  // An empty body is accepted, unlike an empty title, which `nonEmptyTextOf` has already turned
  // into none.
  std::optional<QString> body = textOf(value, "body");
  if (!id || *id <= 0 || !kind || !title || !body) return std::nullopt;

  // The values are matched to the fields by position, so this order must follow the declaration.
  // `url` starts as none and is filled in only after the check below.
  AppNotice notice{
      *id, *kind, *title, *body, nonEmptyTextOf(value, "action"), std::nullopt, nonEmptyTextOf(value, "version")};
  if (std::optional<QString> url = nonEmptyTextOf(value, "url")) {
    const QUrl address(*url, QUrl::StrictMode);
    if (address.isValid() && address.scheme() == QLatin1String("https")) notice.url = url;
  }
  return notice;
}

NoticePrefs NoticePrefs::fromJson(const nlohmann::json& body) {
  const nlohmann::json* prefs = memberOf(body, "prefs");
  NoticePrefs out;
  for (const char* name : kNoticeSwitches) {
    const nlohmann::json* value = prefs != nullptr ? memberOf(*prefs, name) : nullptr;
    // "support" is left out only when its member is absent; `"support": null` still lists it, as
    // on. The comparison needs the `string_view`, as two plain `const char*` would be compared by
    // address.
    if (std::string_view(name) == "support" && value == nullptr) continue;
    // Only a real JSON false turns a switch off. From `{"prefs": {"expiry": false, "update":
    // "no"}}` come four entries: "expiry" off, and "broadcast", "update" and "assistant" on.
    out.switches.emplace_back(QString::fromLatin1(name),
                              !(value != nullptr && value->is_boolean() && !value->get<bool>()));
  }
  return out;
}

bool NoticePrefs::on() const {
  for (const auto& [name, value] : switches) {
    if (name == QLatin1String("assistant")) return value;
  }
  return true;
}

// The text is built here once, so `what` can hand out a pointer to it without allocating and stays
// valid as long as the exception does.
NotificationsApiException::NotificationsApiException(int status)
    : status_(status), text_("NotificationsApiException(" + std::to_string(status) + ")") {}

QCoro::Task<NoticeBatch> NotificationsApi::fetch(AuthAuthenticated session, std::optional<std::int64_t> cursor,
                                                 QString appVersion) {
  // Every value percent-encoded: a bare "+" would read as a space.
  QByteArray query;
  // Cursor 41 and version "1.2+7" give `after=41&app_version=1.2%2B7`; without a cursor the query
  // starts at `app_version`.
  if (cursor) query += "after=" + QByteArray::number(*cursor) + "&";
  query += "app_version=" + QUrl::toPercentEncoding(appVersion);
  ApiRequest request = signedIn(session);
  request.method = "GET";
  request.url = QUrl(QString::fromLatin1(endpoints::kNotifications) + QLatin1Char('?') + QString::fromLatin1(query),
                     QUrl::StrictMode);
  const ApiResponse response = ok(co_await sendNotices(client_, std::move(request)));

  const nlohmann::json body = bodyOf(response);
  NoticeBatch batch;
  // An answer with no usable cursor keeps the caller's position, or gives 0 when there was none,
  // so such an answer does not send the caller back to the start.
  batch.cursor = integerOf(body, "cursor").value_or(cursor.value_or(0));
  if (const nlohmann::json* items = memberOf(body, "items"); items != nullptr && items->is_array()) {
    for (const nlohmann::json& item : *items) {
      // A notice that breaks a rule is skipped alone. The batch's cursor comes from the answer and
      // not from the notices kept, so it is the same with or without the skipped one.
      if (std::optional<AppNotice> notice = AppNotice::fromJson(item)) batch.notices.push_back(std::move(*notice));
    }
  }
  co_return batch;
}

QCoro::Task<> NotificationsApi::ack(AuthAuthenticated session, std::vector<std::int64_t> ids) {
  if (ids.empty()) co_return;
  // Of 120 ids the first 50 are sent and the other 70 are dropped without an error; a caller with
  // more has to split them itself.
  ids.resize(std::min(ids.size(), kMaxAckIds));
  nlohmann::ordered_json body{{"ids", ids}, {"event", "shown"}};
  ApiRequest request = jsonBody(signedIn(session), body);
  request.method = "POST";
  request.url = QUrl(QString::fromLatin1(endpoints::kNotificationsAck));
  (void)ok(co_await sendNotices(client_, std::move(request)));
}

QCoro::Task<NoticePrefs> NotificationsApi::prefs(AuthAuthenticated session) {
  ApiRequest request = signedIn(session);
  request.method = "GET";
  request.url = QUrl(QString::fromLatin1(endpoints::kNotificationsPrefs));
  const ApiResponse response = ok(co_await sendNotices(client_, std::move(request)));
  // A 2xx answer whose body cannot be read still gives a result: the four switches that are always
  // listed, each on.
  co_return NoticePrefs::fromJson(bodyOf(response));
}

QCoro::Task<NoticePrefs> NotificationsApi::savePrefs(AuthAuthenticated session, std::optional<NoticeSwitches> enabled,
                                                     std::optional<QString> permission) {
  // Made an object explicitly because an empty JSON value would be written as `null`; with neither
  // argument given the body is `{}`.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (enabled) {
    nlohmann::ordered_json switches = nlohmann::ordered_json::object();
    // Assigning by name means that a name listed twice is sent once, with its last value.
    for (const auto& [name, on] : *enabled) switches[name.toStdString()] = on;
    body["prefs"] = std::move(switches);
  }
  // An argument not given leaves its member out of the body altogether, so the permission can be
  // sent without the switches and the switches without the permission.
  if (permission) body["permission"] = permission->toStdString();
  ApiRequest request = jsonBody(signedIn(session), body);
  request.method = "PUT";
  request.url = QUrl(QString::fromLatin1(endpoints::kNotificationsPrefs));
  const ApiResponse response = ok(co_await sendNotices(client_, std::move(request)));
  co_return NoticePrefs::fromJson(bodyOf(response));
}

const Provider<NotificationsApi> notificationsApiProvider{
    [](ProviderContainer& container) {
      // The API object holds the client by reference, so the client read from the container has to
      // outlive it.
      return std::make_unique<NotificationsApi>(container.read(appApiClientProvider));
    },
    "notificationsApiProvider"};

}  // namespace kalo::app
