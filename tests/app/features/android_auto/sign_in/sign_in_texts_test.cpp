/*
 * Checks the wording of the sign-in screen in Russian, English and Chinese: refusals, the login
 * prompt, and the subtitle, buttons and hint of each step. The wording tests hand a callable to
 * one helper, which switches the current language three times and calls it again after each
 * switch, so a text fixed too early shows up in the wrong language. That language is state outside
 * the fixture, which therefore saves it before a test body and puts it back afterwards. The table
 * tests give each row a label, so a failure names its case.
 */
#include "app/features/android_auto/sign_in/sign_in_texts.h"

#include "app/core/i18n/app_lang.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kalo::app {
namespace {

QString u(const char* utf8) { return QString::fromUtf8(utf8); }

// Makes the languages of a test its own.
class SignInTextsTest : public ::testing::Test {
 protected:
  // Runs after the body even when an assertion has failed. expectWorded() leaves Chinese as the
  // current language, so without this line the next test in the process would start in it.
  ~SignInTextsTest() override { setCurrentLang(previous_); }

  // Expects `text()` to give `ru`, `en` and `zh` in their languages
  // (compared as UTF-8, so that a failure shows the texts).
  template <typename Text>
  void expectWorded(const Text& text, const char* ru, const char* en, const char* zh, const std::string& what) {
    // The callable has to build its text anew on each call: a string made beforehand would be
    // compared in one language three times. EXPECT is used instead of ASSERT, so one wrong
    // translation does not hide the other two.
    setCurrentLang(AppLang::ru);
    EXPECT_EQ(text().toStdString(), ru) << what << " (ru)";
    setCurrentLang(AppLang::en);
    EXPECT_EQ(text().toStdString(), en) << what << " (en)";
    setCurrentLang(AppLang::zh);
    EXPECT_EQ(text().toStdString(), zh) << what << " (zh)";
  }

  // Read while the fixture is being constructed, before the test body can switch the language,
  // which makes it the value to return to.
  const AppLang previous_ = currentLang();
};

// Each row builds an error, turns it into a message and checks its three wordings. Codes with a
// text of their own keep it whatever the status; the general texts are chosen by the status and
// quote it, as in "error 502".
TEST_F(SignInTextsTest, EveryRefusalHasItsMessageInEachLanguage) {
  struct Case {
    AuthErrorCode code;
    // None in the network row, whose text quotes no number.
    std::optional<int> status;
    // The wait in seconds that the refusal names. One cooldown row gives 42 and shows 42; the
    // other gives none and shows the default of 60.
    std::optional<std::int64_t> retryAfter;
    const char* ru;
    const char* en;
    const char* zh;
  };
  // The last five rows fix the edge between the two general messages: 499 still reads "Sign-in
  // failed", while 500 reads "temporarily unavailable". emailSendFailed stands there twice, with
  // 502 and with 400, and gets a different message each time, so for it the status decides and not
  // the code.
  const Case cases[] = {
      {AuthErrorCode::tolvaEmailTooLong, 422, std::nullopt,
       "Для входа в Tolva адрес почты должен занимать не больше 60 байт.",
       "Use an email address of up to 60 bytes to sign in to Tolva.", "用于登录 Tolva 的邮箱地址不能超过 60 字节。"},
      {AuthErrorCode::botStartRequired, 409, std::nullopt, "Для этого аккаунта вход по почте пока недоступен.",
       "Email sign-in is not available for this account yet.", "此账户暂不支持邮箱登录。"},
      {AuthErrorCode::otpWrong, 400, std::nullopt, "Неверный код. Попробуйте ещё раз.", "Wrong code. Please try again.",
       "验证码错误，请重试。"},
      {AuthErrorCode::otpExpired, 410, std::nullopt, "Код истёк. Запросите новый.",
       "The code has expired. Request a new one.", "验证码已过期，请重新获取。"},
      {AuthErrorCode::otpExhausted, 429, std::nullopt, "Попытки закончились. Запросите новый код.",
       "No attempts left. Request a new code.", "尝试次数已用完，请重新获取验证码。"},
      {AuthErrorCode::otpCooldown, 429, 42, "Новый код можно получить через 42 с.", "You can get a new code in 42 s.",
       "42 秒后可重新获取验证码。"},
      {AuthErrorCode::otpCooldown, 429, std::nullopt, "Новый код можно получить через 60 с.",
       "You can get a new code in 60 s.", "60 秒后可重新获取验证码。"},
      {AuthErrorCode::network, std::nullopt, std::nullopt, "Нет связи с сервером. Проверьте интернет.",
       "No connection to the server. Check your internet.", "无法连接服务器，请检查网络。"},
      {AuthErrorCode::emailSendFailed, 502, std::nullopt,
       "Сервис входа временно недоступен (ошибка 502). Попробуйте позже.",
       "Sign-in is temporarily unavailable (error 502). Please try again later.",
       "登录服务暂时不可用（错误 502），请稍后再试。"},
      {AuthErrorCode::emailSendFailed, 400, std::nullopt,
       "Вход не удался (ошибка 400). Попробуйте ещё раз, а если повторится — напишите в поддержку.",
       "Sign-in failed (error 400). Please try again, and if it happens again, contact support.",
       "登录失败（错误 400）。请重试；如再次出现，请联系客服。"},
      {AuthErrorCode::refreshInvalid, 401, std::nullopt,
       "Вход не удался (ошибка 401). Попробуйте ещё раз, а если повторится — напишите в поддержку.",
       "Sign-in failed (error 401). Please try again, and if it happens again, contact support.",
       "登录失败（错误 401）。请重试；如再次出现，请联系客服。"},
      {AuthErrorCode::accountInactive, 499, std::nullopt,
       "Вход не удался (ошибка 499). Попробуйте ещё раз, а если повторится — напишите в поддержку.",
       "Sign-in failed (error 499). Please try again, and if it happens again, contact support.",
       "登录失败（错误 499）。请重试；如再次出现，请联系客服。"},
      {AuthErrorCode::unknown, 500, std::nullopt, "Сервис входа временно недоступен (ошибка 500). Попробуйте позже.",
       "Sign-in is temporarily unavailable (error 500). Please try again later.",
       "登录服务暂时不可用（错误 500），请稍后再试。"},
  };
  for (const Case& c : cases) {
    // The service's own text is the same in each row and occurs in no expected wording, so the
    // comparison also proves that it does not reach the user.
    const AuthApiException error(c.code, u("the service's own words"), c.retryAfter, c.status);
    // Chosen once, worded in whichever language is current when read.
    const SignInMessage chosen = message(error);
    expectWorded([&] { return chosen.text(); }, c.ru, c.en, c.zh, error.toString().toStdString());
  }
}

// The number of seconds and the message are worked out by separate calls and must agree, or the
// screen would name one wait and count down another. The messages are compared as values, not as
// texts, so the test need not set a language.
TEST_F(SignInTextsTest, TheCooldownNamesTheWaitItImposes) {
  const AuthApiException given(AuthErrorCode::otpCooldown, u("wait"), 42, 429);
  const AuthApiException none(AuthErrorCode::otpCooldown, u("wait"), std::nullopt, 429);
  EXPECT_EQ(cooldownSeconds(given), 42);
  EXPECT_EQ(cooldownSeconds(none), 60);
  EXPECT_EQ(message(given), SignInMessage::cooldown(42));
  EXPECT_EQ(message(none), SignInMessage::cooldown(60));
}

TEST_F(SignInTextsTest, TheLoginMessageNamesTheLabelOfItsLanguage) {
  struct Case {
    LoginMethods offered;
    const char* ru;
    const char* en;
    const char* zh;
  };
  // The four rows are all the combinations of the two flags. The first value in the braces is
  // e-mail and the second usernames, so {false, true} reads "Telegram ID or @username". The
  // Telegram ID is named in each row, as it needs no flag.
  const Case cases[] = {
      {{true, true},
       "Введите Telegram ID, @username или email.",
       "Enter Telegram ID, @username or email.",
       "请输入 Telegram ID、@用户名或邮箱。"},
      {{false, true},
       "Введите Telegram ID или @username.",
       "Enter Telegram ID or @username.",
       "请输入 Telegram ID 或 @用户名。"},
      {{true, false}, "Введите Telegram ID или email.", "Enter Telegram ID or email.", "请输入 Telegram ID 或邮箱。"},
      {{false, false}, "Введите Telegram ID.", "Enter Telegram ID.", "请输入 Telegram ID。"},
  };
  for (const Case& c : cases) {
    const SignInMessage chosen = SignInMessage::enterLogin(c.offered);
    // std::to_string turns a bool into 0 or 1, so a failing row is labelled for example "email 1,
    // usernames 0".
    expectWorded([&] { return chosen.text(); }, c.ru, c.en, c.zh,
                 "email " + std::to_string(c.offered.email) + ", usernames " + std::to_string(c.offered.username));
  }
}

TEST_F(SignInTextsTest, TheScreenTextsFollowTheStepAndTheLogin) {
  const QString bot = u("@kalo_bot");
  // With the Telegram method the form of the login picks the text: plain digits such as "123" are
  // an ID, and the subtitle repeats them.
  expectWorded([&] { return codeSubtitle(LoginMethod::telegram, u("123"), bot); },
               "Введите код от @kalo_bot для ID 123.", "Enter the code from @kalo_bot for ID 123.",
               "请输入 @kalo_bot 发给 ID 123 的验证码。", "subtitle, ID");
  // The same digits behind an "@" count as a username. That text gives steps for starting the bot
  // and does not repeat the login.
  expectWorded([&] { return codeSubtitle(LoginMethod::telegram, u("@123"), bot); },
               "Откройте @kalo_bot в Telegram и введите код из чата. Если код не пришёл, нажмите «Старт» в боте и "
               "запросите код ещё раз.",
               "Open @kalo_bot in Telegram and enter the code from the chat. If it hasn\u2019t arrived, tap Start in "
               "the bot and request a new code.",
               "请打开 Telegram 的 @kalo_bot 并输入聊天中的验证码。若未收到，请在机器人中点击\u201C开始\u201D并重新获取"
               "验证码。",
               "subtitle, username");
  expectWorded([&] { return codeSubtitle(LoginMethod::email, u("a@b.co"), bot); }, "Введите код из письма на a@b.co.",
               "Enter the code sent to a@b.co.", "请输入发送至 a@b.co 的验证码。", "subtitle, e-mail");
  // A name without "@" is a username as well, so "john" and "123" differ here only in being digits
  // or not.
  expectWorded([&] { return changeButtonText(LoginMethod::telegram, u("john")); }, "Изменить имя", "Change username",
               "更改用户名", "change, username");
  expectWorded([&] { return changeButtonText(LoginMethod::telegram, u("123")); }, "Изменить ID", "Change ID", "更改 ID",
               "change, ID");
  // With the e-mail method the button names the e-mail; the same "john" at the start of the
  // address does not make it a username.
  expectWorded([&] { return changeButtonText(LoginMethod::email, u("john@b.co")); }, "Изменить email", "Change email",
               "更改邮箱", "change, e-mail");
  // One second is the last value that still counts down. Zero, in the next check, already offers a
  // new code, so no text ever reads "in 0 s".
  expectWorded([&] { return resendButtonText(1); }, "Новый код через 1 с", "New code in 1 s", "1 秒后可重新获取",
               "resend, counting");
  expectWorded([&] { return resendButtonText(0); }, "Получить новый код", "Get a new code", "重新获取验证码", "resend");
  expectWorded([&] { return mainButtonText(true); }, "Подождите\u2026", "Please wait\u2026", "请稍候\u2026", "busy");
  expectWorded(
      [&] {
        return botButtonText(true, LoginMethods{true, true});
      },
      "Открыть Telegram-бота", "Open Telegram bot", "打开 Telegram 机器人", "bot, code step");
  expectWorded(
      [&] {
        return botButtonText(false, LoginMethods{true, true});
      },
      "Создать аккаунт через Telegram", "Create account with Telegram", "通过 Telegram 创建账户", "bot, login step");
  // The step flag is the same as in the "code step" check above, yet the text differs: when
  // neither e-mail nor usernames are offered, that outranks the step.
  expectWorded(
      [&] {
        return botButtonText(true, LoginMethods{false, false});
      },
      "Создать аккаунт", "Create account", "创建账户", "bot, IDs only");
  expectWorded(
      [&] {
        return loginHint(LoginMethods{false, false}, bot);
      },
      "В боте нажмите «Старт», затем вернитесь в приложение.",
      "In the bot, tap \u201CStart\u201D, then come back to the app.",
      "在机器人中点击\u201C开始\u201D（Start），然后返回应用。", "hint, IDs only");
  // With e-mail offered the hint explains the mailed code and leaves the bot out. The bot's name
  // is passed in both hint checks but appears in neither text.
  expectWorded(
      [&] {
        return loginHint(LoginMethods{true, false}, bot);
      },
      "Для входа или регистрации в Tolva введите email. Код придёт на почту.",
      "Enter your email to sign in or register with Tolva. We\u2019ll email you a code.",
      "输入邮箱以登录或注册 Tolva，验证码将发送至您的邮箱。", "hint, e-mail");
}

}  // namespace
}  // namespace kalo::app
