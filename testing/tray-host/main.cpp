// standin-tray-host: test equipment that plays the desktop's tray host on
// a private bus. Usage: standin-tray-host [BUS-ADDRESS]
// It connects to BUS-ADDRESS, else to DBUS_SESSION_BUS_ADDRESS, owns
// org.kde.StatusNotifierWatcher at /StatusNotifierWatcher and writes
// {"ready":true} once it does. Then it reads one JSON request a line on
// standard input and writes one JSON answer a line, in order:
//   {"do":"items"}             -> {"items":[{"service","path","pid"}…]} in
//                                 the order they registered
//   {"do":"wait-item","ms":N}  -> the same once an item is registered, or an
//                                 error after N ms
//   {"do":"menu"}              -> the first item's {"title","status","tooltip",
//                                 "revision","items":[{"id","label","enabled",
//                                 "visible","type","toggle-type","toggle-state"}…]}
//                                 (labels as the menu protocol carries them:
//                                 Qt writes a mnemonic "&" as "_")
//   {"do":"click","id":N}      -> {"ok":true} once menu item N got "clicked"
//   {"do":"activate"}          -> {"ok":true} once the item's Activate returned
//   {"do":"context"}           -> {"ok":true} once its ContextMenu returned
// Every failure answers {"error":"…"} and the host goes on. It ends at the
// end of its input, once the requests before it are answered.
#include "testing/json-lines/command_loop.h"
#include "testing/tray-host/item_calls.h"
#include "testing/tray-host/watcher.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>
#include <string>

namespace kalo::tray_host {
namespace {

using testing_support::CommandLoop;
using Json = CommandLoop::Json;

class Host : public QObject {
 public:
  explicit Host(const QDBusConnection& bus) : bus_(bus), watcher_(bus) {
    connect(&watcher_, &StatusNotifierWatcher::StatusNotifierItemRegistered, this, [this] {
      if (waiting_) finishWait(Json{{"items", items()}});
    });
    waitLimit_.setSingleShot(true);
    connect(&waitLimit_, &QTimer::timeout, this, [this] { finishWait(Json{{"error", "no item registered in time"}}); });
  }

  bool publish(QString& error) { return watcher_.publish(error); }

 private:
  void finishWait(const Json& answer) {
    waiting_ = false;
    waitLimit_.stop();
    requests_.finish(answer);
  }

  // The answer to one request; null while a wait is under way.
  Json handle(const std::string& what, const Json& request) {
    if (what == "items") return {{"items", items()}};
    if (what == "wait-item") {
      const qint64 ms = CommandLoop::integer(request, "ms", 0, 600'000);
      if (!watcher_.items().empty()) return {{"items", items()}};
      waiting_ = true;
      waitLimit_.start(static_cast<int>(ms));
      return nullptr;
    }
    if (what == "menu") return readMenu(bus_, firstItem());
    if (what == "click") {
      const auto id =
          CommandLoop::integer(request, "id", std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
      clickMenuItem(bus_, firstItem(), static_cast<int>(id));
      return {{"ok", true}};
    }
    if (what == "activate" || what == "context") {
      callItem(bus_, firstItem(), what == "activate" ? QStringLiteral("Activate") : QStringLiteral("ContextMenu"));
      return {{"ok", true}};
    }
    throw std::runtime_error("unknown request \"" + what + "\"");
  }

  const Item& firstItem() const {
    if (watcher_.items().empty()) throw std::runtime_error("no item is registered");
    return watcher_.items().front();
  }

  Json items() const {
    Json list = Json::array();
    for (const Item& item : watcher_.items()) {
      Json entry = {{"service", item.service.toStdString()}, {"path", item.path.toStdString()}};
      const auto pid = bus_.interface()->servicePid(item.service);
      entry["pid"] = pid.isValid() ? Json(pid.value()) : Json(nullptr);
      list.push_back(std::move(entry));
    }
    return list;
  }

  QDBusConnection bus_;
  StatusNotifierWatcher watcher_;
  bool waiting_ = false;
  QTimer waitLimit_;
  CommandLoop requests_{[this](const std::string& what, const Json& request) { return handle(what, request); }};
};

}  // namespace
}  // namespace kalo::tray_host

int main(int argc, char** argv) {
  using kalo::testing_support::CommandLoop;
  using kalo::tray_host::Host;
  QCoreApplication app(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() > 2) return CommandLoop::fail(QStringLiteral("usage: standin-tray-host [BUS-ADDRESS]"));
  const QString address = arguments.size() == 2 ? arguments[1] : qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
  if (address.isEmpty())
    return CommandLoop::fail(QStringLiteral("no bus: give its address or set DBUS_SESSION_BUS_ADDRESS"));
  const QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("tray-host"));
  if (!bus.isConnected())
    return CommandLoop::fail(QStringLiteral("cannot connect to ") + address + ": " + bus.lastError().message());
  Host host(bus);
  QString error;
  if (!host.publish(error)) return CommandLoop::fail(error);
  CommandLoop::writeLine(CommandLoop::Json{{"ready", true}});
  return app.exec();
}
