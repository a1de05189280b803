/*
 * Plays the notification service on the bus that the constructor is given. publish() makes the
 * slots reachable, after which Qt calls them for incoming messages. Each slot records its call in
 * calls_ and asks answersNormally() whether its own return value should go out. setAnswer()
 * changes that choice for later calls through answers_.
 */
#include "testing/notification-server/notifications_service.h"

#include <QDBusMessage>

namespace kalo::notification_server {

using Json = nlohmann::ordered_json;

NotificationsService::NotificationsService(const QDBusConnection& bus, bool markup) : bus_(bus), markup_(markup) {}

bool NotificationsService::publish(QString& error) {
  // Exported before the name is owned, so a client that sees the name appear finds the object
  // already there.
  if (!bus_.registerObject(QString::fromLatin1(kPath), this, QDBusConnection::ExportAllSlots)) {
    error = QStringLiteral("cannot export ") + QString::fromLatin1(kPath) + ": " + bus_.lastError().message();
    return false;
  }
  if (!bus_.registerService(QString::fromLatin1(kService))) {
    error = QStringLiteral("cannot own ") + QString::fromLatin1(kService) + ": " + bus_.lastError().message();
    return false;
  }
  return true;
}

bool NotificationsService::setAnswer(const QString& method, Answer answer) {
  const auto found = answers_.find(method);
  // Only methods already in the map can be set, which keeps the at() lookup in answersNormally()
  // valid.
  if (found == answers_.end()) return false;
  found->second = answer;
  return true;
}

bool NotificationsService::emitSignal(const QString& name, const QVariantList& arguments) {
  QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kPath), QString::fromLatin1(kInterface), name);
  signal.setArguments(arguments);
  // True means the message was queued for sending, not that anyone received it.
  return bus_.send(signal);
}

bool NotificationsService::answersNormally(const QString& method) {
  switch (answers_.at(method)) {
    case Answer::normal: return true;
    // Once an error reply is sent, Qt ignores the value the slot returns.
    case Answer::error: sendErrorReply(QDBusError::Failed, QStringLiteral("told to fail ") + method); return false;
    case Answer::wrongType:
      // Marking the reply as delayed stops Qt from sending the slot's return value as a second
      // answer.
      setDelayedReply(true);
      bus_.send(message().createReply(QStringLiteral("not what %1 answers").arg(method)));
      return false;
    case Answer::none: setDelayedReply(true); return false;  // the caller's limit ends its wait
  }
  return false;
}

QStringList NotificationsService::GetCapabilities() {
  // Recorded before the answer is chosen, so calls told to fail are listed too.
  calls_.push_back(Json{{"method", "GetCapabilities"}});
  if (!answersNormally(QStringLiteral("GetCapabilities"))) return {};
  QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};
  if (markup_) capabilities << QStringLiteral("body-markup");
  return capabilities;
}

uint NotificationsService::Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                                  const QString& summary, const QString& body, const QStringList& actions,
                                  const QVariantMap& hints, int expire_timeout) {
  Json hintTexts = Json::object();
  for (auto hint = hints.begin(); hint != hints.end(); ++hint) {
    // A hint that QVariant cannot turn into text is recorded as an empty text.
    hintTexts[hint.key().toStdString()] = hint.value().toString().toStdString();
  }
  Json actionTexts = Json::array();
  for (const QString& action : actions) actionTexts.push_back(action.toStdString());
  Json call = {{"method", "Notify"},
               {"app_name", app_name.toStdString()},
               {"replaces_id", replaces_id},
               {"app_icon", app_icon.toStdString()},
               {"summary", summary.toStdString()},
               {"body", body.toStdString()},
               {"actions", std::move(actionTexts)},
               {"hints", std::move(hintTexts)},
               {"expire_timeout", expire_timeout},
               {"id", nullptr}};
  // The call is kept with a null "id", and the 0 returned here never reaches the caller.
  if (!answersNormally(QStringLiteral("Notify"))) {
    calls_.push_back(std::move(call));
    return 0;
  }
  // As real servers do: a replaced notification keeps its id.
  const uint id = replaces_id != 0 ? replaces_id : ++lastId_;
  // Calls with replaces_id 0, 1 and 0 answer 1, 1 and 2: a replacement leaves lastId_ as it is,
  // even when its id was never given out.
  call["id"] = id;
  calls_.push_back(std::move(call));
  return id;
}

}  // namespace kalo::notification_server
