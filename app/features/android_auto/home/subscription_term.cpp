/*
 * Words the time left on a subscription, or a state text, in Russian, English or Chinese, and
 * remembers the text last shown. set() stores the expiry and the fallback, builds the text through
 * label() and asks for a repaint only if it differs. tick() feeds the same expiry back through
 * set(), so the clock alone moves the text on.
 */
#include "app/features/android_auto/home/subscription_term.h"

#include "app/core/i18n/app_lang.h"

#include <QStringList>

namespace kalo::app {

namespace {

// Russian plural forms: one (1, 21, 101), few (2–4, 22) and many (5–20,
// 11–14, 111–114 and the rest).
QString russianForm(std::int64_t n, const char* one, const char* few, const char* many) {
  // The teens must be tested before the last digit: 111 gives lastTwo 11 and takes many, while 121
  // gives lastTwo 21 and last 1 and takes one.
  const std::int64_t lastTwo = n % 100;
  const std::int64_t last = n % 10;
  if (lastTwo >= 11 && lastTwo <= 14) return QString::fromUtf8(many);
  if (last == 1) return QString::fromUtf8(one);
  if (last >= 2 && last <= 4) return QString::fromUtf8(few);
  return QString::fromUtf8(many);
}

// One unit's word forms as UTF-8 literals; Chinese needs a single form because the word does not
// change with the number.
struct Unit {
  const char* enOne;
  const char* enMany;
  const char* ruOne;
  const char* ruFew;
  const char* ruMany;
  const char* zh;
};
constexpr Unit kDay{"day", "days", "день", "дня", "дней", "天"};
constexpr Unit kHour{"hour", "hours", "час", "часа", "часов", "小时"};
constexpr Unit kMinute{"minute", "minutes", "минута", "минуты", "минут", "分钟"};

QString part(std::int64_t n, const Unit& unit) {
  QString word;
  switch (currentLang()) {
    case AppLang::en: word = QString::fromUtf8(n == 1 ? unit.enOne : unit.enMany); break;
    case AppLang::ru: word = russianForm(n, unit.ruOne, unit.ruFew, unit.ruMany); break;
    case AppLang::zh: word = QString::fromUtf8(unit.zh); break;
  }
  return QString::number(n) + QLatin1Char(' ') + word;
}

}  // namespace

QString subscriptionTimeLabel(std::chrono::milliseconds remaining) {
  using namespace std::chrono;
  if (remaining <= milliseconds::zero()) {
    return tr(QStringLiteral("Срок подписки истёк"), QStringLiteral("Your subscription has expired"),
              QStringLiteral("订阅已到期"));
  }
  // The cast drops the fraction, so 59,999 ms counts as 0 minutes and gets the wording below
  // instead of an empty list of units.
  const std::int64_t minutesTotal = duration_cast<minutes>(remaining).count();
  if (minutesTotal == 0) {
    return tr(QStringLiteral("До конца подписки меньше минуты"),
              QStringLiteral("Less than a minute of subscription left"), QStringLiteral("订阅剩余不到一分钟"));
  }
  const std::int64_t hoursTotal = duration_cast<hours>(remaining).count();
  // For 1,563 minutes: 26 hours, so 1 day, 2 hours left and 1,563 − 1,560 = 3 minutes left.
  const std::int64_t days = hoursTotal / 24;
  const std::int64_t hoursLeft = hoursTotal - 24 * days;
  const std::int64_t minutesLeft = minutesTotal - 60 * hoursTotal;
  QStringList parts;
  // Zero units are left out, and minutes show only below one day, so the example reads "1 day 2
  // hours". At least one unit remains, since minutesTotal is 1 or more here.
  if (days > 0) parts << part(days, kDay);
  if (hoursLeft > 0) parts << part(hoursLeft, kHour);
  if (days == 0 && minutesLeft > 0) parts << part(minutesLeft, kMinute);
  const QString joined = parts.join(QLatin1Char(' '));
  return tr(QStringLiteral("До конца подписки — ") + joined,
            QStringLiteral("Subscription: ") + joined + QStringLiteral(" left"), QStringLiteral("订阅剩余 ") + joined);
}

QString unknownTerm() {
  return tr(QStringLiteral("Срок подписки пока неизвестен"), QStringLiteral("Subscription term not known yet"),
            QStringLiteral("暂时无法获取订阅期限"));
}

QString checkingTerm() {
  return tr(QStringLiteral("Проверяем срок подписки…"), QStringLiteral("Checking your subscription…"),
            QStringLiteral("正在检查订阅…"));
}

QString inactiveTerm() {
  return tr(QStringLiteral("Подписка неактивна"), QStringLiteral("Subscription inactive"),
            QStringLiteral("订阅未激活"));
}

QString unlimitedTerm() {
  return tr(QStringLiteral("Бессрочная подписка"), QStringLiteral("Your subscription has no end date"),
            QStringLiteral("订阅永久有效"));
}

SubscriptionTerm::SubscriptionTerm(std::function<void()> repaint, std::function<std::int64_t()> nowMs)
    : repaint_(std::move(repaint)), nowMs_(std::move(nowMs)) {}

QString SubscriptionTerm::label() const {
  if (!expiresAtMs_) return fallback_();
  return subscriptionTimeLabel(std::chrono::milliseconds(*expiresAtMs_ - nowMs_()));
}

// Without an expiry, whileUnknown must point to a function, because label() calls it at once.
void SubscriptionTerm::set(std::optional<std::int64_t> expiresAtMs, TermFallback whileUnknown) {
  expiresAtMs_ = expiresAtMs;
  fallback_ = whileUnknown;
  QString now = label();
  if (now == text_) return;
  // Stored before the callback runs, so a repaint that reads text() gets the new wording.
  text_ = std::move(now);
  repaint_();
}

void SubscriptionTerm::tick() {
  // The fallback passed here is not shown while the expiry is set, but fallback() returns it from
  // then on.
  if (expiresAtMs_) set(expiresAtMs_, unknownTerm);
}

bool SubscriptionTerm::endsSoon() const {
  // Exactly 604,800,000 ms left is not yet soon; a past expiry gives a negative difference and is.
  return expiresAtMs_ && *expiresAtMs_ - nowMs_() < std::chrono::milliseconds(kEndsSoon).count();
}

}  // namespace kalo::app
