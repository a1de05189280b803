#pragma once

#include "app/core/provider/provider_container.h"
#include "app/features/android_auto/tray/desktop_tray.h"
#include "app/features/auth/session_gate.h"
#include "app/features/common/page_stack.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QWindow>

#include <functional>
#include <memory>

namespace kalo::app {

// The application root: the window's title and locale, the session gate as
// its home with the page stack above it, the update notice and the chat
// bubble every screen frame shows, and the tray refreshed on every change
// of language.
class AdaptiveLifecycle;
class ChatBubbleState;
class PageStack;
class UpdateNoticeState;

class AutoApp : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app's start makes the one root")
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString localeName READ localeName NOTIFY languageChanged)
  Q_PROPERTY(kalo::app::SessionGate* gate READ gate CONSTANT)
  // The full pages above the gate's screen.
  Q_PROPERTY(kalo::app::PageStack* pages READ pages CONSTANT)

 public:
  AutoApp(ProviderContainer& providers, DesktopTray& tray, QObject* parent = nullptr);
  ~AutoApp() override;
  QString title() const { return QStringLiteral("Kalo Brio"); }
  QString localeName() const;
  SessionGate* gate() { return &gate_; }
  PageStack* pages() const { return pages_.get(); }

  // Gives `window` (an application window) the language's locale, now and
  // on every change of language, for the toolkit's controls in it.
  void keepLocaleOf(QObject* window);

  // The app's lifecycle follows `window`'s place in front or behind, and
  // ends with the event loop; route quality measurement follows it.
  void measureWhileShown(QWindow* window);

 signals:
  void languageChanged();

 private:
  SessionGate gate_;
  std::unique_ptr<AdaptiveLifecycle> measurement_;
  std::unique_ptr<UpdateNoticeState> updateNotice_;
  std::unique_ptr<PageStack> pages_;
  std::unique_ptr<ChatBubbleState> chatBubble_;
};

}  // namespace kalo::app
