#pragma once

#include "app/core/async/cancel_token.h"
#include "app/core/provider/provider_container.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kalo::app {

class ApiClient;
class ApiObject;
class AppClock;

// One message of the assistant chat.
struct ChatMessage {
  std::int64_t id = 0;
  QString role;  // "user" for the user's own
  QString content;
  bool hasPhoto = false;

  // `id` an integer, `role` and `content` texts, `created_at` an ISO 8601
  // date-time (not kept), `has_photo` true only as JSON true; fails with
  // ApiBodyError otherwise.
  static ChatMessage fromJson(const ApiObject& object);
  bool isUser() const { return role == QLatin1String("user"); }
  bool operator==(const ChatMessage&) const = default;
};

// A suggested action under an assistant reply.
struct ChatAction {
  QString type;
  QString label;
  QString value;
  // Each member a text; fails with ApiBodyError otherwise.
  static ChatAction fromJson(const ApiObject& object);
  bool operator==(const ChatAction&) const = default;
};

struct SendMessageResult {
  ChatMessage userMessage;
  ChatMessage assistantMessage;
  std::vector<ChatAction> actions;
  bool operator==(const SendMessageResult&) const = default;
};

enum class ChatErrorCode {
  network,
  unauthorized,
  photoTooLarge,
  photosUnavailable,
  rateLimited,
  upstream,
  unconfigured,
  unknown
};
// "ChatErrorCode.<name>".
QString chatErrorCodeName(ChatErrorCode code);

// Every failure the chat client knows, with a short English message.
class ChatApiException : public std::exception {
 public:
  ChatApiException(ChatErrorCode code, QString message, std::optional<std::int64_t> retryAfterSeconds = std::nullopt);
  ChatErrorCode code() const { return code_; }
  const QString& message() const { return message_; }
  const std::optional<std::int64_t>& retryAfterSeconds() const { return retryAfter_; }
  // "ChatApiException(ChatErrorCode.<name>, <message>)".
  QString toString() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  ChatErrorCode code_;
  QString message_;
  std::optional<std::int64_t> retryAfter_;
  std::string what_;
};

// What the chat page tells the assistant about the screen, in its order.
using ChatContext = std::vector<std::pair<QString, QString>>;

// The service's assistant chat: the signed-in conversation, messages with a
// screen context or a photo, guest messages, the photo limit and the reset.
class ChatApi {
 public:
  // The largest photo the client sends at all.
  static constexpr std::int64_t kMaxPhotoBytes = 20'971'520;
  static constexpr std::chrono::seconds kSendTimeout{30};
  static constexpr std::chrono::seconds kReceiveTimeout{90};

  ChatApi(ApiClient& client, AppClock& clock) : client_(client), clock_(clock) {}
  virtual ~ChatApi() = default;
  ChatApi(const ChatApi&) = delete;
  ChatApi& operator=(const ChatApi&) = delete;

  // The last 50 messages, in the answer's order.
  virtual QCoro::Task<std::vector<ChatMessage>> history(QString accessToken, CancelToken cancel);
  // A message, with the screen context and a JPEG photo when given (a photo
  // needs a context); `accountId` travels with the request for the token
  // repair.
  virtual QCoro::Task<SendMessageResult> send(QString accessToken, std::optional<std::int64_t> accountId,
                                              CancelToken cancel, QString text, std::optional<ChatContext> context,
                                              std::optional<QByteArray> photo);
  // A guest's message with the last 6 earlier messages: the reply text.
  virtual QCoro::Task<QString> sendGuest(CancelToken cancel, QString text, ChatContext context,
                                         std::vector<ChatMessage> earlier, std::optional<QByteArray> photo);
  // Ends the conversation; every answer completes it.
  virtual QCoro::Task<> reset(QString accessToken);

 protected:
  // The photo as a message body carries it: standard base64 with padding.
  // Virtual, so that a test double sees when a photo is encoded.
  virtual std::string photoText(const QByteArray& photo) const;

 private:
  QCoro::Task<> checkPhoto(QByteArray photo, CancelToken cancel);

  ApiClient& client_;
  AppClock& clock_;
};

extern const Provider<ChatApi> chatApiProvider;

}  // namespace kalo::app
