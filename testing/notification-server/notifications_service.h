#pragma once

// The desktop's notification server (org.freedesktop.Notifications) as
// tests need it: it records every call, numbers its notifications, and
// answers each method as the test told it to.

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <nlohmann/json.hpp>

#include <map>

namespace kalo::notification_server {

class NotificationsService : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  static constexpr char kService[] = "org.freedesktop.Notifications";
  static constexpr char kPath[] = "/org/freedesktop/Notifications";
  static constexpr char kInterface[] = "org.freedesktop.Notifications";

  // How a method's next calls are answered: as a server does, with an
  // error, with a value of the wrong type, or not at all.
  enum class Answer { normal, error, wrongType, none };

  // `markup`: GetCapabilities lists "body-markup".
  NotificationsService(const QDBusConnection& bus, bool markup);

  // Exports the object and then owns the service's name; false with
  // `error` set when either is taken.
  bool publish(QString& error);

  // Every call so far, in order: {"method", its arguments by name, and for
  // Notify the "id" it answered (null when it answered none)}.
  const nlohmann::ordered_json& calls() const { return calls_; }
  // False for a method this server does not have.
  bool setAnswer(const QString& method, Answer answer);
  // Sends the interface's signal `name` with `arguments`.
  bool emitSignal(const QString& name, const QVariantList& arguments);

 public slots:
  QStringList GetCapabilities();
  uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int expire_timeout);

 private:
  // Answers the current call as `method` is told to; true when the normal
  // answer is to go out.
  bool answersNormally(const QString& method);

  QDBusConnection bus_;
  bool markup_;
  std::map<QString, Answer> answers_{{QStringLiteral("GetCapabilities"), Answer::normal},
                                     {QStringLiteral("Notify"), Answer::normal}};
  uint lastId_ = 0;
  nlohmann::ordered_json calls_ = nlohmann::ordered_json::array();
};

}  // namespace kalo::notification_server
