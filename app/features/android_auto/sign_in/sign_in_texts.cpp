/*
 * Turns sign-in outcomes and screen state into text in Russian, English and Chinese, given to tr
 * in that order. A refusal enters through message(), which reduces the exception to a
 * SignInMessage: a kind plus the numbers or methods its sentence needs. Nothing is worded at that
 * point; text() builds the sentence when called, so one stored message can be read again in
 * another language. The free functions do the same for titles, labels, buttons and hints and keep
 * no state, so callers ask again after a change.
 */
#include "app/features/android_auto/sign_in/sign_in_texts.h"

#include "app/core/i18n/app_lang.h"
#include "app/features/android_auto/sign_in/login_input_rules.h"

namespace kalo::app {

namespace {

// Gives plain decimal digits without grouping or locale rules, so 1200 reads "1200" in each
// language. The int status codes widen to 64 bits on the way in, which lets seconds and statuses
// share it.
QString number(std::int64_t value) { return QString::number(value); }

}  // namespace

// The kind goes in through the constructor and the parameter after it, so the fields this kind
// does not use keep their defaults. Equality compares every field, so cooldowns of 30 and 45
// seconds are different messages although their kind is the same.
SignInMessage SignInMessage::cooldown(std::int64_t seconds) {
  SignInMessage message(Kind::otpCooldown);
  message.seconds_ = seconds;
  return message;
}

SignInMessage SignInMessage::serviceUnavailable(int status) {
  SignInMessage message(Kind::serviceUnavailable);
  message.status_ = status;
  return message;
}

SignInMessage SignInMessage::signInFailed(int status) {
  SignInMessage message(Kind::signInFailed);
  message.status_ = status;
  return message;
}

// The methods are copied at the moment of the error. If others are offered later, this message
// goes on naming those that applied when it was made.
SignInMessage SignInMessage::enterLogin(LoginMethods offered) {
  SignInMessage message(Kind::enterLogin);
  message.offered_ = offered;
  return message;
}

QString SignInMessage::text() const {
  // There is no default label: the cases cover each kind, so a compiler that warns about unhandled
  // enumerators can point at a newly added one. A kind without a case here would end in the empty
  // text after the switch.
  switch (kind_) {
    case Kind::botStartRequired:
      return tr(QStringLiteral("Для этого аккаунта вход по почте пока недоступен."),
                QStringLiteral("Email sign-in is not available for this account yet."),
                QStringLiteral("此账户暂不支持邮箱登录。"));
    case Kind::otpWrong:
      return tr(QStringLiteral("Неверный код. Попробуйте ещё раз."), QStringLiteral("Wrong code. Please try again."),
                QStringLiteral("验证码错误，请重试。"));
    case Kind::otpExpired:
      return tr(QStringLiteral("Код истёк. Запросите новый."),
                QStringLiteral("The code has expired. Request a new one."),
                QStringLiteral("验证码已过期，请重新获取。"));
    case Kind::otpExhausted:
      return tr(QStringLiteral("Попытки закончились. Запросите новый код."),
                QStringLiteral("No attempts left. Request a new code."),
                QStringLiteral("尝试次数已用完，请重新获取验证码。"));
    case Kind::otpCooldown:
      // The number is joined into each language's own sentence, since the Chinese wording starts
      // with it: 45 gives "You can get a new code in 45 s." It is the wait as first reported and
      // does not count down; resendButtonText shows the running value.
      return tr(QStringLiteral("Новый код можно получить через ") + number(seconds_) + QStringLiteral(" с."),
                QStringLiteral("You can get a new code in ") + number(seconds_) + QStringLiteral(" s."),
                number(seconds_) + QStringLiteral(" 秒后可重新获取验证码。"));
    case Kind::network:
      return tr(QStringLiteral("Нет связи с сервером. Проверьте интернет."),
                QStringLiteral("No connection to the server. Check your internet."),
                QStringLiteral("无法连接服务器，请检查网络。"));
    case Kind::serviceUnavailable:
      return tr(QStringLiteral("Сервис входа временно недоступен (ошибка ") + number(status_) +
                    QStringLiteral("). Попробуйте позже."),
                QStringLiteral("Sign-in is temporarily unavailable (error ") + number(status_) +
                    QStringLiteral("). Please try again later."),
                QStringLiteral("登录服务暂时不可用（错误 ") + number(status_) + QStringLiteral("），请稍后再试。"));
    case Kind::signInFailed:
      return tr(
          QStringLiteral("Вход не удался (ошибка ") + number(status_) +
              QStringLiteral("). Попробуйте ещё раз, а если повторится — напишите в поддержку."),
          QStringLiteral("Sign-in failed (error ") + number(status_) +
              QStringLiteral("). Please try again, and if it happens again, contact support."),
          QStringLiteral("登录失败（错误 ") + number(status_) + QStringLiteral("）。请重试；如再次出现，请联系客服。"));
    case Kind::emailTooLong:
      return tr(QStringLiteral("Для входа в Tolva адрес почты должен занимать не больше 60 байт."),
                QStringLiteral("Use an email address of up to 60 bytes to sign in to Tolva."),
                QStringLiteral("用于登录 Tolva 的邮箱地址不能超过 60 字节。"));
    case Kind::emailUnavailable:
      return tr(QStringLiteral("Вход по email пока недоступен. Введите Telegram ID или @username."),
                QStringLiteral("Email sign-in is currently unavailable. Enter your Telegram ID or @username."),
                QStringLiteral("邮箱登录暂未开放。请输入 Telegram ID 或 @用户名。"));
    case Kind::enterEmail:
      return tr(QStringLiteral("Введите адрес электронной почты."), QStringLiteral("Enter your email address."),
                QStringLiteral("请输入电子邮箱地址。"));
    case Kind::latinBeforeAt:
      return tr(QStringLiteral("В части адреса до @ используйте латиницу, цифры и знаки."),
                QStringLiteral("Use Latin letters, numbers and symbols before @."),
                QStringLiteral("邮箱地址中 @ 前请使用拉丁字母、数字及符号。"));
    case Kind::enterNumericId:
      return tr(QStringLiteral("Введите числовой Telegram ID."), QStringLiteral("Enter your numeric Telegram ID."),
                QStringLiteral("请输入数字形式的 Telegram ID。"));
    case Kind::enterLogin: {
      // The label is worded here and not stored, so it follows the language together with the
      // sentence around it. With usernames but not email offered, the English result is "Enter
      // Telegram ID or @username."
      const QString label = loginLabel(offered_);
      return tr(QStringLiteral("Введите ") + label + QStringLiteral("."),
                QStringLiteral("Enter ") + label + QStringLiteral("."),
                QStringLiteral("请输入 ") + label + QStringLiteral("。"));
    }
    case Kind::enterEmailCode:
      return tr(QStringLiteral("Введите код из письма."), QStringLiteral("Enter the code from your email."),
                QStringLiteral("请输入邮件中的验证码。"));
    case Kind::enterTelegramCode:
      return tr(QStringLiteral("Введите шесть цифр из сообщения бота."),
                QStringLiteral("Enter the six digits from the bot's message."),
                QStringLiteral("请输入机器人消息中的六位数字。"));
    case Kind::requestFailed:
      return tr(QStringLiteral("Не удалось запросить код. Попробуйте ещё раз."),
                QStringLiteral("Couldn't request a code. Please try again."),
                QStringLiteral("无法获取验证码，请重试。"));
    case Kind::verifyFailed:
      return tr(QStringLiteral("Не удалось завершить вход. Попробуйте ещё раз."),
                QStringLiteral("Couldn't finish signing in. Please try again."),
                QStringLiteral("无法完成登录，请重试。"));
  }
  return {};
}

std::int64_t cooldownSeconds(const AuthApiException& error) {
  // The default replaces an absent value, not a small one: a reply that says 0 stays 0. The login
  // state takes its countdown from this same function, so a change here moves both the message and
  // the timer.
  return error.retryAfterSeconds().value_or(kDefaultCooldownSeconds);
}

SignInMessage message(const AuthApiException& error) {
  using Kind = SignInMessage::Kind;
  // Codes with wording of their own return at once; the four that share a break leave the switch
  // and are told apart by HTTP status alone.
  switch (error.code()) {
    case AuthErrorCode::tolvaEmailTooLong: return emailLengthError();
    case AuthErrorCode::botStartRequired: return SignInMessage(Kind::botStartRequired);
    case AuthErrorCode::otpWrong: return SignInMessage(Kind::otpWrong);
    case AuthErrorCode::otpExpired: return SignInMessage(Kind::otpExpired);
    case AuthErrorCode::otpExhausted: return SignInMessage(Kind::otpExhausted);
    case AuthErrorCode::otpCooldown: return SignInMessage::cooldown(cooldownSeconds(error));
    case AuthErrorCode::network: return SignInMessage(Kind::network);
    case AuthErrorCode::emailSendFailed:
    case AuthErrorCode::refreshInvalid:
    case AuthErrorCode::accountInactive:
    case AuthErrorCode::unknown: break;
  }
  // Every refusal with a reply carries its status; 0 stands for none.
  const int status = error.statusCode().value_or(0);
  // A status of 503 gives "Sign-in is temporarily unavailable (error 503)" and 403 gives "Sign-in
  // failed (error 403)". A refusal without a status counts as 0, lands below 500 and takes the
  // second wording.
  return status >= 500 ? SignInMessage::serviceUnavailable(status) : SignInMessage::signInFailed(status);
}

SignInMessage emailLengthError() { return SignInMessage(SignInMessage::Kind::emailTooLong); }

QString loginLabel(LoginMethods offered) {
  // Both flags must be tested together first: each single test below is also true when both are
  // on, and would drop the other method from the label.
  if (offered.username && offered.email) {
    return tr(QStringLiteral("Telegram ID, @username или email"), QStringLiteral("Telegram ID, @username or email"),
              QStringLiteral("Telegram ID、@用户名或邮箱"));
  }
  if (offered.username) {
    return tr(QStringLiteral("Telegram ID или @username"), QStringLiteral("Telegram ID or @username"),
              QStringLiteral("Telegram ID 或 @用户名"));
  }
  if (offered.email) {
    return tr(QStringLiteral("Telegram ID или email"), QStringLiteral("Telegram ID or email"),
              QStringLiteral("Telegram ID 或邮箱"));
  }
  // A numeric ID is named in each branch above, so it is what remains when nothing else is
  // offered. The term is the same in the three languages and needs no tr.
  return QStringLiteral("Telegram ID");
}

QString signInTitle(bool codeStep, LoginMethod method) {
  if (!codeStep) return tr(QStringLiteral("Вход"), QStringLiteral("Sign in"), QStringLiteral("登录"));
  if (method == LoginMethod::email) {
    return tr(QStringLiteral("Код из письма"), QStringLiteral("Code from email"), QStringLiteral("邮箱验证码"));
  }
  return tr(QStringLiteral("Код из Telegram"), QStringLiteral("Code from Telegram"), QStringLiteral("Telegram 验证码"));
}

QString codeSubtitle(LoginMethod method, const QString& loginText, const QString& botHandle) {
  // The method decides before the form of the login is looked at, so an address does not reach the
  // username test. That test then only has to tell a username from a numeric ID.
  if (method == LoginMethod::email) {
    return tr(QStringLiteral("Введите код из письма на ") + loginText + QStringLiteral("."),
              QStringLiteral("Enter the code sent to ") + loginText + QStringLiteral("."),
              QStringLiteral("请输入发送至 ") + loginText + QStringLiteral(" 的验证码。"));
  }
  if (LoginInputFormatter::isUsername(loginText)) {
    return tr(QStringLiteral("Откройте ") + botHandle +
                  QStringLiteral(" в Telegram и введите код из чата. Если код не пришёл, нажмите «Старт» в боте и "
                                 "запросите код ещё раз."),
              QStringLiteral("Open ") + botHandle +
                  QStringLiteral(" in Telegram and enter the code from the chat. If it hasn’t arrived, tap Start in "
                                 "the bot and request a new code."),
              QStringLiteral("请打开 Telegram 的 ") + botHandle +
                  QStringLiteral(" 并输入聊天中的验证码。若未收到，请在机器人中点击“开始”并重新获取验证码。"));
  }
  return tr(
      QStringLiteral("Введите код от ") + botHandle + QStringLiteral(" для ID ") + loginText + QStringLiteral("."),
      QStringLiteral("Enter the code from ") + botHandle + QStringLiteral(" for ID ") + loginText + QStringLiteral("."),
      QStringLiteral("请输入 ") + botHandle + QStringLiteral(" 发给 ID ") + loginText + QStringLiteral(" 的验证码。"));
}

QString codeFieldLabel() {
  return tr(QStringLiteral("Код подтверждения"), QStringLiteral("Confirmation code"), QStringLiteral("验证码"));
}

QString pasteTooltip() { return tr(QStringLiteral("Вставить"), QStringLiteral("Paste"), QStringLiteral("粘贴")); }

QString mainButtonText(bool busy) {
  // Busy replaces the label in either step. Otherwise the same words serve for requesting a code
  // and for verifying it, as TelegramLoginState::submit picks the action by the step.
  if (busy) return tr(QStringLiteral("Подождите…"), QStringLiteral("Please wait…"), QStringLiteral("请稍候…"));
  return tr(QStringLiteral("Войти"), QStringLiteral("Sign in"), QStringLiteral("登录"));
}

QString resendButtonText(std::int64_t remainingSeconds) {
  // Zero and negative values both mean that the wait is over, so the text offers a new code. A
  // value of 12 gives "New code in 12 s".
  if (remainingSeconds > 0) {
    return tr(QStringLiteral("Новый код через ") + number(remainingSeconds) + QStringLiteral(" с"),
              QStringLiteral("New code in ") + number(remainingSeconds) + QStringLiteral(" s"),
              number(remainingSeconds) + QStringLiteral(" 秒后可重新获取"));
  }
  return tr(QStringLiteral("Получить новый код"), QStringLiteral("Get a new code"), QStringLiteral("重新获取验证码"));
}

QString changeButtonText(LoginMethod method, const QString& loginText) {
  // The tests run in the same order as in codeSubtitle, so the button and the subtitle agree on
  // what kind of login was typed. Change the two together.
  if (method == LoginMethod::email) {
    return tr(QStringLiteral("Изменить email"), QStringLiteral("Change email"), QStringLiteral("更改邮箱"));
  }
  if (LoginInputFormatter::isUsername(loginText)) {
    return tr(QStringLiteral("Изменить имя"), QStringLiteral("Change username"), QStringLiteral("更改用户名"));
  }
  return tr(QStringLiteral("Изменить ID"), QStringLiteral("Change ID"), QStringLiteral("更改 ID"));
}

QString botButtonText(bool codeStep, LoginMethods offered) {
  // Both conditions are needed. In a code step without usernames on offer the button keeps its
  // account-creation wording, and the login step has that wording whatever is offered.
  if (codeStep && offered.username) {
    return tr(QStringLiteral("Открыть Telegram-бота"), QStringLiteral("Open Telegram bot"),
              QStringLiteral("打开 Telegram 机器人"));
  }
  if (offered.email) {
    return tr(QStringLiteral("Создать аккаунт через Telegram"), QStringLiteral("Create account with Telegram"),
              QStringLiteral("通过 Telegram 创建账户"));
  }
  return tr(QStringLiteral("Создать аккаунт"), QStringLiteral("Create account"), QStringLiteral("创建账户"));
}

QString loginHint(LoginMethods offered, const QString& botHandle) {
  // The branches follow loginLabel's order, so label and hint describe the same set of methods.
  // The bot handle appears only where usernames are offered; the other two hints ignore it.
  if (offered.username && offered.email) {
    return tr(QStringLiteral("Для Telegram код придёт в ") + botHandle + QStringLiteral(", для email — на почту."),
              QStringLiteral("For Telegram, find your code in ") + botHandle +
                  QStringLiteral(". For email, check your inbox."),
              QStringLiteral("Telegram 验证码发送至 ") + botHandle + QStringLiteral("，邮箱验证码发送至您的收件箱。"));
  }
  if (offered.username) {
    return tr(QStringLiteral("Введите номер из бота или своё имя в Telegram. Код придёт в чат с ") + botHandle +
                  QStringLiteral("."),
              QStringLiteral("Enter the ID from the bot or your Telegram username. Find your code in the chat with ") +
                  botHandle + QStringLiteral("."),
              QStringLiteral("输入机器人中的数字 ID 或您的 Telegram 用户名。验证码将发送至 ") + botHandle +
                  QStringLiteral(" 聊天。"));
  }
  if (offered.email) {
    return tr(QStringLiteral("Для входа или регистрации в Tolva введите email. Код придёт на почту."),
              QStringLiteral("Enter your email to sign in or register with Tolva. We’ll email you a code."),
              QStringLiteral("输入邮箱以登录或注册 Tolva，验证码将发送至您的邮箱。"));
  }
  return tr(QStringLiteral("В боте нажмите «Старт», затем вернитесь в приложение."),
            QStringLiteral("In the bot, tap “Start”, then come back to the app."),
            QStringLiteral("在机器人中点击“开始”（Start），然后返回应用。"));
}

}  // namespace kalo::app
