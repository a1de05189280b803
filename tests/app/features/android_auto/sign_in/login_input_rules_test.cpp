/*
 * Checks the rules that sign-in text passes through, from a single edit of the login or code field
 * to the decision made before a request is sent. Most tests hold a table of rows and run them in
 * one loop with EXPECT, so a failing row is reported and the remaining ones still run. The
 * printing functions at the top turn results into readable text for those reports. Rows that share
 * a shape use the same small helpers for texts, offered methods and expected checks. The current
 * language is global state, so whatever changes it must put it back.
 */
#include "app/features/android_auto/sign_in/login_input_rules.h"

#include "app/core/i18n/app_lang.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace kalo::app {

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in kalo::app
// and outside the unnamed namespace below. Otherwise a failure would not use them.
void PrintTo(const InputEdit& edit, std::ostream* out) {
  // Indexed by the numeric value of the outcome, so the order must match the enum. A new
  // enumerator needs a word here, or the lookup reads past the end.
  static const char* const kOutcomes[] = {"accepted", "refused", "replaced"};
  *out << kOutcomes[static_cast<int>(edit.outcome)] << " \"" << edit.text.toStdString() << '"';
}

void PrintTo(const SignInMessage& message, std::ostream* out) {
  // The message's wording follows the current language. It is printed in English and the language
  // is then restored, because a report can be printed in the middle of a test that has set its
  // own.
  const AppLang lang = currentLang();
  setCurrentLang(AppLang::en);
  *out << '"' << message.text().toStdString() << '"';
  setCurrentLang(lang);
}

// With an error the method is left out, so two failed checks that differ only in their method
// print alike.
void PrintTo(const RequestCheck& check, std::ostream* out) {
  if (check.error) {
    PrintTo(*check.error, out);
  } else {
    *out << (check.method == LoginMethod::email ? "email" : "telegram");
  }
  *out << " for \"" << check.login.toStdString() << '"';
}

namespace {

QString u(const char* utf8) { return QString::fromUtf8(utf8); }
QString repeated(const char* part, int times) { return u(part).repeated(times); }

// The first flag offers e-mail and the second usernames. Numeric IDs have no flag: they are what
// remains when both are false.
constexpr LoginMethods kIdsOnly{};
constexpr LoginMethods kUsernames{false, true};
constexpr LoginMethods kEmail{true, false};
constexpr LoginMethods kBoth{true, true};

const InputEdit::Outcome accepted = InputEdit::Outcome::accepted;
const InputEdit::Outcome refused = InputEdit::Outcome::refused;
const InputEdit::Outcome replaced = InputEdit::Outcome::replaced;

// One edit of the login field. In the tables below a refused edit leaves oldText, an accepted one
// leaves newText, and a replaced one leaves a text the rules derived from newText.
struct EditCase {
  const char* what;
  LoginMethods offered;
  QString oldText;
  QString newText;
  InputEdit::Outcome outcome;
  QString text;  // what the field holds afterwards
};

TEST(LoginInputFormatter, KeepsTheFieldToWhatIsOffered) {
  // Nineteen digits is the length of the largest signed 64-bit number. The formatter limits only
  // the count: 9223372036854775808 also has 19 digits and is turned down later, by
  // checkLoginRequest.
  const QString nineteen = u("1234567890123456789");
  const EditCase cases[] = {
      // IDs only: digits, nothing else, at most 19 of them.
      {"a 20th digit", kIdsOnly, nineteen, nineteen + u("0"), refused, nineteen},
      {"a letter", kIdsOnly, u("12"), u("12a"), refused, u("12")},
      {"a digit", kIdsOnly, u("12"), u("123"), accepted, u("123")},
      {"a deletion", kIdsOnly, u("12"), u("1"), accepted, u("1")},
      {"emptied", kIdsOnly, u("12"), u(""), accepted, u("")},
      {"an ID with blanks around", kIdsOnly, u(""), u(" 123 "), replaced, u("123")},
      {"an ID and a line feed", kIdsOnly, u(""), u("123\n"), replaced, u("123")},
      {"an ID in no-break spaces", kIdsOnly, u(""), u("\u00A0123\u3000\uFEFF"), replaced, u("123")},
      {"full-width digits", kIdsOnly, u(""), u("１２３"), refused, u("")},
      {"a username without usernames", kIdsOnly, u(""), u("@john"), refused, u("")},
      // Usernames: printable ASCII as typed, a trimmed paste.
      {"a username", kUsernames, u(""), u("@john_doe"), accepted, u("@john_doe")},
      {"a username and a blank", kUsernames, u("john"), u("john doe"), refused, u("john")},
      {"a pasted username", kUsernames, u(""), u("\t@john_doe \n"), replaced, u("@john_doe")},
      {"a Cyrillic name", kUsernames, u(""), u("иван"), refused, u("")},
      // E-mail mode: anything.
      {"an address", kEmail, u(""), u("имя фамилия@почта\n"), accepted, u("имя фамилия@почта\n")},
      {"a blank", kBoth, u("a"), u("a "), accepted, u("a ")},
      // The bot's line with the user's ID, in any mode.
      {"an English line", kIdsOnly, u(""), u("Your ID: 123456789"), replaced, u("123456789")},
      {"a Russian line in lower case", kIdsOnly, u(""), u("ваш id：123456789"), replaced, u("123456789")},
      {"a Russian line in upper case", kIdsOnly, u(""), u("ВАШ ID : 5"), replaced, u("5")},
      {"a Chinese line", kIdsOnly, u(""), u("您的\u3000ID：42"), replaced, u("42")},
      {"a line among words", kUsernames, u(""), u("Hi!\nTELEGRAM id:\u00A07 is yours."), replaced, u("7")},
      {"a line in e-mail mode", kEmail, u("x"), u("Your ID: 77"), replaced, u("77")},
      {"lines naming different IDs", kIdsOnly, u("9"), u("Your ID: 1\nВаш ID: 2"), refused, u("9")},
      {"lines naming the same ID", kIdsOnly, u("9"), u("Your ID: 31\nВаш ID: 31"), replaced, u("31")},
      {"a line with 20 digits", kIdsOnly, u("9"), u("Your ID: 12345678901234567890"), refused, u("9")},
  };
  for (const EditCase& c : cases) {
    // The parentheses around InputEdit{...} keep the macro from splitting its arguments at the
    // comma inside the braces.
    EXPECT_EQ(LoginInputFormatter(c.offered).formatEditUpdate(c.oldText, c.newText), (InputEdit{c.outcome, c.text}))
        << c.what;
  }
}

// One leading "@" is optional and does not count towards the 32 characters. Bare digits are an ID,
// so "123" is no username, while "@123" is one.
TEST(LoginInputFormatter, TellsUsernamesFromIds) {
  const std::pair<QString, bool> cases[] = {
      {u("@john_doe"), true},
      {u("john"), true},
      {u("@123"), true},
      {u("123"), false},
      {u("@"), false},
      {u(""), false},
      {repeated("a", 32), true},
      {repeated("a", 33), false},
      {u("@") + repeated("a", 32), true},
      {u("@@john"), false},
      {u("john\n"), false},
      {u("jöhn"), false},
  };
  for (const auto& [text, username] : cases)
    EXPECT_EQ(LoginInputFormatter::isUsername(text), username) << text.toStdString();
}

TEST(LoginInputFormatter, ReadsALoginFromAPastedText) {
  struct Case {
    QString text;
    bool emailMode;
    bool usernames;
    // nullopt means that the text yields no login under the given modes, as for two different IDs
    // or an address outside e-mail mode.
    std::optional<QString> login;
  };
  // 242 letters and the 12 characters of "@example.com". The row with one more "a" has 255 and
  // yields nothing, so a pasted address is not cut here.
  const QString longest = repeated("a", 242) + u("@example.com");  // 254 characters
  const Case cases[] = {
      {u(" 123 "), false, false, u("123")},
      {u("@john"), false, true, u("@john")},
      {u("@john"), false, false, std::nullopt},
      {u(" a@b.co\n"), true, false, u("a@b.co")},
      {u("a@b.co"), false, true, std::nullopt},
      {longest, true, false, longest},
      {u("a") + longest, true, false, std::nullopt},
      {u("Your ID: 42"), false, false, u("42")},
      {u("Your ID: 42 — your ID: 42 — Telegram ID: 42"), false, false, u("42")},
      {u("Your ID: 1, Telegram ID: 2"), true, true, std::nullopt},
      {u("no ID here"), true, true, std::nullopt},
      {u(""), true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoginInputFormatter::pastedLogin(c.text, c.emailMode, c.usernames), c.login) << c.text.toStdString();
  }
}

// The widest offered form sets the limit: 254 for an address, 33 for "@" and 32 characters, 19 for
// the digits of an ID.
TEST(LoginLengthLimit, CutsTheLoginFieldToItsLimit) {
  EXPECT_EQ(loginLengthLimit(kBoth), 254);
  EXPECT_EQ(loginLengthLimit(kEmail), 254);
  EXPECT_EQ(loginLengthLimit(kUsernames), 33);
  EXPECT_EQ(loginLengthLimit(kIdsOnly), 19);

  const QString username = u("@") + repeated("a", 32);
  const QString address = repeated("a", 254);
  // A smiley is two UTF-16 units: a cut never splits it.
  const QString smileyAtTheEdge = repeated("a", 253) + u("😀b");
  // An overlong paste is cut, but typing into a full field is refused, since the cut would give
  // back the old text. In the smiley row the pair takes units 254 and 255, so the cut falls before
  // it and leaves 253.
  const EditCase cases[] = {
      {"a long paste", kUsernames, u(""), username + u("bc"), replaced, username},
      {"typed into a full field", kUsernames, username, username + u("b"), refused, username},
      {"up to the limit", kUsernames, u("@"), username, accepted, username},
      {"a long address", kEmail, u(""), address + u("b"), replaced, address},
      {"a pair at the limit", kEmail, u(""), smileyAtTheEdge, replaced, repeated("a", 253)},
      {"refused by the rule", kIdsOnly, u("12"), u("12a"), refused, u("12")},
      {"trimmed by the rule", kIdsOnly, u(""), u(" 12 "), replaced, u("12")},
  };
  for (const EditCase& c : cases) {
    EXPECT_EQ(formatLoginEdit(c.oldText, c.newText, c.offered), (InputEdit{c.outcome, c.text})) << c.what;
  }
}

// Unlike the login field, this one drops foreign characters instead of refusing the edit, so "12a"
// counts as replaced even though "12" stays. A digit typed into a full field keeps the first six:
// 5482913 becomes 548291. A paste into an empty field prefers a run of exactly the code's length,
// the last one if there are several. Without such a run the digits are joined and the last ones
// kept: 1234567 becomes 234567.
TEST(CodeInputFormatter, KeepsDigitsAndFindsThePastedCode) {
  struct Case {
    const char* what;
    int length;
    QString oldText;
    QString newText;
    InputEdit::Outcome outcome;
    QString text;
  };
  const Case cases[] = {
      {"a digit", 6, u("48291"), u("482913"), accepted, u("482913")},
      {"a 7th digit", 6, u("482913"), u("4829131"), replaced, u("482913")},
      {"a 7th digit in front", 6, u("482913"), u("5482913"), replaced, u("548291")},
      {"a letter", 6, u("12"), u("12a"), replaced, u("12")},
      {"a deletion", 6, u("123456"), u("12345"), accepted, u("12345")},
      {"a message", 6, u(""), u("Code 482913, valid until 12:30"), replaced, u("482913")},
      {"seven digits", 6, u(""), u("1234567"), replaced, u("234567")},
      {"two codes", 6, u(""), u("111111 or 222222"), replaced, u("222222")},
      {"few digits", 6, u(""), u("12 34"), replaced, u("1234")},
      {"full-width digits", 6, u(""), u("１２３４５６"), replaced, u("")},
      {"a short code beside a long number", 4, u(""), u("Code 1234 for 123456"), replaced, u("1234")},
      {"a pasted code alone", 4, u(""), u("1234"), accepted, u("1234")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeInputFormatter(c.length).formatEditUpdate(c.oldText, c.newText), (InputEdit{c.outcome, c.text}))
        << c.what;
  }
}

// Makes the languages of a test its own.
class SignInChecksTest : public ::testing::Test {
 protected:
  ~SignInChecksTest() override { setCurrentLang(previous_); }
  // Read when the fixture is constructed, before the test body can change the language. The
  // destructor restores it even if an assertion ends the body early.
  const AppLang previous_ = currentLang();
};

// The context of a first request, with no challenge present yet and the offered methods known.
RequestContext loginStep(LoginMethods offered) { return RequestContext{false, LoginMethod::telegram, offered, true}; }

RequestCheck passes(LoginMethod method, QString login) { return RequestCheck{std::nullopt, method, std::move(login)}; }
// Failed checks expect telegram as their method, even when the text is an e-mail address.
RequestCheck fails(SignInMessage error, QString login) {
  return RequestCheck{error, LoginMethod::telegram, std::move(login)};
}
RequestCheck fails(SignInMessage::Kind kind, QString login) { return fails(SignInMessage(kind), std::move(login)); }

TEST_F(SignInChecksTest, RequestChecksDecideTheMethodOrTheMessage) {
  using Kind = SignInMessage::Kind;
  struct Case {
    QString text;
    RequestContext context;
    RequestCheck check;
  };
  // 48 letters and 12 more characters make exactly 60 bytes, the longest that passes; ascii61 is
  // one byte over. The limit counts bytes and comes before the Latin rule: 25 Cyrillic letters
  // with "@example.com" are only 37 characters but 62 bytes, and give the length error.
  const QString ascii60 = repeated("A", 48) + u("@example.com");
  const QString ascii61 = u("b") + ascii60;
  const QString cyrillicDomain = repeated("a", 60) + u("@пример.рф");
  const QString maxId = u("9223372036854775807");
  // The two e-mail code steps differ only in the last flag. When it is true, the missing e-mail
  // offer makes a resend fail; when it is false, the offer is not held against the address and the
  // resend passes.
  const RequestContext emailCodeStep{true, LoginMethod::email, kIdsOnly, true};
  const RequestContext emailCodeStepUnknown{true, LoginMethod::email, kIdsOnly, false};
  const RequestContext telegramCodeStep{true, LoginMethod::telegram, kEmail, true};
  // A login that passes comes back trimmed, " 42\n" as "42", while the failing rows carry their
  // text unchanged.
  const Case cases[] = {
      // IDs: above 0 and within the signed 64-bit range.
      {u("0"), loginStep(kIdsOnly), fails(Kind::enterNumericId, u("0"))},
      {u("9223372036854775808"), loginStep(kIdsOnly), fails(Kind::enterNumericId, u("9223372036854775808"))},
      {maxId, loginStep(kIdsOnly), passes(LoginMethod::telegram, maxId)},
      {u(" 42\n"), loginStep(kIdsOnly), passes(LoginMethod::telegram, u("42"))},
      {u(""), loginStep(kIdsOnly), fails(Kind::enterNumericId, u(""))},
      // Usernames.
      {u("@123"), loginStep(kUsernames), passes(LoginMethod::telegram, u("@123"))},
      {u("@123"), loginStep(kIdsOnly), fails(Kind::enterNumericId, u("@123"))},
      {u("john doe"), loginStep(kUsernames), fails(SignInMessage::enterLogin(kUsernames), u("john doe"))},
      {u("@john"), loginStep(kEmail), fails(SignInMessage::enterLogin(kEmail), u("@john"))},
      // E-mail addresses: 60 bytes at most, Latin before the "@".
      {ascii61, loginStep(kEmail), fails(emailLengthError(), ascii61)},
      {ascii60, loginStep(kEmail), passes(LoginMethod::email, ascii60)},
      {cyrillicDomain, loginStep(kBoth), passes(LoginMethod::email, cyrillicDomain)},
      {u("имя@example.com"), loginStep(kEmail), fails(Kind::latinBeforeAt, u("имя@example.com"))},
      {repeated("и", 25) + u("@example.com"), loginStep(kEmail),
       fails(emailLengthError(), repeated("и", 25) + u("@example.com"))},
      {u("a@b"), loginStep(kEmail), fails(Kind::enterEmail, u("a@b"))},
      {u("a b@c.d"), loginStep(kEmail), fails(Kind::enterEmail, u("a b@c.d"))},
      {u("a@b@c.d"), loginStep(kBoth), fails(Kind::enterEmail, u("a@b@c.d"))},
      // An address while e-mail sign-in is not offered.
      {u("a@b.c"), loginStep(kIdsOnly), fails(Kind::emailUnavailable, u("a@b.c"))},
      {u("john@b.c"), loginStep(kUsernames), fails(Kind::emailUnavailable, u("john@b.c"))},
      // A resend follows the present challenge's method.
      {u("a@b.co"), emailCodeStep, fails(Kind::enterEmail, u("a@b.co"))},
      {u("a@b.co"), emailCodeStepUnknown, passes(LoginMethod::email, u("a@b.co"))},
      {u("123"), telegramCodeStep, passes(LoginMethod::telegram, u("123"))},
  };
  for (const Case& c : cases) EXPECT_EQ(checkLoginRequest(c.text, c.context), c.check) << c.text.toStdString();
}

// A code of the wrong length fails whether it is too short or too long, and the login method picks
// which message is returned.
TEST_F(SignInChecksTest, TheCodeMustHaveItsLength) {
  using Kind = SignInMessage::Kind;
  EXPECT_EQ(checkCode(u("123456"), 6, LoginMethod::telegram), std::nullopt);
  EXPECT_EQ(checkCode(u("1234"), 4, LoginMethod::email), std::nullopt);
  EXPECT_EQ(checkCode(u("12345"), 6, LoginMethod::telegram), SignInMessage(Kind::enterTelegramCode));
  EXPECT_EQ(checkCode(u("123456"), 4, LoginMethod::email), SignInMessage(Kind::enterEmailCode));

  setCurrentLang(AppLang::en);
  // The arrow reads the optional without a check, so this relies on an empty code producing a
  // message.
  EXPECT_EQ(checkCode(u(""), 6, LoginMethod::telegram)->text().toStdString(),
            "Enter the six digits from the bot's message.");
  // The wording is looked up when text() is called, so the language must be set before that. The
  // fixture puts the earlier one back.
  setCurrentLang(AppLang::zh);
  EXPECT_EQ(checkCode(u(""), 4, LoginMethod::email)->text().toStdString(), "请输入邮件中的验证码。");
}

}  // namespace
}  // namespace kalo::app
