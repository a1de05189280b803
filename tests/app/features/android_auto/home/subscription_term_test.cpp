/*
 * Checks how the time left on a subscription is worded, first through the plain label function and
 * then through the state object that holds an expiry or a fallback text. Tables of durations and
 * expected texts drive the wording checks, while the state object runs on a clock the tests move
 * by hand and reports repaints to a counter. The interface language is shared by the whole
 * process, so it is set through a scoped guard before any text is asked for.
 */
#include "app/features/android_auto/home/subscription_term.h"

#include "app/core/i18n/app_lang.h"

#include <gtest/gtest.h>

#include <string>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;

// Sets the interface language for one test and puts the earlier one back.
class InLanguage {
 public:
  // The earlier language is read in the initializer, before the body replaces it; the other way
  // round, the destructor would restore the test's own language.
  explicit InLanguage(AppLang lang) : before_(currentLang()) { setCurrentLang(lang); }
  ~InLanguage() { setCurrentLang(before_); }

 private:
  AppLang before_;
};

// As UTF-8, so the label compares directly with the Russian and Chinese literals.
std::string label(std::chrono::milliseconds remaining) { return subscriptionTimeLabel(remaining).toStdString(); }

TEST(SubscriptionTimeLabel, ReadsDaysHoursAndMinutesInEachLanguage) {
  struct Case {
    AppLang lang;
    std::chrono::milliseconds remaining;
    const char* text;
  };
  // Units round down and zero parts are dropped: 48 h 59 min 59 s is 2 days and 0 hours, so only
  // the days show. 60 s is the shortest time given as a minute, and zero or less counts as
  // expired.
  const Case cases[] = {
      {AppLang::en, 60s, "Subscription: 1 minute left"},
      {AppLang::en, 59'900ms, "Less than a minute of subscription left"},
      {AppLang::en, 0ms, "Your subscription has expired"},
      {AppLang::en, -5s, "Your subscription has expired"},
      {AppLang::en, 24h + 30min, "Subscription: 1 day left"},  // a day or more shows no minutes
      {AppLang::en, 25h + 10min, "Subscription: 1 day 1 hour left"},
      {AppLang::en, 5h, "Subscription: 5 hours left"},  // no zero minutes
      {AppLang::en, 2h + 1min, "Subscription: 2 hours 1 minute left"},
      {AppLang::en, 48h + 59min + 59s, "Subscription: 2 days left"},
      {AppLang::ru, 25h + 10min, "До конца подписки — 1 день 1 час"},
      {AppLang::ru, 30s, "До конца подписки меньше минуты"},
      {AppLang::ru, -1ms, "Срок подписки истёк"},
      {AppLang::zh, 3 * 24h + 4h, "订阅剩余 3 天 4 小时"},
      {AppLang::zh, 45min, "订阅剩余 45 分钟"},
      {AppLang::zh, 10s, "订阅剩余不到一分钟"},
      {AppLang::zh, 0ms, "订阅已到期"},
  };
  for (const Case& c : cases) {
    InLanguage lang(c.lang);
    EXPECT_EQ(label(c.remaining), c.text) << c.remaining.count() << " ms";
  }
}

TEST(SubscriptionTimeLabel, RussianTakesItsThreePluralForms) {
  InLanguage lang(AppLang::ru);
  struct Case {
    std::int64_t n;
    const char* days;
    const char* hours;
    const char* minutes;
  };
  // The last two digits decide: 21 and 101 take the form of 1, but 11 and 111 take that of 5, as
  // do 12, 14 and 112. Hours and minutes are empty where the number would spill into a larger
  // unit: 101 hours would read as 4 days 5 hours.
  const Case cases[] = {
      {1, "1 день", "1 час", "1 минута"},
      {21, "21 день", "21 час", "21 минута"},
      {101, "101 день", "", ""},
      {2, "2 дня", "2 часа", "2 минуты"},
      {3, "3 дня", "3 часа", "3 минуты"},
      {4, "4 дня", "4 часа", "4 минуты"},
      {22, "22 дня", "22 часа", "22 минуты"},
      {5, "5 дней", "5 часов", "5 минут"},
      {11, "11 дней", "11 часов", "11 минут"},
      {12, "12 дней", "12 часов", "12 минут"},
      {14, "14 дней", "14 часов", "14 минут"},
      {111, "111 дней", "", ""},
      {112, "112 дней", "", ""},
  };
  const std::string prefix = "До конца подписки — ";
  for (const Case& c : cases) {
    EXPECT_EQ(label(std::chrono::hours(24 * c.n)), prefix + c.days);
    if (*c.hours) {
      EXPECT_EQ(label(std::chrono::hours(c.n)), prefix + c.hours) << c.n;
    }
    if (*c.minutes) {
      EXPECT_EQ(label(std::chrono::minutes(c.n)), prefix + c.minutes) << c.n;
    }
  }
}

TEST(SubscriptionTerm, StateTextsAreWordedInTheLanguageOfTheMoment) {
  struct Case {
    // Called for its text rather than holding one, so the same value can be asked again in each
    // language.
    TermFallback text;
    const char* en;
    const char* ru;
    const char* zh;
  };
  for (const Case& c :
       {Case{unknownTerm, "Subscription term not known yet", "Срок подписки пока неизвестен", "暂时无法获取订阅期限"},
        Case{checkingTerm, "Checking your subscription…", "Проверяем срок подписки…", "正在检查订阅…"},
        Case{inactiveTerm, "Subscription inactive", "Подписка неактивна", "订阅未激活"},
        Case{unlimitedTerm, "Your subscription has no end date", "Бессрочная подписка", "订阅永久有效"}}) {
    for (auto [lang, text] :
         {std::pair{AppLang::en, c.en}, std::pair{AppLang::ru, c.ru}, std::pair{AppLang::zh, c.zh}}) {
      // Must be in place before the call below, since the wording is chosen when the text is asked
      // for.
      InLanguage in(lang);
      EXPECT_EQ(c.text().toStdString(), text);
    }
  }
}

class TermTest : public ::testing::Test {
 protected:
  // Milliseconds, read by term_ through its clock callback, so adding to it moves time on.
  // Declared before term_, as are the counter and the language, so they are ready when it is built
  // and outlive it.
  std::int64_t now_ = 1'700'000'000'000;
  int repaints_ = 0;
  InLanguage lang_{AppLang::en};
  SubscriptionTerm term_{[this] { ++repaints_; }, [this] { return now_; }};
};

TEST_F(TermTest, ATickEverySecondRepaintsOnlyWhenTheMinuteChanges) {
  // 3'660'000 ms, which is 61 minutes. The first tick leaves 60 min 59 s and changes the text; the
  // sixtieth leaves exactly 60 min, still "1 hour", so the loop adds one repaint to the one from
  // set.
  term_.set(now_ + 61'000 * 60, unknownTerm);  // 1 h 1 min and a little
  EXPECT_EQ(term_.text().toStdString(), "Subscription: 1 hour 1 minute left");
  EXPECT_EQ(repaints_, 1);
  for (int second = 0; second < 60; ++second) {
    now_ += 1000;
    term_.tick();
  }
  EXPECT_EQ(repaints_, 2) << "60 ticks in a minute: one repaint";
  EXPECT_EQ(term_.text().toStdString(), "Subscription: 1 hour left");
}

TEST_F(TermTest, WithoutAnExpiryItShowsItsFallbackAndATickChangesNothing) {
  EXPECT_EQ(term_.label().toStdString(), "Checking your subscription…");  // as the state is made
  term_.set(std::nullopt, unlimitedTerm);
  EXPECT_EQ(term_.text().toStdString(), "Your subscription has no end date");
  EXPECT_FALSE(term_.endsSoon()) << "an unlimited subscription never ends soon";
  const int before = repaints_;
  now_ += 3'600'000;
  term_.tick();
  EXPECT_EQ(repaints_, before);
  term_.set(std::nullopt, unlimitedTerm);  // the same text again: no repaint
  EXPECT_EQ(repaints_, before);
}

TEST_F(TermTest, EndsSoonWithLessThanSevenDaysLeftOrPast) {
  struct Case {
    // Time left from now_, negative once past; null means no expiry.
    std::optional<std::int64_t> leftMs;
    bool soon;
  };
  const std::int64_t hour = 3'600'000;
  // The bound is strict: exactly seven days left is not yet soon, while an expiry already past
  // still is.
  for (const Case& c : {Case{6 * 24 * hour, true}, Case{6 * 24 * hour + 23 * hour, true}, Case{7 * 24 * hour, false},
                        Case{7 * 24 * hour + 1, false}, Case{-hour, true}, Case{-2 * 24 * hour, true}, Case{0, true},
                        Case{std::nullopt, false}}) {
    term_.set(c.leftMs ? std::optional<std::int64_t>(now_ + *c.leftMs) : std::nullopt, unknownTerm);
    EXPECT_EQ(term_.endsSoon(), c.soon) << (c.leftMs ? *c.leftMs : -1);
  }
}

}  // namespace
}  // namespace kalo::app
