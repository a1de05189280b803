/*
 * Adapts the toolkit's tray, window, screens, file dialog and link opening to the interfaces the
 * app finds in its shell registry. ShellPlugins owns the adapters; RegisterShellPlugins() then
 * enters them and swaps in the host's link launcher and photo picker, and the ShellPlugins
 * destructor takes them out again. The tray and the window manager report back through a Listener
 * whose callbacks are tested before each call, so events that come before listen() are dropped.
 */
#include "host/shell_plugins.h"

#include "app/core/async/completion.h"
#include "app/core/telegram/open_bot.h"
#include "app/features/geo/system_geo_source.h"
#include "platform/secure_store.h"

#include <QCursor>
#include <QDesktopServices>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QQmlComponent>
#include <QScreen>

#include <stdexcept>

namespace kalo::host {

QtTrayPlugin::QtTrayPlugin() : menu_(std::make_unique<QMenu>()) {}

QtTrayPlugin::~QtTrayPlugin() {
  if (icon_) icon_->hide();
}

// Both checks come before anything is changed, so a throw leaves an icon already shown as it was.
void QtTrayPlugin::setIcon(const QString& path) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) throw std::runtime_error("the desktop has no tray host");
  QImageReader reader(path);
  if (!reader.canRead()) {
    throw std::runtime_error(
        QStringLiteral("the tray icon %1 does not load: %2").arg(path, reader.errorString()).toStdString());
  }
  const QIcon picture(path);
  // Made on the first good picture and kept; later calls only change the picture.
  if (!icon_) {
    icon_ = std::make_unique<QSystemTrayIcon>();
    // The icon does not own the menu. menu_ is declared before icon_, so it outlives the icon.
    icon_->setContextMenu(menu_.get());
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // The primary click asks for the menu; the tray host shows it by
      // itself on a context click.
      if (reason == QSystemTrayIcon::Trigger && listener_.onIconPress) listener_.onIconPress();
    });
  }
  icon_->setIcon(picture);
  icon_->show();
}

QCoro::Task<> QtTrayPlugin::setContextMenu(std::vector<app::TrayMenuItem> items) {
  // The QMenu itself stays, as the icon holds a pointer to it. Clearing deletes the old actions,
  // and their click connections go with them.
  menu_->clear();
  for (const app::TrayMenuItem& item : items) {
    if (item.kind == app::TrayMenuItem::Kind::separator) {
      menu_->addSeparator();
      continue;
    }
    QAction* action = menu_->addAction(item.label);
    action->setEnabled(item.enabled);
    if (item.kind == app::TrayMenuItem::Kind::check) {
      action->setCheckable(true);
      action->setChecked(item.checked);
    }
    // An item without a key is shown but reports no click. The key is copied, as the items are
    // gone by the time of a click.
    if (!item.key.isEmpty()) {
      connect(action, &QAction::triggered, this, [this, key = item.key] {
        if (listener_.onMenuClick) listener_.onMenuClick(key);
      });
    }
  }
  co_return;
}

QCoro::Task<> QtTrayPlugin::setToolTip(QString text) {
  // Before the first setIcon() there is no icon, and the text is dropped, not kept for later.
  if (icon_) icon_->setToolTip(text);
  co_return;
}

void QtTrayPlugin::popUpContextMenu() { menu_->popup(QCursor::pos()); }

void QtTrayPlugin::listen(Listener listener) { listener_ = std::move(listener); }

HostWindowManager::HostWindowManager(QWindow& window, std::function<void()> destroyWindow, std::function<void()> closed)
    : window_(&window), destroyWindow_(std::move(destroyWindow)), closed_(std::move(closed)) {
  // As a filter this object sees the window's events before the window does, which is what lets it
  // hold back a close.
  window.installEventFilter(this);
  connect(&window, &QWindow::windowStateChanged, this, [this](Qt::WindowState state) {
    if (state == Qt::WindowMinimized && listener_.onMinimize) listener_.onMinimize();
  });
}

void HostWindowManager::hide() {
  if (window_) window_->hide();
}

void HostWindowManager::show() {
  if (window_) window_->show();
}

void HostWindowManager::restore() {
  if (!window_) return;
  // Clears the minimised flag alone, so a maximised window comes back maximised.
  window_->setWindowStates(window_->windowStates() & ~Qt::WindowMinimized);
  window_->show();
}

void HostWindowManager::focus() {
  if (!window_) return;
  window_->raise();
  window_->requestActivate();
}

bool HostWindowManager::isMinimized() const { return window_ && (window_->windowStates() & Qt::WindowMinimized) != 0; }

void HostWindowManager::destroy() {
  if (destroyWindow_) destroyWindow_();
}

bool HostWindowManager::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_ || event->type() != QEvent::Close) return false;
  // The window never closes by itself: with prevention on the close is
  // the tray's to answer, else it is the app's exit request.
  event->ignore();
  if (preventClose_) {
    if (listener_.onCloseRequest) listener_.onCloseRequest();
  } else if (closed_) {
    closed_();
  }
  // Ignoring the event tells its sender that the close was refused; returning true keeps the
  // window's own handler from seeing it.
  return true;
}

std::vector<app::ScreenFacts> QtScreenInfo::screens() const {
  std::vector<app::ScreenFacts> facts;
  for (QScreen* screen : QGuiApplication::screens()) {
    // Geometry is in logical pixels: 1920 x 1080 with a ratio of 2 is 3840 x 2160 on the device.
    // The list is read afresh on each call.
    facts.push_back({screen->name(), screen->geometry(), screen->devicePixelRatio()});
  }
  return facts;
}

namespace {

// The dialog: images only, one file.
constexpr char kImageDialog[] = R"qml(import QtQuick
import QtQuick.Dialogs
FileDialog {
    fileMode: FileDialog.OpenFile
    nameFilters: ["Images (*.jpg *.jpeg *.png *.webp *.gif *.bmp *.heic *.heif)"]
}
)qml";

// Ends the wait for a dialog's answer.
class DialogAnswer : public QObject {
  Q_OBJECT
 public:
  app::Completion done;
  bool accepted = false;
 public slots:
  void accept() {
    // Set before finish(), so a waiter resumed by it already reads the right answer.
    accepted = true;
    done.finish();
  }
  void reject() { done.finish(); }
};

}  // namespace

QCoro::Task<std::optional<QString>> QtImagePicker::pick() {
  if (dialog_) co_return std::nullopt;  // one at a time
  QQmlComponent component(&engine_);
  component.setData(kImageDialog, QUrl(QStringLiteral("qrc:/host/ImageDialog.qml")));
  // A component with errors is not ready and leaves `made` null, which ends in the throw below
  // with the component's own text. The parent window goes in as an initial property, so the dialog
  // has it from its creation.
  QObject* made = component.isReady() ? component.createWithInitialProperties(
                                            {{QStringLiteral("parentWindow"), QVariant::fromValue(window_.data())}})
                                      : nullptr;
  if (made == nullptr)
    throw std::runtime_error("the image dialog does not load: " + component.errorString().toStdString());
  // From here dialog_ owns the dialog and also marks the picker as busy until the reset below.
  dialog_.reset(made);
  const QPointer<QtImagePicker> self(this);
  DialogAnswer answer;
  // Connected by name, since the dialog's type is known only to QML. Both connections are made
  // before open(), so no answer is missed.
  QObject::connect(made, SIGNAL(accepted()), &answer, SLOT(accept()));
  QObject::connect(made, SIGNAL(rejected()), &answer, SLOT(reject()));
  QMetaObject::invokeMethod(made, "open");
  emit opened();
  co_await answer.done;
  // The picker may have gone during the wait, and the dialog it owned with it; then neither may be
  // touched.
  if (!self) co_return std::nullopt;
  // Read before the reset, which deletes the dialog.
  const QUrl chosen = made->property("selectedFile").toUrl();
  dialog_.reset();
  // A cancelled dialog and a URL that is not a local file both give no path.
  if (!answer.accepted || !chosen.isLocalFile()) co_return std::nullopt;
  co_return chosen.toLocalFile();
}

namespace {

// Takes the link by value, so the coroutine holds its own copy.
QCoro::Task<bool> openWithDesktop(QUrl link) { co_return QDesktopServices::openUrl(link); }

}  // namespace

ShellPlugins::ShellPlugins(app::ShellRegistry& registry, QWindow& window, std::function<void()> destroyWindow,
                           std::function<void()> closed, QQmlEngine* engine)
    : registry_(registry), windowManager_(window, std::move(destroyWindow), std::move(closed)) {
  if (engine != nullptr) imagePicker_ = std::make_unique<QtImagePicker>(*engine, window);
}

// The registry holds bare pointers to members of this object, so it is cleared here, while they
// still exist. The launcher and picker are put back only where registration stored an earlier one.
ShellPlugins::~ShellPlugins() {
  registry_.clear();
  if (previousLauncher_) app::setLinkLauncher(previousLauncher_);
  if (previousPicker_) app::setChatPhotoPathPicker(*previousPicker_);
}

void RegisterShellPlugins(app::ShellRegistry& registry, ShellPlugins& plugins) {
  registry.registrar(QStringLiteral("image_picker"));
  if (QtImagePicker* picker = plugins.imagePicker()) {
    // The lambda can outlive the picker, so it holds a QPointer; once the picker is gone a call
    // answers with no path.
    plugins.previousPicker_ = app::setChatPhotoPathPicker([picker = QPointer<QtImagePicker>(picker)] {
      return picker ? picker->pick() : []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }();
    });
  }
  // A factory: the store is opened when the app calls it with a folder, not at registration.
  registry.registrar(QStringLiteral("secure_storage")).secureStorage = [](const std::string& folder) {
    return platform::openSecureStore(folder);
  };
  registry.registrar(QStringLiteral("geolocation")).positions = app::SystemGeoSource::fromSetting();
  registry.registrar(QStringLiteral("screen_info")).screens = &plugins.screens_;
  registry.registrar(QStringLiteral("tray")).tray = &plugins.tray();
  registry.registrar(QStringLiteral("url_launcher"));
  plugins.previousLauncher_ = app::setLinkLauncher(openWithDesktop);
  registry.registrar(QStringLiteral("window_manager")).windowManager = &plugins.windowManager();
}

}  // namespace kalo::host

#include "shell_plugins.moc"
