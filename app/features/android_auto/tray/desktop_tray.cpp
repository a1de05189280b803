/*
 * Keeps the tray icon, menu and tooltip in step with the connection status, and turns menu clicks,
 * window events and the host's wake calls into calls of the home screen's hooks. Nothing is drawn
 * until `initialize` has set the icon; after that `update` and `refresh` rebuild menu and tooltip
 * together. Work that waits is started with `runDetached`, so the event handlers return at once.
 * `quitting_` is set once and never cleared, and from then on menu clicks, minimising and close
 * requests are ignored.
 */
#include "app/features/android_auto/tray/desktop_tray.h"

#include "app/core/async/detached.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/storage/preferences.h"
#include "app/features/android_auto/quality/quality_io.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDir>

#include <stdexcept>

namespace kalo::app {

namespace {

// The app's asset folder inside the program's "data" folder.
constexpr char kAssetFolder[] = "app_assets";

QString productName() { return QStringLiteral("Kalo Brio"); }

}  // namespace

QString trayIconPath() {
  // Built from the program's own folder, not the working directory, so the result does not depend
  // on where the app was started from.
  return QDir(QCoreApplication::applicationDirPath())
      .filePath(QStringLiteral("data/%1/assets/images/tray.ico").arg(QLatin1String(kAssetFolder)));
}

DesktopTray& DesktopTray::instance() {
  static DesktopTray tray;
  return tray;
}

// The empty icon path makes `initialize` fall back to `trayIconPath()`; the preferences are opened
// there too, not here.
DesktopTray::DesktopTray()
    : DesktopTray(ShellRegistry::instance(), Messenger::instance(), [] { return Preferences::openDefault(); }, {}) {}

DesktopTray::DesktopTray(ShellRegistry& shell, Messenger& messenger, OpenPreferences openPreferences, QString iconPath)
    : shell_(shell),
      messenger_(messenger),
      openPreferences_(std::move(openPreferences)),
      iconPath_(std::move(iconPath)),
      context_(std::make_unique<QObject>()) {}

DesktopTray::~DesktopTray() {
  // The wake handler captures `this`, so it has to be gone before the object is.
  if (ready_) {
    messenger_.setHandler(QString::fromLatin1(kDesktopWakeChannel), {});
  }
}

// The order matters: the stored choice is read before the menu that shows its tick, and closing is
// intercepted only once icon and menu are up. A failure before that point leaves a window that
// still closes, instead of one hidden with no tray to bring it back.
QCoro::Task<> DesktopTray::initialize() {
  try {
    WindowManager* window = shell_.windowManager;
    if (window == nullptr) throw std::runtime_error("the host has no window manager");
    window->ensureInitialized();
    // An unreadable choice must not cost the user the tray, so it is caught here and not by the
    // outer handler. Without `prefs_`, a later toggle works for this run but is not stored.
    try {
      prefs_ = openPreferences_ ? openPreferences_() : nullptr;
      const std::optional<Preferences::Value> choice = prefs_ ? prefs_->get(kMinimizeToTrayKey) : std::nullopt;
      // A missing value or one that is not a boolean keeps the default, true.
      if (choice && choice->is_boolean()) minimizeToTray_ = choice->get<bool>();
    } catch (const std::exception& e) {
      prefs_.reset();  // the default stays
      qWarning("The tray's choice could not be read: %s", e.what());
    }
    TrayPlugin* tray = shell_.tray;
    if (tray == nullptr) throw std::runtime_error("the host has no tray");
    tray->setIcon(iconPath_.isEmpty() ? trayIconPath() : iconPath_);
    // Set before the wait below, so that a status arriving while the menu is being built still
    // gets through `refresh`.
    ready_ = true;
    QCoro::Task<> building = menu();
    co_await std::move(building);
    tray->listen({[this] { handleIconPress(); }, [this](const QString& key) { handleMenuClick(key); }});
    window->listen({[this] { handleMinimize(); }, [this] { handleCloseRequest(); }});
    window->setPreventClose(true);
    messenger_.setMethodCallHandler(QString::fromLatin1(kDesktopWakeChannel),
                                    [this](const MethodCall& call) { onWakeCall(call); });
  } catch (const std::exception& e) {
    ready_ = false;
    qWarning("The tray is not ready: %s", e.what());
  }
}

void DesktopTray::refresh() {
  if (!ready_) return;
  runDetached("The tray's menu", [this] { return menu(); });
}

void DesktopTray::update(std::optional<AutoStatus> status) {
  // A repeated status causes no rebuild. The label also depends on `owner`, which this comparison
  // does not see, so a change of owner alone needs a call to `refresh`.
  if (status == status_) return;
  status_ = status;
  refresh();
}

QString DesktopTray::statusLabel() const {
  // With no status the owner decides: a living home screen is still checking, while none means
  // nobody is signed in. `owner` is a QPointer and turns null by itself when that screen is
  // destroyed.
  if (!status_) {
    return owner ? tr(QStringLiteral("Проверяем подключение…"), QStringLiteral("Checking connection…"),
                      QStringLiteral("正在检查连接…"))
                 : tr(QStringLiteral("Требуется вход"), QStringLiteral("Sign in required"), QStringLiteral("需要登录"));
  }
  switch (*status_) {
    case AutoStatus::connected:
      return tr(QStringLiteral("Подключено"), QStringLiteral("Connected"), QStringLiteral("已连接"));
    case AutoStatus::connecting:
      return tr(QStringLiteral("Подключение…"), QStringLiteral("Connecting…"), QStringLiteral("正在连接…"));
    case AutoStatus::disconnecting:
      return tr(QStringLiteral("Отключение…"), QStringLiteral("Disconnecting…"), QStringLiteral("正在断开…"));
    case AutoStatus::disconnected:
      return tr(QStringLiteral("Отключено"), QStringLiteral("Disconnected"), QStringLiteral("已断开"));
  }
  return {};
}

std::vector<TrayMenuItem> DesktopTray::menuItems() const {
  using Kind = TrayMenuItem::Kind;
  std::vector<TrayMenuItem> items;
  items.push_back({Kind::plain, {}, statusLabel(), false, false});
  // There is no action line without a status, nor while disconnecting, when there is nothing to
  // start or cancel.
  if (status_ && *status_ != AutoStatus::disconnecting) {
    QString action;
    switch (*status_) {
      case AutoStatus::connected:
        action = tr(QStringLiteral("Отключить"), QStringLiteral("Disconnect"), QStringLiteral("断开"));
        break;
      case AutoStatus::connecting:
        action =
            tr(QStringLiteral("Отменить подключение"), QStringLiteral("Cancel connection"), QStringLiteral("取消连接"));
        break;
      // Only `disconnected` gets here, since `disconnecting` was excluded above.
      default: action = tr(QStringLiteral("Подключить"), QStringLiteral("Connect"), QStringLiteral("连接")); break;
    }
    // The key is the status the action was built for, which lets `handleMenuClick` spot an
    // outdated menu. If "Disconnect" was built while connected and the status is `disconnecting`
    // by the time of the click, the names differ and no command runs.
    items.push_back({Kind::plain, autoStatusName(*status_), action, true, false});
  }
  items.push_back(
      {Kind::check, QStringLiteral("minimizeToTray"),
       tr(QStringLiteral("Сворачивать в трей"), QStringLiteral("Minimize to tray"), QStringLiteral("最小化到系统托盘")),
       true, minimizeToTray_});
  items.push_back({Kind::plain, QStringLiteral("show"),
                   tr(QStringLiteral("Открыть приложение"), QStringLiteral("Open app"), QStringLiteral("打开应用")),
                   true, false});
  items.push_back({Kind::separator, {}, {}, false, false});
  items.push_back({Kind::plain, QStringLiteral("quit"),
                   tr(QStringLiteral("Завершить работу"), QStringLiteral("Quit"), QStringLiteral("退出")), true,
                   false});
  return items;
}

QString DesktopTray::toolTip() const { return productName() + QStringLiteral(" · ") + statusLabel(); }

QCoro::Task<> DesktopTray::menu() {
  TrayPlugin* tray = shell_.tray;
  if (tray == nullptr) co_return;
  // Tooltip and menu items are both computed before the first wait, so they describe the same
  // status even if another arrives meanwhile.
  const QString tip = toolTip();
  QCoro::Task<> setting = tray->setContextMenu(menuItems());
  co_await std::move(setting);
  QCoro::Task<> tipping = tray->setToolTip(tip);
  co_await std::move(tipping);
}

void DesktopTray::handleIconPress() {
  if (shell_.tray != nullptr) shell_.tray->popUpContextMenu();
}

void DesktopTray::handleMenuClick(const QString& key) {
  if (quitting_) return;
  if (key == QLatin1String("show")) {
    show();
  } else if (key == QLatin1String("minimizeToTray")) {
    // The choice changes in memory first; when storing it fails, it still holds until the app
    // ends.
    minimizeToTray_ = !minimizeToTray_;
    if (prefs_) {
      QString error;
      if (!prefs_->set(kMinimizeToTrayKey, minimizeToTray_, &error)) {
        qWarning("The tray's choice could not be stored: %s", qUtf8Printable(error));
      }
    }
    refresh();
  } else if (key == QLatin1String("quit")) {
    runDetached("The app's quit", [this] { return quit(); });
  } else if (status_ && key == autoStatusName(*status_) && onCommand) {
    // Status and hook are copied, so the command acts on the status that was clicked even if the
    // home clears `onCommand` or reports a new status meanwhile.
    const AutoStatus status = *status_;
    const Command command = onCommand;
    runDetached("The tray's command", [command, status] { return command(status); });
  }
  // A key of a menu built for an earlier status does nothing.
}

void DesktopTray::handleMinimize() {
  if (!ready_ || quitting_ || !minimizeToTray_) return;
  runDetached("The window's hide", [this] { return hideMinimized(); });
}

QCoro::Task<> DesktopTray::hideMinimized() {
  // `show` raises this count, so a difference after the wait means the window was asked for again.
  // With 3 noted here and 4 found later, the hide is dropped.
  const int shows = showCount_;
  // The tray is no QObject, so `context_`, which dies with it, is watched in its place.
  QPointer<QObject> alive(context_.get());
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));  // the window settles into its new state
  // `alive` has to be tested first, because the other conditions read members of the tray.
  if (!alive || quitting_ || !minimizeToTray_) co_return;
  WindowManager* window = shell_.windowManager;
  if (window == nullptr || !window->isMinimized() || showCount_ != shows) co_return;
  window->hide();
}

void DesktopTray::handleCloseRequest() {
  if (quitting_) return;
  if (shell_.windowManager != nullptr) shell_.windowManager->hide();  // a close request always hides
}

void DesktopTray::show() {
  // Raised even when there is no window, and before it is touched, so a waiting `hideMinimized`
  // gives up.
  ++showCount_;
  WindowManager* window = shell_.windowManager;
  if (window == nullptr) return;
  if (window->isMinimized()) window->restore();
  window->show();
  window->focus();
}

QCoro::Task<> DesktopTray::quit() {
  if (quitting_) co_return;
  // Set before the hook is awaited, so a second "Quit" during a slow preparation does nothing.
  quitting_ = true;
  std::exception_ptr failure;
  if (onQuit) {
    try {
      QCoro::Task<> preparing = onQuit();
      co_await std::move(preparing);
    } catch (...) {
      // Held back until the window is destroyed, so a failing hook cannot keep the app open.
      failure = std::current_exception();
    }
  }
  if (WindowManager* window = shell_.windowManager) {
    window->setPreventClose(false);
    window->destroy();
  }
  if (failure) std::rethrow_exception(failure);
}

void DesktopTray::onWakeCall(const MethodCall& call) {
  if (call.method == QLatin1String(kWakeMethod)) {
    if (onWake) {
      const Hook wake = onWake;
      runDetached("The wake", [wake] { return wake(); });
    }
  } else if (call.method == QLatin1String(kRouteChangedMethod)) {
    // Done before the hook, so that lookups the hook starts already see the new route.
    QualityIo::invalidateWindowsNetwork();  // the next lookups read the new network
    if (onRouteChanged) onRouteChanged();
  }
  // No answer is given, to these or to any other method.
}

}  // namespace kalo::app
