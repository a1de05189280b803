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
#include "testing/tray-host/item_calls.h"
#include "testing/tray-host/watcher.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSocketNotifier>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>

namespace kalo::tray_host {
namespace {

using Json = nlohmann::ordered_json;

void writeLine(const Json& answer) {
  const std::string line = answer.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class Host : public QObject {
 public:
  explicit Host(const QDBusConnection& bus) : bus_(bus), watcher_(bus) {
    connect(&watcher_, &StatusNotifierWatcher::StatusNotifierItemRegistered, this, [this] {
      if (waiting_) finishWait(Json{{"items", items()}});
    });
    waitLimit_.setSingleShot(true);
    connect(&waitLimit_, &QTimer::timeout, this, [this] { finishWait(Json{{"error", "no item registered in time"}}); });
    connect(&input_, &QSocketNotifier::activated, this, &Host::readInput);
  }

  bool publish(QString& error) { return watcher_.publish(error); }

 private:
  void readInput() {
    char buffer[65536];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
      input_.setEnabled(false);
      ended_ = true;
      if (!pending_.empty()) queue_.push_back(std::move(pending_));  // a last line without its end
      pending_.clear();
    } else {
      pending_.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
        std::string line = pending_.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        queue_.push_back(std::move(line));
      }
    }
    pump();
  }

  // Answers the queued requests in order; a wait holds the ones behind it.
  void pump() {
    while (!waiting_ && !queue_.empty()) {
      const std::string line = std::move(queue_.front());
      queue_.pop_front();
      Json answer;
      try {
        answer = handle(line);
      } catch (const std::exception& e) {
        answer = {{"error", e.what()}};
      }
      if (!answer.is_null()) writeLine(answer);
    }
    if (!waiting_ && queue_.empty() && ended_) QCoreApplication::quit();
  }

  void finishWait(const Json& answer) {
    waiting_ = false;
    waitLimit_.stop();
    writeLine(answer);
    pump();
  }

  // The answer to one request; null while a wait is under way.
  Json handle(const std::string& line) {
    Json request;
    try {
      request = Json::parse(line);
    } catch (const Json::parse_error& e) {
      throw std::runtime_error(std::string("not JSON: ") + e.what());
    }
    if (!request.is_object() || !request.contains("do") || !request["do"].is_string()) {
      throw std::runtime_error("a request is an object with a text \"do\"");
    }
    const std::string what = request["do"];
    if (what == "items") return {{"items", items()}};
    if (what == "wait-item") {
      const qint64 ms = integer(request, "ms", 0, 600'000);
      if (!watcher_.items().empty()) return {{"items", items()}};
      waiting_ = true;
      waitLimit_.start(static_cast<int>(ms));
      return nullptr;
    }
    if (what == "menu") return readMenu(bus_, firstItem());
    if (what == "click") {
      const auto id = integer(request, "id", std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
      clickMenuItem(bus_, firstItem(), static_cast<int>(id));
      return {{"ok", true}};
    }
    if (what == "activate" || what == "context") {
      callItem(bus_, firstItem(), what == "activate" ? QStringLiteral("Activate") : QStringLiteral("ContextMenu"));
      return {{"ok", true}};
    }
    throw std::runtime_error("unknown request \"" + what + "\"");
  }

  static qint64 integer(const Json& request, const char* name, qint64 low, qint64 high) {
    const auto found = request.find(name);
    if (found == request.end() || !found->is_number_integer()) {
      throw std::runtime_error(std::string("\"") + name + "\" must be a whole number");
    }
    // JSON's parser keeps a number above the signed range as unsigned.
    const bool inRange = found->is_number_unsigned() ? found->get<std::uint64_t>() <= static_cast<std::uint64_t>(high)
                                                     : found->get<qint64>() >= low && found->get<qint64>() <= high;
    if (!inRange) {
      throw std::runtime_error(std::string("\"") + name + "\" must lie in " + std::to_string(low) + ".." +
                               std::to_string(high));
    }
    return found->get<qint64>();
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
  QSocketNotifier input_{STDIN_FILENO, QSocketNotifier::Read};
  std::string pending_;
  std::deque<std::string> queue_;
  bool ended_ = false;
  bool waiting_ = false;
  QTimer waitLimit_;
};

int fail(const QString& text) {
  writeLine(Json{{"error", text.toStdString()}});
  return 1;
}

}  // namespace
}  // namespace kalo::tray_host

int main(int argc, char** argv) {
  using namespace kalo::tray_host;
  QCoreApplication app(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() > 2) return fail(QStringLiteral("usage: standin-tray-host [BUS-ADDRESS]"));
  const QString address = arguments.size() == 2 ? arguments[1] : qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
  if (address.isEmpty()) return fail(QStringLiteral("no bus: give its address or set DBUS_SESSION_BUS_ADDRESS"));
  const QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("tray-host"));
  if (!bus.isConnected())
    return fail(QStringLiteral("cannot connect to ") + address + ": " + bus.lastError().message());
  Host host(bus);
  QString error;
  if (!host.publish(error)) return fail(error);
  writeLine(Json{{"ready", true}});
  return app.exec();
}
