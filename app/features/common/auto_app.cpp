#include "app/features/common/auto_app.h"

#include "app/core/auth/auth_session.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/window_lifecycle.h"
#include "app/features/android_auto/quality/adaptive_lifecycle.h"
#include "app/features/chat/chat_bubble.h"
#include "app/features/common/page_stack.h"
#include "app/features/update/update_notice.h"

#include <QLocale>
#include <QVariant>

namespace kalo::app {

AutoApp::AutoApp(ProviderContainer& providers, DesktopTray& tray, QObject* parent)
    : QObject(parent),
      gate_(providers),
      measurement_(std::make_unique<AdaptiveLifecycle>(
          [&providers]() -> AdaptiveMeasurements& { return providers.read(adaptiveProvider); },
          readAuthSession(providers))) {
  // The language's choice has switched the toolkit's locale and texts
  // already, before any text is read again.
  providers.listen(appLangProvider, this, [this, &tray] {
    tray.refresh();  // the tray menu in the new language
    emit languageChanged();
  });
  // The first frame shows the notice: the update check starts with it.
  updateNotice_ = std::make_unique<UpdateNoticeState>(providers);
  UpdateNoticeHost::instance().setNotice(updateNotice_.get());
  pages_ = std::make_unique<PageStack>(providers);
  chatBubble_ = std::make_unique<ChatBubbleState>(providers, *pages_);
  ChatBubbleHost::instance().setBubble(chatBubble_.get());
}

AutoApp::~AutoApp() {
  ChatBubbleHost::instance().setBubble(nullptr);
  UpdateNoticeHost::instance().setNotice(nullptr);
}

void AutoApp::measureWhileShown(QWindow* window) {
  WindowLifecycle& lifecycle = WindowLifecycle::instance();
  lifecycle.watchWindow(window);
  lifecycle.attachToApplication();
  measurement_->follow(lifecycle);
}

QString AutoApp::localeName() const { return langLocale(currentLang()).bcp47Name(); }

void AutoApp::keepLocaleOf(QObject* window) {
  // Set here rather than bound in the view: Qt 6.4's QML type information
  // has no type for a locale, so a binding to it cannot be checked.
  auto apply = [this, window] { window->setProperty("locale", QVariant::fromValue(QLocale(localeName()))); };
  apply();
  connect(this, &AutoApp::languageChanged, window, apply);
}

}  // namespace kalo::app
