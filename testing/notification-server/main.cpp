// standin-notification-server: test equipment that plays the desktop's
// notification server on a private bus.
// Usage: standin-notification-server [BUS-ADDRESS] [--markup]
// It connects to BUS-ADDRESS, else to DBUS_SESSION_BUS_ADDRESS, owns
// org.freedesktop.Notifications at /org/freedesktop/Notifications and
// writes {"ready":true} once it does. GetCapabilities lists "actions" and
// "body", and "body-markup" only with --markup; Notify answers 1, 2, … for
// new notifications and the replaces_id when that is not 0. Then it reads
// one JSON request a line on standard input and writes one JSON answer a
// line, in order:
//   {"do":"calls"}                       -> {"calls":[…]}: every call in order,
//       {"method":"GetCapabilities"} or {"method":"Notify","app_name",
//       "replaces_id","app_icon","summary","body","actions","hints" (values
//       as text),"expire_timeout","id" (what it answered, null for none)}
//   {"do":"calls","method":"Notify"}     -> the same, of that method alone
//   {"do":"answer","method":M,"with":W}  -> {"ok":true}; from now on method M
//       (GetCapabilities or Notify) answers W: "normal", "error" (a D-Bus
//       error), "wrong-type" (a text) or "none" (no answer at all)
//   {"do":"signal","name":N,"args":[…]}  -> {"ok":true} once the signal N of
//       the interface went out with the arguments as D-Bus types: a text as
//       a string, true/false as a boolean, a whole number >= 0 as uint32, a
//       negative one as int32; e.g. "ActionInvoked" with [1,"default"],
//       "NotificationClosed" with [1,2]
// Every failure answers {"error":"…"} and the server goes on. It ends at
// the end of its input, once the requests before it are answered.
#include "testing/json-lines/command_loop.h"
#include "testing/notification-server/notifications_service.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace kalo::notification_server {
namespace {

using testing_support::CommandLoop;
using Json = CommandLoop::Json;

NotificationsService::Answer answerNamed(const std::string& name) {
  if (name == "normal") return NotificationsService::Answer::normal;
  if (name == "error") return NotificationsService::Answer::error;
  if (name == "wrong-type") return NotificationsService::Answer::wrongType;
  if (name == "none") return NotificationsService::Answer::none;
  throw std::runtime_error("\"with\" is one of normal, error, wrong-type, none");
}

QVariant dbusValue(const Json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<uint>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer() && value.get<std::int64_t>() < 0 &&
      value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min()) {
    return static_cast<int>(value.get<std::int64_t>());
  }
  throw std::runtime_error("a signal's argument is a text, a boolean or a 32-bit whole number: " + value.dump());
}

std::string text(const Json& request, const char* name) {
  const auto found = request.find(name);
  if (found == request.end() || !found->is_string()) {
    throw std::runtime_error(std::string("\"") + name + "\" must be a text");
  }
  return found->get<std::string>();
}

Json handle(NotificationsService& service, const std::string& what, const Json& request) {
  if (what == "calls") {
    if (!request.contains("method")) return {{"calls", service.calls()}};
    const std::string method = text(request, "method");
    Json chosen = Json::array();
    for (const Json& call : service.calls()) {
      if (call.at("method") == method) chosen.push_back(call);
    }
    return {{"calls", std::move(chosen)}};
  }
  if (what == "answer") {
    const std::string method = text(request, "method");
    if (!service.setAnswer(QString::fromStdString(method), answerNamed(text(request, "with")))) {
      throw std::runtime_error("no method \"" + method + "\" here");
    }
    return {{"ok", true}};
  }
  if (what == "signal") {
    const auto args = request.find("args");
    if (args == request.end() || !args->is_array()) throw std::runtime_error("\"args\" must be a list");
    QVariantList arguments;
    for (const Json& arg : *args) arguments << dbusValue(arg);
    const std::string name = text(request, "name");
    if (!service.emitSignal(QString::fromStdString(name), arguments)) {
      throw std::runtime_error("cannot send the signal \"" + name + "\"");
    }
    return {{"ok", true}};
  }
  throw std::runtime_error("unknown request \"" + what + "\"");
}

}  // namespace
}  // namespace kalo::notification_server

int main(int argc, char** argv) {
  using kalo::notification_server::NotificationsService;
  using kalo::testing_support::CommandLoop;
  QCoreApplication app(argc, argv);
  QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
  bool markup = false;
  int addresses = 0;
  const QStringList arguments = QCoreApplication::arguments().mid(1);
  for (const QString& argument : arguments) {
    if (argument == QLatin1String("--markup")) {
      markup = true;
    } else if (!argument.startsWith(QLatin1String("--")) && ++addresses == 1) {
      address = argument;
    } else {
      return CommandLoop::fail(QStringLiteral("usage: standin-notification-server [BUS-ADDRESS] [--markup]"));
    }
  }
  if (address.isEmpty()) {
    return CommandLoop::fail(QStringLiteral("no bus: give its address or set DBUS_SESSION_BUS_ADDRESS"));
  }
  const QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("notification-server"));
  if (!bus.isConnected()) {
    return CommandLoop::fail(QStringLiteral("cannot connect to ") + address + ": " + bus.lastError().message());
  }
  NotificationsService service(bus, markup);
  QString error;
  if (!service.publish(error)) return CommandLoop::fail(error);
  CommandLoop requests([&service](const std::string& what, const CommandLoop::Json& request) {
    return kalo::notification_server::handle(service, what, request);
  });
  CommandLoop::writeLine(CommandLoop::Json{{"ready", true}});
  return app.exec();
}
