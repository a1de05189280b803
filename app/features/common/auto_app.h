#pragma once

#include "app/core/provider/provider_container.h"
#include "app/features/common/session_gate.h"

#include <QObject>

#include <functional>

namespace kalo::app {

// The application root: the window's title and locale, the session gate as
// its home, and the tray refreshed on every change of language.
class AutoApp : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString localeName READ localeName NOTIFY languageChanged)
  Q_PROPERTY(QObject* gate READ gate CONSTANT)

 public:
  AutoApp(ProviderContainer& providers, DesktopTray& tray, std::function<void()> requestExit,
          QObject* parent = nullptr);
  QString title() const { return QStringLiteral("Kalo Brio"); }
  QString localeName() const;
  SessionGate* gate() { return &gate_; }

  // The window's close button while there is no tray to hide into.
  Q_INVOKABLE void requestExit() { requestExit_(); }

 signals:
  void languageChanged();

 private:
  SessionGate gate_;
  std::function<void()> requestExit_;
};

}  // namespace kalo::app
