/*
 * Talks to one tray item and its menu over D-Bus and turns the answers into JSON. Messages are
 * built by itemCall() and sent through call(), which blocks and throws on anything but a normal
 * reply. The menu lives at a path of its own, so readMenu() and clickMenuItem() first fetch the
 * item's properties and look up Menu in them. Types and signatures are checked before values are
 * unpacked, so an item that answers in the wrong shape gives a readable error.
 */
#include "testing/tray-host/item_calls.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>

#include <stdexcept>

namespace kalo::tray_host {
namespace {

using Json = nlohmann::ordered_json;

const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");

[[noreturn]] void fail(const QString& text) { throw std::runtime_error(text.toStdString()); }

QDBusMessage call(const QDBusConnection& bus, const QDBusMessage& message) {
  const QDBusMessage reply = bus.call(message, QDBus::Block, kCallLimitMs);
  // A blocking call reports a timeout as an error message too, so this one test covers refusals
  // and silence alike.
  if (reply.type() != QDBusMessage::ReplyMessage) {
    fail(QStringLiteral("%1.%2 on %3 %4: %5 (%6)")
             .arg(message.interface(), message.member(), message.service(), message.path(), reply.errorMessage(),
                  reply.errorName()));
  }
  return reply;
}

QDBusMessage itemCall(const Item& item, const QString& interface, const QString& method) {
  return QDBusMessage::createMethodCall(item.service, item.path, interface, method);
}

QVariantMap itemProperties(const QDBusConnection& bus, const Item& item) {
  QDBusMessage getAll = itemCall(item, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
  getAll << kItemInterface;
  const QDBusMessage reply = call(bus, getAll);
  // This signature also proves there is exactly one argument, so constFirst() below never meets an
  // empty list.
  if (reply.signature() != QLatin1String("a{sv}")) fail(QStringLiteral("GetAll answered ") + reply.signature());
  return qdbus_cast<QVariantMap>(reply.arguments().constFirst());
}

// A text property, null when the item has none.
Json text(const QVariantMap& properties, const QString& name) {
  const auto found = properties.find(name);
  if (found == properties.end()) return nullptr;
  // The type is compared exactly because toString() would quietly turn a number into text.
  if (found->metaType() != QMetaType::fromType<QString>()) fail(name + QStringLiteral(" is not a text"));
  return found->toString().toStdString();
}

// The title of a ToolTip (sa(iiay)ss): icon name, icon pixmaps, title, text.
Json tooltipTitle(const QVariantMap& properties) {
  const auto found = properties.find(QStringLiteral("ToolTip"));
  if (found == properties.end()) return nullptr;
  // Qt hands over a structure it has no registered type for as a raw QDBusArgument, still to be
  // unpacked.
  if (found->metaType() != QMetaType::fromType<QDBusArgument>()) fail(QStringLiteral("ToolTip is not a structure"));
  const auto tip = found->value<QDBusArgument>();
  if (tip.currentSignature() != QLatin1String("(sa(iiay)ss)")) {
    fail(QStringLiteral("ToolTip has the signature ") + tip.currentSignature());
  }
  QString icon, title, body;
  tip.beginStructure();
  tip >> icon;
  // The argument can only be read in order, so the pixmaps are unpacked and dropped to reach the
  // title behind them.
  tip.beginArray();
  while (!tip.atEnd()) {
    int width = 0, height = 0;
    QByteArray pixels;
    tip.beginStructure();
    tip >> width >> height >> pixels;
    tip.endStructure();
  }
  tip.endArray();
  tip >> title >> body;
  tip.endStructure();
  return title.toStdString();
}

// Unlike a missing title or tooltip, a missing Menu is an error: without its path there is nothing
// to send menu calls to.
QString menuPath(const QVariantMap& properties) {
  const auto found = properties.find(QStringLiteral("Menu"));
  if (found == properties.end()) fail(QStringLiteral("the item has no Menu"));
  if (found->metaType() != QMetaType::fromType<QDBusObjectPath>()) fail(QStringLiteral("Menu is not an object path"));
  return found->value<QDBusObjectPath>().path();
}

// One (ia{sv}av) node of a menu layout with the protocol's defaults filled in.
Json layoutNode(const QDBusArgument& node) {
  if (node.currentSignature() != QLatin1String("(ia{sv}av)")) {
    fail(QStringLiteral("a menu node has the signature ") + node.currentSignature());
  }
  int id = 0;
  QVariantMap properties;
  Json children = Json::array();
  node.beginStructure();
  node >> id >> properties;
  node.beginArray();
  // Each child comes wrapped in a variant that holds another node of the same shape, so the
  // function calls itself until it reaches nodes with an empty child array.
  while (!node.atEnd()) {
    QDBusVariant child;
    node >> child;
    if (child.variant().metaType() != QMetaType::fromType<QDBusArgument>())
      fail(QStringLiteral("a menu child is no node"));
    children.push_back(layoutNode(child.variant().value<QDBusArgument>()));
  }
  node.endArray();
  node.endStructure();
  // A node with id 3 and only the label "Quit" becomes enabled and visible, with type "standard",
  // an empty toggle-type and toggle-state -1.
  Json entry = {{"id", id},
                {"label", properties.value(QStringLiteral("label")).toString().toStdString()},
                {"enabled", properties.value(QStringLiteral("enabled"), true).toBool()},
                {"visible", properties.value(QStringLiteral("visible"), true).toBool()},
                {"type", properties.value(QStringLiteral("type"), QStringLiteral("standard")).toString().toStdString()},
                {"toggle-type", properties.value(QStringLiteral("toggle-type")).toString().toStdString()},
                {"toggle-state", properties.value(QStringLiteral("toggle-state"), -1).toInt()}};
  // A leaf gets no "children" key at all, so readers must test for it, as readMenu() does with the
  // root.
  if (!children.empty()) entry["children"] = std::move(children);
  return entry;
}

}  // namespace

Json readMenu(const QDBusConnection& bus, const Item& item) {
  const QVariantMap properties = itemProperties(bus, item);
  Json answer = {{"title", text(properties, QStringLiteral("Title"))},
                 {"status", text(properties, QStringLiteral("Status"))},
                 {"tooltip", tooltipTitle(properties)}};
  // Here Item serves as a plain address: the same service, but the menu's path.
  const Item menu{item.service, menuPath(properties)};

  // AboutToShow for the root, id 0, lets the application update its menu before the layout is
  // read. Its answer is not looked at, since the layout is fetched either way.
  QDBusMessage aboutToShow = itemCall(menu, kMenuInterface, QStringLiteral("AboutToShow"));
  aboutToShow << 0;
  call(bus, aboutToShow);
  QDBusMessage getLayout = itemCall(menu, kMenuInterface, QStringLiteral("GetLayout"));
  // Parent 0 is the root, depth -1 asks for all levels, and the empty name list asks for all
  // properties.
  getLayout << 0 << -1 << QStringList();
  const QDBusMessage layout = call(bus, getLayout);
  if (layout.signature() != QLatin1String("u(ia{sv}av)"))
    fail(QStringLiteral("GetLayout answered ") + layout.signature());
  const Json root = layoutNode(layout.arguments().at(1).value<QDBusArgument>());
  // Argument 0 is the layout's revision, argument 1 the root node. The root is only a container,
  // so its children become the items, or an empty array if it has none.
  answer["revision"] = layout.arguments().at(0).toUInt();
  answer["items"] = root.contains("children") ? root["children"] : Json::array();
  return answer;
}

void clickMenuItem(const QDBusConnection& bus, const Item& item, int id) {
  const Item menu{item.service, menuPath(itemProperties(bus, item))};
  QDBusMessage event = itemCall(menu, kMenuInterface, QStringLiteral("Event"));
  // The C++ types decide the D-Bus signature, here "isvu": without the QDBusVariant the data would
  // go out as a plain int, and without the cast the time as a 64-bit number.
  event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0))
        << static_cast<uint>(QDateTime::currentSecsSinceEpoch());
  call(bus, event);
}

void callItem(const QDBusConnection& bus, const Item& item, const QString& method) {
  QDBusMessage message = itemCall(item, kItemInterface, method);
  // The x and y of the click, both ints; a method that takes other arguments cannot be called this
  // way.
  message << 0 << 0;
  call(bus, message);
}

}  // namespace kalo::tray_host
