/*
 * Turns a kind of macOS help into texts in three languages and shows them in a QML dialog that a
 * coroutine waits for. showMacTunnelHelp goes through a replaceable presenter, by default
 * showDialog, which makes the model and the dialog and sleeps until the model reports the close or
 * the dialog is destroyed. The model's action runs detached, apart from that wait, so it can go on
 * after the dialog and the model are gone.
 */
#include "app/features/android_auto/home/mac_tunnel_help.h"

#include "app/core/async/completion.h"
#include "app/core/async/detached.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/i18n/lang_watch.h"
#include "app/features/android_auto/connection/auto_vpn.h"

#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <exception>
#include <utility>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcMacHelp, "kalo.home.machelp")

QCoro::Task<> showDialog(QQuickItem* context, AutoVpn& vpn, MacTunnelHelp kind) {
  // qmlEngine gives null for an item that no QML engine made; that case, a null context and an
  // item outside a window all end here quietly.
  QQmlEngine* engine = context ? qmlEngine(context) : nullptr;
  if (!engine || !context->window()) {
    qCInfo(lcMacHelp) << "the help has no window to show in";
    co_return;
  }
  QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Kalo/App/MacTunnelHelpDialog.qml")));
  // The screen owns the dialog, and the dialog its model: a screen that
  // goes takes both along and ends the wait.
  auto* model = new MacTunnelHelpModel(kind, vpn);
  // The model goes in as an initial property, so the dialog's bindings have it from the start. The
  // "parent" here is the visual one, the window's content item; the owner is set separately below.
  QObject* made = component.createWithInitialProperties(
      {{QStringLiteral("help"), QVariant::fromValue(model)},
       {QStringLiteral("parent"), QVariant::fromValue(context->window()->contentItem())}});
  if (!made) {
    qCWarning(lcMacHelp) << "the help dialog could not be made:" << component.errorString();
    // The model has no parent yet, so nothing else would delete it.
    delete model;
    co_return;
  }
  const QPointer<QObject> dialog(made);
  made->setParent(context);
  model->setParent(made);
  Completion closed;
  // Both ends of the wait are connected before the dialog opens, so a close during opening is not
  // missed. closed is a local: once the coroutine has ended, its connections are gone and the
  // later destruction of the dialog no longer reaches it.
  QObject::connect(model, &MacTunnelHelpModel::finished, &closed, &Completion::finish);
  QObject::connect(made, &QObject::destroyed, &closed, &Completion::finish);
  // Called by name, since open belongs to the QML type and made is only a QObject here; a renamed
  // method would fail at run time, not in the build.
  QMetaObject::invokeMethod(made, "open");
  co_await closed;
  // The pointer is null if the dialog's destruction ended the wait. Deletion is deferred because
  // the model, a child of the dialog, may still be inside the emit that woke this coroutine.
  if (dialog) dialog->deleteLater();
}

// Holds the presenter in a local static, set to showDialog on first use, and returns a reference
// so that setMacTunnelHelpPresenter can swap it in place.
MacTunnelHelpPresenter& presenter() {
  static MacTunnelHelpPresenter installed = showDialog;
  return installed;
}

}  // namespace

// Picks the sentence by kind and passes it to tr as Russian, English and Chinese, in that order.
// The switch has no default, so a compiler can warn of a new kind left out; a value outside the
// enum gives an empty string.
QString macTunnelNotice(MacTunnelHelp kind) {
  switch (kind) {
    case MacTunnelHelp::location:
      return tr(QStringLiteral("Перенесите Kalo Brio в «Программы»."),
                QStringLiteral("Move Kalo Brio to Applications."),
                QStringLiteral("请将 Kalo Brio 移到“应用程序”文件夹。"));
    case MacTunnelHelp::approval:
      return tr(QStringLiteral("Разрешите Kalo Brio в настройках macOS."),
                QStringLiteral("Allow Kalo Brio in macOS settings."),
                QStringLiteral("请在 macOS 设置中允许 Kalo Brio。"));
    case MacTunnelHelp::reboot:
      return tr(QStringLiteral("Перезагрузите Mac и нажмите кнопку ещё раз."),
                QStringLiteral("Restart your Mac and press the button again."),
                QStringLiteral("请重启 Mac，然后再次点击按钮。"));
  }
  return {};
}

QString macTunnelTitle(MacTunnelHelp kind) {
  switch (kind) {
    case MacTunnelHelp::location:
      return tr(QStringLiteral("Перенесите Kalo Brio в «Программы»"), QStringLiteral("Move Kalo Brio to Applications"),
                QStringLiteral("将 Kalo Brio 移到“应用程序”"));
    case MacTunnelHelp::approval:
      return tr(QStringLiteral("Разрешите Kalo Brio"), QStringLiteral("Allow Kalo Brio"),
                QStringLiteral("允许 Kalo Brio"));
    case MacTunnelHelp::reboot:
      return tr(QStringLiteral("Перезагрузите Mac"), QStringLiteral("Restart your Mac"), QStringLiteral("请重启 Mac"));
  }
  return {};
}

QString macTunnelSteps(MacTunnelHelp kind) {
  switch (kind) {
    case MacTunnelHelp::location:
      return tr(QStringLiteral("macOS включает VPN только у приложений из папки «Программы». Закройте Kalo Brio, "
                               "перетащите его значок в «Программы» (в окне скачанного диска есть её ярлык) и "
                               "запустите Kalo Brio оттуда."),
                QStringLiteral("macOS turns VPN on only for apps in the Applications folder. Quit Kalo Brio, drag "
                               "its icon to Applications (the window of the downloaded disk has a shortcut to it) "
                               "and open Kalo Brio from there."),
                QStringLiteral("macOS 只为“应用程序”文件夹中的应用开启 VPN。请退出 Kalo Brio，将其图标拖到“应用程序”"
                               "（下载的磁盘窗口中有该文件夹的快捷方式），然后从那里打开 Kalo Brio。"));
    case MacTunnelHelp::approval:
      return tr(QStringLiteral("Это нужно один раз. Нажмите «Открыть настройки»: в «Объектах входа и расширениях» "
                               "найдите «Сетевые расширения», нажмите ⓘ и включите Kalo Brio. Затем вернитесь и "
                               "нажмите кнопку ещё раз, а когда macOS спросит про конфигурацию VPN, нажмите "
                               "«Разрешить»."),
                QStringLiteral("This is needed once. Click Open Settings: in Login Items & Extensions find Network "
                               "Extensions, click ⓘ and turn Kalo Brio on. Then come back and press the button "
                               "again, and when macOS asks about the VPN configuration, click Allow."),
                QStringLiteral("只需设置一次。点击“打开设置”：在“登录项与扩展”中找到“网络扩展”，点击 ⓘ 并开启 Kalo "
                               "Brio。然后返回再次点击按钮，当 macOS 询问 VPN 配置时，点击“允许”。"));
    case MacTunnelHelp::reboot:
      return tr(QStringLiteral("macOS включит Kalo Brio после перезагрузки. Затем нажмите кнопку ещё раз."),
                QStringLiteral("macOS turns Kalo Brio on after a restart. Then press the button again."),
                QStringLiteral("重启后 macOS 会启用 Kalo Brio。然后再次点击按钮。"));
  }
  return {};
}

MacTunnelHelpModel::MacTunnelHelpModel(MacTunnelHelp kind, AutoVpn& vpn, QObject* parent)
    : QObject(parent), kind_(kind), vpn_(vpn) {
  // The getters build their texts at each read, so this one signal is enough to make QML fetch
  // them again in the new language.
  connect(&LangWatch::instance(), &LangWatch::changed, this, &MacTunnelHelpModel::textsChanged);
}

QString MacTunnelHelpModel::okText() const {
  // Qualified, because a plain tr inside a QObject class would find QObject::tr.
  return app::tr(QStringLiteral("Понятно"), QStringLiteral("OK"), QStringLiteral("知道了"));
}

QString MacTunnelHelpModel::actionText() const {
  switch (kind_) {
    case MacTunnelHelp::approval:
      return app::tr(QStringLiteral("Открыть настройки"), QStringLiteral("Open Settings"), QStringLiteral("打开设置"));
    case MacTunnelHelp::location:
      return app::tr(QStringLiteral("Показать в Finder"), QStringLiteral("Show in Finder"),
                     QStringLiteral("在访达中显示"));
    case MacTunnelHelp::reboot: return {};
  }
  return {};
}

void MacTunnelHelpModel::act() {
  if (kind_ == MacTunnelHelp::reboot) return;
  // The controller outlives any dialog; its failure, or a platform without
  // the call, leaves no trace.
  runDetached("The macOS help's action", [vpn = &vpn_, kind = kind_]() -> QCoro::Task<> {
    try {
      // A restart has already returned above, so anything but approval means location here.
      QCoro::Task<> calling = kind == MacTunnelHelp::approval ? vpn->openExtensionSettings() : vpn->revealApp();
      co_await std::move(calling);
    } catch (const std::exception& e) {
      qCInfo(lcMacHelp) << "the help's action failed:" << e.what();
    } catch (...) {
      // Catches what does not derive from std::exception, so no failure of the call leaves the
      // coroutine.
      qCInfo(lcMacHelp) << "the help's action failed";
    }
  });
}

// Emits the signal that ends the wait in showDialog.
void MacTunnelHelpModel::closed() { emit finished(); }

// Both context and vpn are held by address across the wait, so the caller must keep vpn alive
// until the task ends.
QCoro::Task<> showMacTunnelHelp(QQuickItem* context, AutoVpn& vpn, MacTunnelHelp kind) {
  const MacTunnelHelpPresenter present = presenter();  // a copy: it may be replaced while it runs
  QCoro::Task<> showing = present(context, vpn, kind);
  co_await std::move(showing);
}

// Returns the presenter that was in place, for the caller to put back later. An empty next
// restores showDialog, so the stored function is never empty.
MacTunnelHelpPresenter setMacTunnelHelpPresenter(MacTunnelHelpPresenter next) {
  return std::exchange(presenter(), next ? std::move(next) : MacTunnelHelpPresenter(showDialog));
}

}  // namespace kalo::app
