#pragma once

// What the tray host asks of a registered item, with blocking calls (each
// waits at most kCallLimitMs). A failure throws std::runtime_error whose
// text says which call failed and why.

#include "testing/tray-host/watcher.h"

#include <QDBusConnection>

#include <nlohmann/json.hpp>

namespace kalo::tray_host {

inline constexpr int kCallLimitMs = 5000;

// The item's Title, Status and ToolTip title, and its menu as the desktop
// would show it (AboutToShow, then GetLayout of the whole menu):
// {"title", "status", "tooltip", "revision", "items": [{"id", "label",
// "enabled", "visible", "type", "toggle-type", "toggle-state"[, "children"]}]}.
// Absent menu properties take the menu protocol's defaults.
nlohmann::ordered_json readMenu(const QDBusConnection& bus, const Item& item);

// A click on menu item `id`, sent whether or not the menu still holds it, as
// a desktop showing an older menu would.
void clickMenuItem(const QDBusConnection& bus, const Item& item, int id);

// Activate or ContextMenu at (0, 0).
void callItem(const QDBusConnection& bus, const Item& item, const QString& method);

}  // namespace kalo::tray_host
