/*
 * Supplies the privacy notice's texts to QML and carries out its two actions. Each getter picks
 * its wording when it is called and nothing is cached, so reading a property again after
 * textsChanged gives the language current then. The items start as plain structs from
 * privacyNoticeItems and are turned into maps by items(), the form QML reads. Both actions start
 * detached work and return nothing to the caller: accept() passes the choice to the state behind
 * privacyNoticeProvider, and openPolicy() hands the link on to be opened outside the app.
 */
#include "app/features/account/privacy_notice_model.h"

#include "app/core/async/detached.h"
#include "app/core/brand/brand.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/telegram/open_bot.h"
#include "app/features/account/privacy_notice.h"

#include <QUrl>
#include <QVariantMap>

namespace kalo::app {
namespace {

// The items' glyphs in the icon font.
constexpr char16_t kBadgeGlyph[] = u"\uf2c1";        // id-badge
constexpr char16_t kDevicesGlyph[] = u"\uf109";      // laptop
constexpr char16_t kSpeedometerGlyph[] = u"\uf0e4";  // tachometer
constexpr char16_t kPinGlyph[] = u"\uf041";          // map-marker
constexpr char16_t kBubbleGlyph[] = u"\uf075";       // comment
constexpr char16_t kBellGlyph[] = u"\uf0f3";         // bell

// No length is passed, so fromUtf16 reads up to the terminating zero. The string literals above
// carry one; an array filled by hand would need its own.
QString glyph(const char16_t* code) { return QString::fromUtf16(code); }

}  // namespace

// Builds the whole list anew on each call, so a caller that keeps the result keeps the language of
// that moment.
std::vector<PrivacyNoticeItem> privacyNoticeItems() {
  // tr takes its wordings by position: Russian, English, Chinese. A swapped pair would compile and
  // show the wrong language. "Telegram ID" reads the same in all three and so goes without tr.
  return {
      {glyph(kBadgeGlyph), QStringLiteral("Telegram ID"),
       tr(QStringLiteral("Чтобы войти в ваш аккаунт и прислать код подтверждения."),
          QStringLiteral("To sign in to your account and send you a confirmation code."),
          QStringLiteral("用于登录您的账户并向您发送验证码。"))},
      {glyph(kDevicesGlyph),
       tr(QStringLiteral("Сведения об устройстве"), QStringLiteral("Device information"), QStringLiteral("设备信息")),
       tr(QStringLiteral("Система, модель и версия приложения — чтобы различать ваши устройства в аккаунте."),
          QStringLiteral("System, model and app version — to tell your devices apart in your account."),
          QStringLiteral("系统、型号和应用版本——用于在账户中区分您的各台设备。"))},
      {glyph(kSpeedometerGlyph),
       tr(QStringLiteral("Качество связи"), QStringLiteral("Connection quality"), QStringLiteral("连接质量")),
       tr(QStringLiteral("Чтобы подобрать и проверить маршрут, Brio учитывает тип сети, результаты попыток, текущий "
                         "сервер и объём переданных и полученных данных по устройству."),
          QStringLiteral("To select and check a route, Brio records network type, connection attempts, the current "
                         "server and the amount of data sent and received per device."),
          QStringLiteral("为选择和检查线路，Brio 会按设备记录网络类型、连接尝试、当前服务器和收发的数据量。"))},
      {glyph(kPinGlyph),
       tr(QStringLiteral("Регион и город"), QStringLiteral("Region and city"), QStringLiteral("地区和城市")),
       tr(QStringLiteral("Только если вы разрешите: регион, ближайший город и оператор связи, без точного адреса. "
                         "Тоже только в общей статистике."),
          QStringLiteral("Only if you allow it: your region, the nearest city and your network operator, never your "
                         "exact address. Also only in overall statistics."),
          QStringLiteral("仅在您允许时：地区、最近的城市和网络运营商，不含精确地址。同样仅用于总体统计。"))},
      {glyph(kBubbleGlyph), tr(QStringLiteral("Переписка"), QStringLiteral("Conversations"), QStringLiteral("对话")),
       tr(QStringLiteral("Когда вы пишете поддержке, оператор видит сообщение в Telegram. Переписка сохраняется в "
                         "вашем аккаунте Brio. Уведомление Apple содержит число непрочитанных и ссылку на чат. Текст "
                         "виден в приложении. Помощник отвечает в отдельном чате."),
          QStringLiteral("A support agent receives your message in Telegram. Your conversation is saved in your Brio "
                         "account. Apple notifications carry the unread count and open the chat. The message text is "
                         "shown in the app. The assistant has a separate chat."),
          QStringLiteral("客服会在 Telegram 中收到您的消息。对话保存在您的 Brio 账户中。Apple "
                         "通知包含未读数量，可打开聊天。请在应用内查看消息正文。助手使用单独的聊天。"))},
      {glyph(kBellGlyph), tr(QStringLiteral("Уведомления"), QStringLiteral("Notifications"), QStringLiteral("通知")),
       tr(QStringLiteral("Чтобы присылать напоминания и ответы, если вы их включили."),
          QStringLiteral("To send reminders and replies, if you turned them on."),
          QStringLiteral("用于发送提醒和回复（如果您已开启）。"))},
  };
}

// The container is kept by reference and read again in accept(), so it must outlive the model.
PrivacyNoticeModel::PrivacyNoticeModel(ProviderContainer& providers, QObject* parent)
    : TextsModel(providers, parent), providers_(providers) {}

QString PrivacyNoticeModel::title() const {
  // The qualified name is needed in the members of this class: a plain tr would find the static
  // QObject::tr first, which takes other arguments. The free functions above have no such member
  // in scope and can call tr directly.
  return kalo::app::tr(QStringLiteral("Ваши данные"), QStringLiteral("Your data"), QStringLiteral("您的数据"));
}

QString PrivacyNoticeModel::lead() const {
  return kalo::app::tr(QStringLiteral("Коротко о том, что использует приложение и зачем:"),
                       QStringLiteral("In short: what the app uses and why:"),
                       QStringLiteral("简要说明：应用会使用哪些数据，以及用途："));
}

// Converts the structs for QML, which reads each entry as an object. The three keys are the
// contract with the QML side: a key renamed only here would read as undefined there, with no
// compile error.
QVariantList PrivacyNoticeModel::items() const {
  QVariantList out;
  // The loop binds the returned vector itself, which keeps it alive until the last item is done.
  for (const PrivacyNoticeItem& item : privacyNoticeItems()) {
    out.push_back(QVariantMap{{QStringLiteral("icon"), item.icon},
                              {QStringLiteral("title"), item.title},
                              {QStringLiteral("text"), item.text}});
  }
  return out;
}

QString PrivacyNoticeModel::closing() const {
  return kalo::app::tr(
      QStringLiteral("Мы не видим, какие сайты вы открываете и что делаете в сети, и не записываем это. Мы не продаём "
                     "ваши данные."),
      QStringLiteral("We don't see which sites you open or what you do online, and we don't record it. We don't sell "
                     "your data."),
      QStringLiteral("我们看不到您访问哪些网站、在网上做什么，也不会记录这些内容。我们不会出售您的数据。"));
}

QString PrivacyNoticeModel::policyLabel() const {
  return kalo::app::tr(QStringLiteral("Политика конфиденциальности"), QStringLiteral("Privacy policy"),
                       QStringLiteral("隐私政策"));
}

QString PrivacyNoticeModel::continueLabel() const {
  return kalo::app::tr(QStringLiteral("Продолжить"), QStringLiteral("Continue"), QStringLiteral("继续"));
}

void PrivacyNoticeModel::accept() {
  // The provider is looked up when the lambda runs, through the captured `this`, so the model has
  // to be alive then. The model keeps no accepted flag of its own; the change shows in the
  // provider's state.
  runDetached("Accepting the privacy notice", [this] { return providers_.read(privacyNoticeProvider).accept(); });
}

void PrivacyNoticeModel::openPolicy() {
  // The address is worked out now, at the call, and `link` holds it by value. `this` is not
  // captured, so the coroutine does not depend on the model. Captures live in the lambda object
  // and not in the coroutine frame, so `link` can be read only while that object exists.
  runDetached("Opening the privacy policy", [link = QUrl(Brand::privacyPolicy())]() -> QCoro::Task<> {
    co_await openLinkOutside(link);  // a page that does not open is not reported
  });
}

}  // namespace kalo::app
