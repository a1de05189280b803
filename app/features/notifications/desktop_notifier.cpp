#include "app/features/notifications/desktop_notifier.h"

#include <QCoroDBusPendingCall>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QLoggingCategory>
#include <QObject>
#include <QStringList>
#include <QUuid>
#include <QVariantMap>

#include <map>
#include <stdexcept>
#include <utility>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcDesktopNotifier, "kalo.notifications.desktop")

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr char kAppName[] = "Kalo Brio";
// The action a server reports for a click on the notification itself.
constexpr char kDefaultAction[] = "default";
constexpr char kBodyMarkup[] = "body-markup";

// Our texts are plain. A server that reads markup in bodies would take
// "<b>" for bold and "&" for an entity, so those characters are escaped
// for it; quotes mean nothing outside a tag and stay.
QString escapedForMarkup(const QString& body) {
  QString escaped;
  escaped.reserve(body.size());
  for (const QChar c : body) {
    if (c == u'&') {
      escaped += QLatin1String("&amp;");
    } else if (c == u'<') {
      escaped += QLatin1String("&lt;");
    } else if (c == u'>') {
      escaped += QLatin1String("&gt;");
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string failureOf(const QDBusMessage& reply) {
  return (reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString();
}

QDBusMessage methodCall(const char* method) {
  return QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                        QString::fromLatin1(kInterface), QString::fromLatin1(method));
}

}  // namespace

// What the calls and the service's signals share. It lives apart from the
// notifier, held by every call in flight, so that an answer that comes
// after the notifier went still finds it; the signals come to its slots.
class DesktopNotifierState : public QObject {
  Q_OBJECT

 public:
  // Connects both signals of the service to the slots; false when the bus
  // refuses either (then neither stays connected).
  bool hook() {
    hooked = true;
    if (!connectSignal("ActionInvoked", SLOT(actionInvoked(QDBusMessage))) ||
        !connectSignal("NotificationClosed", SLOT(notificationClosed(QDBusMessage)))) {
      unhook();
      return false;
    }
    return true;
  }
  void unhook() {
    if (!hooked) return;
    hooked = false;
    disconnectSignal("ActionInvoked", SLOT(actionInvoked(QDBusMessage)));
    disconnectSignal("NotificationClosed", SLOT(notificationClosed(QDBusMessage)));
  }

  struct Shown {
    int toastId;
    QString payload;
  };

  QDBusConnection bus{QString()};
  bool hooked = false;
  bool started = false;
  bool markup = false;  // the server reads markup in bodies
  std::function<void(QString)> onClick;
  // Our notifications by the server's id. A server that did not keep the
  // id of a replaced one leaves its entry here until it closes, so that a
  // click on it still brings its own payload.
  std::map<uint, Shown> shown;
  // The server's id last answered for each toast id: what the next toast
  // of that id replaces.
  std::map<int, uint> serverIds;

 public slots:
  // The slots take the whole message and check its arguments: a signal of
  // another form is logged and dropped rather than silently not delivered.
  void actionInvoked(const QDBusMessage& signal) {
    if (signal.signature() != QLatin1String("us")) {
      qCWarning(lcDesktopNotifier).noquote()
          << QStringLiteral("ignored an ActionInvoked signal with the arguments (%1) instead of (us)")
                 .arg(signal.signature());
      return;
    }
    const QList<QVariant> arguments = signal.arguments();
    if (arguments.at(1).toString() != QLatin1String(kDefaultAction)) return;  // no action of ours
    const auto found = shown.find(arguments.at(0).toUInt());
    if (found == shown.end() || !onClick) return;  // not ours, or closed
    // The callback may end the notifier: it gets copies.
    const QString payload = found->second.payload;
    const auto click = onClick;
    click(payload);
  }
  void notificationClosed(const QDBusMessage& signal) {
    if (signal.signature() != QLatin1String("uu")) {
      qCWarning(lcDesktopNotifier).noquote()
          << QStringLiteral("ignored a NotificationClosed signal with the arguments (%1) instead of (uu)")
                 .arg(signal.signature());
      return;
    }
    const uint serverId = signal.arguments().at(0).toUInt();
    const auto found = shown.find(serverId);
    if (found == shown.end()) return;
    const auto latest = serverIds.find(found->second.toastId);
    if (latest != serverIds.end() && latest->second == serverId) serverIds.erase(latest);
    shown.erase(found);
  }

 private:
  bool connectSignal(const char* name, const char* slot) {
    return bus.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                       QString::fromLatin1(name), this, slot);
  }
  void disconnectSignal(const char* name, const char* slot) {
    bus.disconnect(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                   QString::fromLatin1(name), this, slot);
  }
};

namespace {

class DbusNotifier final : public DesktopNotifier {
 public:
  DbusNotifier(QString address, std::chrono::milliseconds callLimit)
      : address_(std::move(address)),
        connectionName_(QStringLiteral("kalo-notifications-") + QUuid::createUuid().toString(QUuid::WithoutBraces)),
        callLimitMs_(static_cast<int>(callLimit.count())),
        // Deleted from the event loop: the last holder may be one of its
        // own slots (a click that ends the notifier).
        state_(new DesktopNotifierState, [](DesktopNotifierState* state) { state->deleteLater(); }) {}

  ~DbusNotifier() override {
    state_->onClick = nullptr;
    state_->started = false;
    state_->unhook();
    QDBusConnection::disconnectFromBus(connectionName_);
  }

  QCoro::Task<> start(std::function<void(QString payload)> onClick) override {
    const std::shared_ptr<DesktopNotifierState> state = state_;
    if (!state->bus.isConnected()) {
      // A failed or lost connection keeps its name: drop it to dial again.
      state->unhook();
      state->bus = QDBusConnection(QString());
      QDBusConnection::disconnectFromBus(connectionName_);
      if (address_.isEmpty()) throw std::runtime_error("no session bus: its address is empty");
      state->bus = QDBusConnection::connectToBus(address_, connectionName_);
      if (!state->bus.isConnected()) {
        throw std::runtime_error("cannot reach the session bus at " + address_.toStdString() + ": " +
                                 state->bus.lastError().message().toStdString());
      }
    }
    // Before the first call: once it is answered, the bus routes the
    // service's signals to us.
    if (!state->hooked && !state->hook()) {
      throw std::runtime_error("cannot follow the notification service's signals: " +
                               state->bus.lastError().message().toStdString());
    }
    const QDBusPendingCall pending = state->bus.asyncCall(methodCall("GetCapabilities"), callLimitMs_);
    const QDBusMessage reply = co_await pending;
    // `this` may be gone from here on: only `state` is used.
    if (reply.type() != QDBusMessage::ReplyMessage) {
      throw std::runtime_error("no notification service answered GetCapabilities: " + failureOf(reply));
    }
    if (reply.signature() != QLatin1String("as")) {
      throw std::runtime_error("the notification service answered GetCapabilities with (" +
                               reply.signature().toStdString() + ") instead of a list of texts");
    }
    state->markup = reply.arguments().at(0).toStringList().contains(QLatin1String(kBodyMarkup));
    state->onClick = std::move(onClick);
    state->started = true;
  }

  QCoro::Task<> show(int id, QString title, QString body, QString payload) override {
    const std::shared_ptr<DesktopNotifierState> state = state_;
    if (!state->started) throw std::runtime_error("the notification service is not started");
    const auto previous = state->serverIds.find(id);
    const uint replaces = previous == state->serverIds.end() ? 0u : previous->second;
    QDBusMessage notify = methodCall("Notify");
    // The summary is never markup; the payload stays here.
    notify << QString::fromLatin1(kAppName) << replaces << QString() << title
           << (state->markup ? escapedForMarkup(body) : body) << QStringList{QString::fromLatin1(kDefaultAction), title}
           << QVariantMap() << -1;
    const QDBusPendingCall pending = state->bus.asyncCall(notify, callLimitMs_);
    const QDBusMessage reply = co_await pending;
    // `this` may be gone from here on: only `state` is used.
    if (reply.type() != QDBusMessage::ReplyMessage) {
      throw std::runtime_error("the notification service did not answer Notify for toast " + std::to_string(id) + ": " +
                               failureOf(reply));
    }
    if (reply.signature() != QLatin1String("u")) {
      throw std::runtime_error("the notification service answered Notify with (" + reply.signature().toStdString() +
                               ") instead of a notification id");
    }
    const uint serverId = reply.arguments().at(0).toUInt();
    // 0 names no notification: a toast under it could be neither replaced
    // nor clicked.
    if (serverId == 0) throw std::runtime_error("the notification service answered Notify with the id 0");
    state->shown[serverId] = DesktopNotifierState::Shown{id, std::move(payload)};
    state->serverIds[id] = serverId;
  }

  // Freedesktop servers do not start programs for a click.
  QCoro::Task<std::optional<QString>> launchPayload() override { co_return std::nullopt; }

 private:
  const QString address_;
  const QString connectionName_;
  const int callLimitMs_;
  std::shared_ptr<DesktopNotifierState> state_;
};

}  // namespace

std::unique_ptr<DesktopNotifier> makeDbusNotifier(QString address, std::chrono::milliseconds callLimit) {
  return std::make_unique<DbusNotifier>(std::move(address), callLimit);
}

const Provider<DesktopNotifier> desktopNotifierProvider{
    [](ProviderContainer&) { return makeDbusNotifier(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS")); },
    "desktopNotifierProvider"};

}  // namespace kalo::app

#include "desktop_notifier.moc"
