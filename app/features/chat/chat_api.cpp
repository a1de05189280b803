/*
 * Turns chat operations into HTTP requests and their answers into messages, replies and actions. A
 * request is built by requestFor(), given a token for a signed-in user and a JSON body for a
 * message, and sent through exchange(), which hands refused statuses back as ordinary answers.
 * Transport failures and unaccepted statuses then become a ChatApiException whose code tells the
 * caller what happened. A photo has to pass checkPhoto() before it is encoded into a body.
 */
#include "app/features/chat/chat_api.h"

#include "app/core/api/api_body.h"
#include "app/core/api/api_client.h"
#include "app/core/api/app_api_client.h"
#include "app/core/api/endpoints.h"
#include "app/core/time/app_clock.h"
#include "app/core/time/iso_date_time.h"

#include <QUrl>

#include <nlohmann/json.hpp>

#include <array>

namespace kalo::app {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// How many earlier messages a guest's request carries along.
constexpr std::size_t kGuestHistory = 6;
constexpr auto kProbeRepeatWait = 2s;

ChatApiException networkError(const HttpClientError& error) {
  return ChatApiException(ChatErrorCode::network, error.message().empty() ? QStringLiteral("Network error")
                                                                          : QString::fromStdString(error.message()));
}

// The exception for a status the operation does not accept.
ChatApiException statusError(const ApiResponse& response) {
  // 503 stands apart from its neighbours: 502 and 504 are reported as a passing failure, 503 as a
  // chat that isn't set up.
  switch (response.status) {
    case 401: return ChatApiException(ChatErrorCode::unauthorized, QStringLiteral("Access token rejected"));
    case 413: return ChatApiException(ChatErrorCode::photoTooLarge, QStringLiteral("Photo exceeds the upload limit"));
    case 429:
      // The one case that hands on the server's waiting time, as the exception's retry-after
      // seconds.
      return ChatApiException(ChatErrorCode::rateLimited, QStringLiteral("Too many messages"),
                              headerInteger(response.header("retry-after")));
    case 502:
    case 504: return ChatApiException(ChatErrorCode::upstream, QStringLiteral("AI is temporarily unavailable"));
    case 503: return ChatApiException(ChatErrorCode::unconfigured, QStringLiteral("AI chat is not configured"));
    default:
      // Also reached by a success other than 200 where the caller demands exactly 200: 204 gives
      // "HTTP 204".
      return ChatApiException(ChatErrorCode::unknown, QStringLiteral("HTTP ") + QString::number(response.status));
  }
}

// Same code and text as for status 413, so a caller handles a local refusal and the server's
// alike.
ChatApiException photoTooLarge() {
  return ChatApiException(ChatErrorCode::photoTooLarge, QStringLiteral("Photo exceeds the upload limit"));
}

// Sends the request: the answer (also one the client's status check
// refused), or HttpClientError when none came.
QCoro::Task<ApiResponse> exchange(ApiClient& client, ApiRequest request) {
  try {
    co_return co_await client.send(std::move(request));
  } catch (const HttpClientError& error) {
    // Without a response there is no status to judge, so the error goes on to the caller, which
    // turns it into a network failure.
    if (!error.response()) throw;
    co_return *error.response();
  }
}

ApiRequest requestFor(const char* method, const char* path, CancelToken cancel) {
  ApiRequest request;
  request.method = method;
  request.url = QUrl(QString::fromLatin1(path));
  request.cancelToken = std::move(cancel);
  return request;
}

void authorize(ApiRequest& request, const QString& accessToken) {
  request.setHeader("Authorization", "Bearer " + accessToken.toStdString());
}

// A message's body with the long time-outs of the chat.
void withMessageBody(ApiRequest& request, const Json& body) {
  request.setHeader("Content-Type", "application/json");
  // dump() demands valid UTF-8, which toStdString() supplies for the texts put into the body.
  request.body = QByteArray::fromStdString(body.dump());
  // Set for messages alone; the photo probe, the history and the reset don't pass through here and
  // set no time-outs of their own.
  request.sendTimeout = ChatApi::kSendTimeout;
  request.receiveTimeout = ChatApi::kReceiveTimeout;
}

Json contextJson(const ChatContext& context) {
  Json out = Json::object();
  // The ordered JSON type sends the keys in the context's own order.
  for (const auto& [key, value] : context) out[key.toStdString()] = value.toStdString();
  return out;
}

}  // namespace

ChatMessage ChatMessage::fromJson(const ApiObject& object) {
  ChatMessage message;
  message.id = object.integer("id");
  message.role = object.string("role");
  message.content = object.string("content");
  const nlohmann::json* photo = nullptr;
  if (auto found = object.json().find("has_photo"); found != object.json().end()) photo = &*found;
  // The type is checked before get<bool>(), which throws on another type. A missing, null or
  // non-boolean has_photo thus means no photo and doesn't fail the message.
  message.hasPhoto = photo != nullptr && photo->is_boolean() && photo->get<bool>();
  // The date is only validated, not kept: a message without a readable one is rejected as a
  // malformed body.
  if (!parseIsoDateTime(object.string("created_at"))) {
    throw ApiBodyError(object.path() + ".created_at: expected an ISO 8601 date-time, found another text");
  }
  return message;
}

ChatAction ChatAction::fromJson(const ApiObject& object) {
  return ChatAction{object.string("type"), object.string("label"), object.string("value")};
}

QString chatErrorCodeName(ChatErrorCode code) {
  // Indexed by the enum's numeric value, so the names must stay in the enum's order, and a new
  // code needs its name at the matching place and a larger array.
  static constexpr std::array<const char*, 8> kNames{"network",           "unauthorized", "photoTooLarge",
                                                     "photosUnavailable", "rateLimited",  "upstream",
                                                     "unconfigured",      "unknown"};
  return QStringLiteral("ChatErrorCode.") + QString::fromLatin1(kNames[static_cast<std::size_t>(code)]);
}

// what_ is built from toString(), which reads code_ and message_, so those two must be declared
// before it in the class.
ChatApiException::ChatApiException(ChatErrorCode code, QString message, std::optional<std::int64_t> retryAfterSeconds)
    : code_(code), message_(std::move(message)), retryAfter_(retryAfterSeconds), what_(toString().toStdString()) {}

QString ChatApiException::toString() const {
  // Reads, for instance, "ChatApiException(ChatErrorCode.network, Network error)"; the retry time
  // is left out.
  return QStringLiteral("ChatApiException(") + chatErrorCodeName(code_) + QStringLiteral(", ") + message_ +
         QLatin1Char(')');
}

QCoro::Task<std::vector<ChatMessage>> ChatApi::history(QString accessToken, CancelToken cancel) {
  ApiRequest request = requestFor("GET", endpoints::kChatHistory, std::move(cancel));
  request.url.setQuery(QStringLiteral("limit=50"));
  authorize(request, accessToken);
  ApiResponse response;
  try {
    response = co_await exchange(client_, std::move(request));
  } catch (const HttpClientError& error) {
    throw networkError(error);
  }
  if (response.status != 200) throw statusError(response);

  std::vector<ChatMessage> messages;
  // One malformed message fails the whole call; no partial list is returned.
  for (const ApiValue& item : readApiObject(response.body).array("messages")) {
    messages.push_back(ChatMessage::fromJson(item.object()));
  }
  co_return messages;
}

QCoro::Task<SendMessageResult> ChatApi::send(QString accessToken, std::optional<std::int64_t> accountId,
                                             CancelToken cancel, QString text, std::optional<ChatContext> context,
                                             std::optional<QByteArray> photo) {
  // Refused before anything is sent, since the photo request always carries a context.
  if (photo && !context) {
    throw ChatApiException(ChatErrorCode::photosUnavailable, QStringLiteral("Photo context missing"));
  }
  ApiResponse response;
  // The probe lies inside the try as well, so its transport failures are reported like those of
  // the message itself. The refusals checkPhoto() throws as ChatApiException pass through
  // unchanged.
  try {
    // The photo goes into a body only once the probe has passed it.
    if (photo) co_await checkPhoto(*photo, cancel);
    // The photo decides first: with photo and context it is the photo path, with context alone the
    // auto message, with neither the plain message.
    const char* path = photo     ? endpoints::kChatAutoPhoto
                       : context ? endpoints::kChatAutoMessage
                                 : endpoints::kChatMessage;
    ApiRequest request = requestFor("POST", path, cancel);
    authorize(request, accessToken);
    // The account travels beside the request for the client and is not part of the JSON body.
    request.extras.accountId = accountId;
    Json body = Json::object();
    body["content"] = text.toStdString();
    if (context) body["context"] = contextJson(*context);
    if (photo) body["image_jpeg"] = photoText(*photo);
    withMessageBody(request, body);
    response = co_await exchange(client_, std::move(request));
  } catch (const HttpClientError& error) {
    throw networkError(error);
  }
  if (response.status != 200) throw statusError(response);

  // A 200 whose body can't be read as an object counts as a failure of the service, not of the
  // network.
  std::optional<ApiObject> reply = tryReadApiObject(response.body);
  if (!reply) throw ChatApiException(ChatErrorCode::upstream, QStringLiteral("Invalid reply"));
  (void)reply->integer("session_id");
  SendMessageResult result{ChatMessage::fromJson(reply->object("user_message")),
                           ChatMessage::fromJson(reply->object("assistant_message")),
                           {}};
  // Actions are optional: without them the result keeps its empty list.
  if (std::optional<ApiArray> actions = reply->optionalArray("actions")) {
    for (const ApiValue& action : *actions) result.actions.push_back(ChatAction::fromJson(action.object()));
  }
  co_return result;
}

// Sends no token or account id, so the conversation so far goes along in the body. Returns the
// reply as plain text instead of stored messages.
QCoro::Task<QString> ChatApi::sendGuest(CancelToken cancel, QString text, ChatContext context,
                                        std::vector<ChatMessage> earlier, std::optional<QByteArray> photo) {
  ApiResponse response;
  try {
    // The photo goes into a body only once the probe has passed it.
    if (photo) co_await checkPhoto(*photo, cancel);
    Json history = Json::array();
    // Keeps the newest messages in their order: of 9 earlier ones, first is 3 and indices 3 to 8
    // are sent; of 4, all are. The comparison also keeps the unsigned subtraction from wrapping.
    const std::size_t first = earlier.size() > kGuestHistory ? earlier.size() - kGuestHistory : 0;
    for (std::size_t i = first; i < earlier.size(); ++i) {
      const ChatMessage& message = earlier[i];
      // A message that was only a photo would go out empty, so a placeholder marks it; the earlier
      // photo itself isn't sent again.
      const QString content =
          message.content.isEmpty() && message.hasPhoto ? QStringLiteral("[Screenshot attached]") : message.content;
      history.push_back(Json{{"role", message.role.toStdString()}, {"content", content.toStdString()}});
    }
    Json body = Json::object();
    body["content"] = text.toStdString();
    body["context"] = contextJson(context);
    if (photo) body["image_jpeg"] = photoText(*photo);
    body["history"] = std::move(history);
    ApiRequest request = requestFor("POST", photo ? endpoints::kChatAutoGuestPhoto : endpoints::kChatAutoGuest, cancel);
    withMessageBody(request, body);
    response = co_await exchange(client_, std::move(request));
  } catch (const HttpClientError&) {
    // Guests get this fixed text, whereas the signed-in calls pass on the client's own message.
    throw ChatApiException(ChatErrorCode::network, QStringLiteral("Network error"));
  }
  if (response.status != 200) throw statusError(response);

  if (std::optional<ApiObject> reply = tryReadApiObject(response.body)) {
    auto found = reply->json().find("reply");
    if (found != reply->json().end() && found->is_string()) {
      const QString replyText = QString::fromStdString(found->get<std::string>());
      // Trimming serves only the test: a blank reply counts as none, but a real one is returned
      // with its spacing intact.
      if (!replyText.trimmed().isEmpty()) co_return replyText;
    }
  }
  // Reached by an unreadable body, a missing or non-text reply, and a blank one.
  throw ChatApiException(ChatErrorCode::upstream, QStringLiteral("Empty reply"));
}

// JSON can't carry raw bytes. Base64 makes 4 characters of every 3 bytes, so a photo of 3,000,000
// bytes adds 4,000,000 characters to the body.
std::string ChatApi::photoText(const QByteArray& photo) const { return photo.toBase64().toStdString(); }

// Returns normally only when the photo may be sent and throws otherwise. The probe is a GET
// without a token on the photo path, and guests use the same one although their photo is posted
// elsewhere.
QCoro::Task<> ChatApi::checkPhoto(QByteArray photo, CancelToken cancel) {
  // The local limit comes first and spares the request. An empty photo is refused with the same
  // error as one that is too large.
  if (photo.isEmpty() || photo.size() > kMaxPhotoBytes) throw photoTooLarge();
  ApiResponse response = co_await exchange(client_, requestFor("GET", endpoints::kChatAutoPhoto, cancel));
  // A gateway failure may pass, so the probe is repeated once after the wait. The second answer is
  // final: another 503 falls through to statusError() and ends as unconfigured.
  if (response.status >= 502 && response.status <= 504) {
    // A false result means the wait was cancelled. It is raised as the client's own cancellation
    // error, so send() and sendGuest() treat it like a request cancelled in flight.
    if (!co_await clock_.sleep(kProbeRepeatWait, cancel)) {
      throw HttpClientError::cancelledRequest(requestFor("GET", endpoints::kChatAutoPhoto, cancel), true);
    }
    response = co_await exchange(client_, requestFor("GET", endpoints::kChatAutoPhoto, cancel));
  }
  if (response.status == 200) {
    std::optional<ApiObject> capability = tryReadApiObject(response.body);
    std::optional<std::int64_t> maxBytes;
    // An integer within the 64-bit range; a larger number is no valid limit.
    if (std::optional<ApiValue> value = capability ? capability->optionalValue("max_bytes") : std::nullopt;
        value && value->isInteger()) {
      maxBytes = value->integer();
    }
    // Without a usable limit the photo isn't sent: a missing, non-integer, zero or negative
    // max_bytes is an invalid answer, not permission for any size.
    if (!maxBytes || *maxBytes <= 0) {
      throw ChatApiException(ChatErrorCode::upstream, QStringLiteral("Invalid photo capability"));
    }
    // The server may set a tighter limit than the local one. A photo of exactly max_bytes passes;
    // one byte more is refused.
    if (photo.size() > *maxBytes) throw photoTooLarge();
    co_return;
  }
  // Has to come before statusError(), which would report these two as unknown instead of as photos
  // not being offered.
  if (response.status == 404 || response.status == 405) {
    throw ChatApiException(ChatErrorCode::photosUnavailable, QStringLiteral("Photo messages are not available"));
  }
  throw statusError(response);
}

QCoro::Task<> ChatApi::reset(QString accessToken) {
  ApiRequest request = requestFor("POST", endpoints::kChatReset, {});
  authorize(request, accessToken);
  // Only a request that got no answer fails here. exchange() returns refused statuses too, and the
  // answer is dropped, so a 401 or 500 also ends the call normally.
  try {
    (void)co_await exchange(client_, std::move(request));
  } catch (const HttpClientError& error) {
    throw networkError(error);
  }
}

// Built on the container's shared API client; the clock serves the wait between two photo probes.
const Provider<ChatApi> chatApiProvider{[](ProviderContainer& container) {
                                          return std::make_unique<ChatApi>(container.read(appApiClientProvider),
                                                                           AppClock::instance());
                                        },
                                        "chatApiProvider"};

}  // namespace kalo::app
