/*
 * Picks one of three translations each time a frame text is read, so none is cached. The
 * constructor passes the language watcher's signal on as changed, which makes QML bindings call
 * the getters again.
 */
#include "app/features/common/frame_texts.h"

#include "app/core/i18n/app_lang.h"
#include "app/core/i18n/lang_watch.h"

namespace kalo::app {

FrameTexts::FrameTexts(QObject* parent) : QObject(parent) {
  connect(&LangWatch::instance(), &LangWatch::changed, this, &FrameTexts::changed);
}

QString FrameTexts::account() const {
  return kalo::app::tr(QStringLiteral("Аккаунт"), QStringLiteral("Account"), QStringLiteral("账户"));
}

QString FrameTexts::settings() const {
  return kalo::app::tr(QStringLiteral("Настройки"), QStringLiteral("Settings"), QStringLiteral("设置"));
}

QString FrameTexts::close() const {
  return kalo::app::tr(QStringLiteral("Закрыть"), QStringLiteral("Close"), QStringLiteral("关闭"));
}

}  // namespace kalo::app
