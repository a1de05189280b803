#pragma once

// Help for the macOS system extension's failures: the failure line's
// notice, and a dialog with the steps and, where it helps, a button that
// opens the right place. The controller of other platforms never reports
// these failures, but the help is the same everywhere.

#include "app/core/i18n/texts_model.h"

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QQuickItem;

namespace kalo::app {

class AutoVpn;

// What the system extension needs: the app in the Applications folder,
// the user's approval, a restart.
enum class MacTunnelHelp { location, approval, reboot };

// The one-sentence notice of the failure line, in the current language.
QString macTunnelNotice(MacTunnelHelp kind);
// The dialog's title and its text.
QString macTunnelTitle(MacTunnelHelp kind);
QString macTunnelSteps(MacTunnelHelp kind);

// What one dialog shows and does. Its buttons close it before their call,
// whose failure is ignored.
class MacTunnelHelpModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by showMacTunnelHelp")
  Q_PROPERTY(QString title READ title NOTIFY textsChanged)
  Q_PROPERTY(QString steps READ steps NOTIFY textsChanged)
  Q_PROPERTY(QString okText READ okText NOTIFY textsChanged)
  // The filled button's label: "Open Settings" for the approval, "Show in
  // Finder" for the location; empty for a restart, which has none.
  Q_PROPERTY(QString actionText READ actionText NOTIFY textsChanged)

 public:
  MacTunnelHelpModel(MacTunnelHelp kind, AutoVpn& vpn, QObject* parent = nullptr);

  MacTunnelHelp kind() const { return kind_; }
  QString title() const { return macTunnelTitle(kind_); }
  QString steps() const { return macTunnelSteps(kind_); }
  QString okText() const;
  QString actionText() const;

  // The filled button, once the dialog has closed: the controller's
  // extension settings or the app shown in the Finder.
  Q_INVOKABLE void act();
  // The dialog has closed.
  Q_INVOKABLE void closed();

 signals:
  void textsChanged();
  void finished();

 private:
  MacTunnelHelp kind_;
  AutoVpn& vpn_;
};

// Shows the dialog for `kind` as a modal dialog over the window of
// `context`, which a tap outside it also closes; ends when it closes.
// Without a window it shows nothing.
QCoro::Task<> showMacTunnelHelp(QQuickItem* context, AutoVpn& vpn, MacTunnelHelp kind);

// How the dialog is shown; for tests, which put the old one back.
using MacTunnelHelpPresenter = std::function<QCoro::Task<>(QQuickItem* context, AutoVpn& vpn, MacTunnelHelp kind)>;
MacTunnelHelpPresenter setMacTunnelHelpPresenter(MacTunnelHelpPresenter presenter);

}  // namespace kalo::app
