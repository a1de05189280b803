/*
 * Keeps the list of tray items registered on a bus and signals when they come and go. After
 * publish() has put the object on the bus, RegisterStatusNotifierItem() turns a caller's text into
 * a service and a path and adds the pair to items_ unless it is already there. The service of a
 * listed item is watched, and when it leaves the bus ownerLeft() removes its items together.
 */
#include "testing/tray-host/watcher.h"

#include <QDBusConnectionInterface>
#include <QDBusError>

#include <algorithm>

namespace kalo::tray_host {
namespace {

// A D-Bus object path: "/" or "/"-separated elements of [A-Za-z0-9_].
bool validPath(const QString& path) {
  if (path == QLatin1String("/")) return true;
  if (!path.startsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('/'))) return false;
  // mid(1) drops the leading slash: "/a/b" gives "a" and "b", while "/a//b" gives an empty element
  // and is refused.
  for (const QStringView element : QStringView(path).mid(1).split(QLatin1Char('/'))) {
    if (element.isEmpty()) return false;
    for (const QChar c : element) {
      // Spelled out as ASCII ranges, since QChar's own letter tests also accept letters of other
      // scripts.
      if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
            (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || c == QLatin1Char('_'))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

StatusNotifierWatcher::StatusNotifierWatcher(const QDBusConnection& bus)
    : bus_(bus), owners_(QString(), bus, QDBusServiceWatcher::WatchForUnregistration) {
  connect(&owners_, &QDBusServiceWatcher::serviceUnregistered, this, &StatusNotifierWatcher::ownerLeft);
}

bool StatusNotifierWatcher::publish(QString& error) {
  if (!bus_.registerObject(
          QString::fromLatin1(kPath), this,
          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals | QDBusConnection::ExportAllProperties)) {
    error = QStringLiteral("cannot export %1").arg(QLatin1String(kPath));
    return false;
  }
  // The name comes last: whoever sees it appear finds the object in place.
  if (!bus_.registerService(QString::fromLatin1(kService))) {
    error = QStringLiteral("cannot own %1: %2").arg(QLatin1String(kService), bus_.lastError().message());
    return false;
  }
  return true;
}

QStringList StatusNotifierWatcher::registeredItems() const {
  QStringList keys;
  for (const Item& item : items_) keys << item.key();
  return keys;
}

void StatusNotifierWatcher::RegisterStatusNotifierItem(const QString& serviceOrPath) {
  Item item;
  // Three forms are taken: "/Item" is a path on the caller's own connection, ":1.5/Item" splits
  // into ":1.5" and "/Item", and a bare service name gets the default path. message() is only
  // meaningful while a D-Bus call is being handled.
  if (serviceOrPath.startsWith(QLatin1Char('/'))) {
    item = {message().service(), serviceOrPath};
  } else if (const qsizetype slash = serviceOrPath.indexOf(QLatin1Char('/')); slash > 0) {
    item = {serviceOrPath.left(slash), serviceOrPath.mid(slash)};
  } else {
    item = {serviceOrPath, QStringLiteral("/StatusNotifierItem")};
  }
  if (item.service.isEmpty() || !validPath(item.path)) {
    sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("not an item: \"%1\"").arg(serviceOrPath));
    return;
  }
  const bool known = std::any_of(items_.begin(), items_.end(), [&](const Item& i) { return i.key() == item.key(); });
  // Registering again succeeds without a second entry or signal.
  if (known) return;
  // Watched before the check, so an owner that leaves in between is seen.
  owners_.addWatchedService(item.service);
  if (!bus_.interface()->isServiceRegistered(item.service).value()) {
    // Another listed item may share this service, and its watch must then stay, or its owner's
    // leaving would go unnoticed.
    if (std::none_of(items_.begin(), items_.end(), [&](const Item& i) { return i.service == item.service; })) {
      owners_.removeWatchedService(item.service);
    }
    sendErrorReply(QDBusError::ServiceUnknown, QStringLiteral("nobody owns %1").arg(item.service));
    return;
  }
  // Added before the signal, so a listener that reads the list at once finds the new item.
  items_.push_back(item);
  emit StatusNotifierItemRegistered(item.key());
}

// The host's name is ignored; the call only announces that there is one.
void StatusNotifierWatcher::RegisterStatusNotifierHost(const QString&) { emit StatusNotifierHostRegistered(); }

void StatusNotifierWatcher::ownerLeft(const QString& service) {
  owners_.removeWatchedService(service);
  std::vector<Item> gone;
  std::erase_if(items_, [&](const Item& item) {
    if (item.service != service) return false;
    gone.push_back(item);
    return true;
  });
  // Signals go out after the removal is complete, so listeners see a list without the departed
  // items.
  for (const Item& item : gone) emit StatusNotifierItemUnregistered(item.key());
}

}  // namespace kalo::tray_host
