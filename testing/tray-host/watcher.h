#pragma once

// The tray host's org.kde.StatusNotifierWatcher: keeps the registered
// items in the order they came, drops an item when its owner leaves the
// bus, and always says that a host is registered (this process is one).

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>
#include <QStringList>

#include <vector>

namespace kalo::tray_host {

struct Item {
  QString service;  // bus name that owns the item
  QString path;     // its object path
  // The form the watcher's property and signals use.
  QString key() const { return service + path; }
};

class StatusNotifierWatcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)

 public:
  static constexpr char kService[] = "org.kde.StatusNotifierWatcher";
  static constexpr char kPath[] = "/StatusNotifierWatcher";

  explicit StatusNotifierWatcher(const QDBusConnection& bus);

  // Exports the watcher and then owns its name; false with `error` set when
  // the object or the name is taken.
  bool publish(QString& error);

  const std::vector<Item>& items() const { return items_; }
  QStringList registeredItems() const;
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }

 public slots:
  // A bus name (the item at /StatusNotifierItem), a name followed by the
  // item's path, or a path alone (the item belongs to the caller).
  void RegisterStatusNotifierItem(const QString& serviceOrPath);
  void RegisterStatusNotifierHost(const QString& service);

 signals:
  void StatusNotifierItemRegistered(const QString& item);
  void StatusNotifierItemUnregistered(const QString& item);
  void StatusNotifierHostRegistered();
  void StatusNotifierHostUnregistered();

 private:
  void ownerLeft(const QString& service);

  QDBusConnection bus_;
  QDBusServiceWatcher owners_;
  std::vector<Item> items_;
};

}  // namespace kalo::tray_host
