/*
 * Decides what a login or code field holds after each edit, and whether its text may be sent. An
 * edit goes through a formatter that sees the old and the new text and answers accept, replace or
 * refuse; for the login field a length limit then acts on that answer. The request checks come
 * later and judge the whole text more strictly, because the field lets half-typed logins stand.
 * The patterns are function-local statics shared by both stages.
 */
#include "app/features/android_auto/sign_in/login_input_rules.h"

#include <QByteArray>
#include <QRegularExpressionMatchIterator>

#include <utility>

namespace kalo::app {

namespace {

// The blanks as a character class body, for the patterns below: `\s` of
// ECMAScript (white space and line terminators), written out because
// PCRE2's own `\s` is ASCII only or, with Unicode properties, another set.
constexpr char16_t kBlankClass[] =
    u"\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}";

QString blankClass() { return QString::fromUtf16(kBlankClass); }

// The patterns, each compiled once. `\A` and `\z` anchor the whole text:
// PCRE2's `$` would also match before a final line feed.
const QRegularExpression& digitsPattern() {
  // 19 digits is the length of the largest signed 64-bit number, but not every 19-digit text fits:
  // 9999999999999999999 matches here and fails in isTelegramId.
  static const QRegularExpression pattern(QStringLiteral("\\A[0-9]{1,19}\\z"));
  return pattern;
}

const QRegularExpression& allDigitsPattern() {
  // Without an upper length, so that a run of 20 digits, too long for an ID, is not taken for a
  // username either.
  static const QRegularExpression pattern(QStringLiteral("\\A[0-9]+\\z"));
  return pattern;
}

const QRegularExpression& usernamePattern() {
  static const QRegularExpression pattern(QStringLiteral("\\A@?[a-zA-Z0-9_]{1,32}\\z"));
  return pattern;
}

const QRegularExpression& emailPattern() {
  static const QRegularExpression pattern(QStringLiteral("\\A[^@%1]+@[^@%1]+\\.[^@%1]+\\z").arg(blankClass()));
  return pattern;
}

// Printable ASCII without blanks.
const QRegularExpression& printablePattern() {
  static const QRegularExpression pattern(QStringLiteral("\\A[!-~]+\\z"));
  return pattern;
}

// The bot's line that gives the user's Telegram ID, in any letter case: the
// ID is the first capture. Qt's patterns run in UTF mode, where ignoring
// case covers Cyrillic letters too.
const QRegularExpression& labelPattern() {
  // Not anchored, so the line may stand anywhere in a longer message. The lookahead makes a number
  // of 20 or more digits fail as a whole instead of giving its first 19.
  static const QRegularExpression pattern(
      QStringLiteral("(?:Ваш ID|Your ID|Telegram ID|您的[%1]*ID)[%1]*[:：][%1]*([0-9]{1,19})(?![0-9])")
          .arg(blankClass()),
      QRegularExpression::CaseInsensitiveOption);
  return pattern;
}

bool matches(const QRegularExpression& pattern, const QString& text) { return pattern.match(text).hasMatch(); }

bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// An "@" after the first character.
bool hasInnerAt(const QString& text) { return text.indexOf(QLatin1Char('@'), 1) >= 0; }

bool allBelow0x80(QStringView text) {
  for (QChar c : text) {
    if (c.unicode() >= 0x80) return false;
  }
  return true;
}

}  // namespace

// Has to accept the same characters as kBlankClass: trimming uses this switch, the patterns use
// the class, and a character in only one of them would be trimmed but still match as part of an
// address, or the reverse.
bool isBlank(QChar c) {
  switch (c.unicode()) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF: return true;
    default: return c.unicode() >= 0x2000 && c.unicode() <= 0x200A;
  }
}

QString trimBlanks(const QString& text) {
  // For a text of blanks alone, begin runs up to end and the result is empty.
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

bool LoginInputFormatter::isUsername(const QString& text) {
  return matches(usernamePattern(), text) && !matches(allDigitsPattern(), text);
}

bool LoginInputFormatter::isDigits(const QString& text) { return matches(digitsPattern(), text); }

std::optional<QString> LoginInputFormatter::pastedLogin(const QString& text, bool emailMode, bool usernamesAllowed) {
  const QString t = trimBlanks(text);
  if (isDigits(t)) return t;
  if (usernamesAllowed && isUsername(t)) return t;
  if (emailMode && t.size() <= 254 && matches(emailPattern(), t)) return t;
  std::optional<QString> id;
  QRegularExpressionMatchIterator found = labelPattern().globalMatch(t);
  while (found.hasNext()) {
    const QString captured = found.next().captured(1);
    // Repeated lines with one ID are fine; two different IDs leave no way to choose. They are
    // compared as text, so "007" and "7" count as different.
    if (id && *id != captured) return std::nullopt;
    id = captured;
  }
  return id;
}

InputEdit LoginInputFormatter::formatEditUpdate(const QString& oldText, const QString& newText) const {
  // Comes before the e-mail branch, which accepts any text and would leave the whole bot message
  // in the field.
  if (matches(labelPattern(), newText)) {
    std::optional<QString> login = pastedLogin(newText, emailMode_, usernamesAllowed_);
    return login ? InputEdit::replace(*login) : InputEdit::refuse(oldText);
  }
  // A half-typed address cannot be told from a wrong one, so its form is judged only in
  // checkLoginRequest.
  if (emailMode_) return InputEdit::accept(newText);
  // Wider than the username pattern: "a.b" may stand here and is turned down at the request. Text
  // with blanks falls through to the trimming below.
  if (usernamesAllowed_ && matches(printablePattern(), newText)) return InputEdit::accept(newText);
  if (newText.isEmpty() || isDigits(newText)) return InputEdit::accept(newText);
  const QString t = trimBlanks(newText);
  // " 12345 " becomes "12345", while "12 34" is refused and the old text stays.
  if (isDigits(t) || (usernamesAllowed_ && isUsername(t))) return InputEdit::replace(t);
  return InputEdit::refuse(oldText);
}

int loginLengthLimit(LoginMethods offered) {
  if (offered.email) return 254;
  return offered.username ? 33 : 19;
}

InputEdit formatLoginEdit(const QString& oldText, const QString& newText, LoginMethods offered) {
  const InputEdit formatted = LoginInputFormatter(offered).formatEditUpdate(oldText, newText);
  // The limit measures the formatter's text, not the raw edit: a long bot message already reduced
  // to a 10-digit ID passes a limit of 19.
  InputEdit limited = limitLength(oldText, formatted.text, loginLengthLimit(offered));
  // The limit acts on what the formatter left: where it lets that stand,
  // the formatter's outcome (and so its caret) stands.
  return limited.outcome == InputEdit::Outcome::accepted ? formatted : limited;
}

// The pattern gets a count of at least 1, since {0} would match empty text at every position;
// codeLength_ keeps the value as given. The lookarounds refuse part of a longer run: with length
// 6, "12345678" has no match.
CodeInputFormatter::CodeInputFormatter(int codeLength)
    : codeLength_(codeLength),
      code_(QStringLiteral("(?<![0-9])[0-9]{%1}(?![0-9])").arg(codeLength < 1 ? 1 : codeLength)) {}

InputEdit CodeInputFormatter::formatEditUpdate(const QString& oldText, const QString& newText) const {
  QString digits;
  for (QChar c : newText) {
    if (isAsciiDigit(c)) digits.append(c);
  }
  QString result = digits;
  // Growth by more than one UTF-16 unit counts as a paste. With length 6, typing 7 after "123456"
  // gives "1234567", which is cut back to "123456".
  if (newText.size() <= oldText.size() + 1) {
    // Typing one character, deleting or replacing: the first digits stay.
    if (digits.size() > codeLength_) result = digits.left(codeLength_);
  } else {
    // A paste: the last run of exactly the code's length, or the last digits.
    QString lastRun;
    // Searches newText, not digits, where separate numbers have run together: from "code 123456,
    // 10 minutes" it finds 123456, while the last six of the joined digits would be 345610.
    QRegularExpressionMatchIterator found = code_.globalMatch(newText);
    while (found.hasNext()) lastRun = found.next().captured(0);
    if (!lastRun.isEmpty()) {
      result = lastRun;
    } else if (digits.size() > codeLength_) {
      // Reached for split codes: "+1 123 456" has the digits 1123456, and the last six are 123456.
      result = digits.right(codeLength_);
    }
  }
  return result == newText ? InputEdit::accept(newText) : InputEdit::replace(result);
}

bool isTelegramId(const QString& text) {
  if (!LoginInputFormatter::isDigits(text)) return false;
  bool ok = false;
  // ok turns false when 19 digits overflow; the test above 0 drops texts such as "000".
  const qlonglong id = text.toLongLong(&ok, 10);
  return ok && id > 0;
}

RequestCheck checkLoginRequest(const QString& loginText, const RequestContext& context) {
  const QString t = trimBlanks(loginText);
  const LoginMethods& offered = context.offered;
  RequestCheck check;
  check.login = t;
  // On a resend the present challenge's method decides, whatever the text looks like. Before that,
  // an "@" at index 0 marks a username, so only a later one makes the text an address.
  const bool email = context.codeStep ? context.challengeMethod == LoginMethod::email : offered.email && hasInnerAt(t);
  auto fail = [&check](SignInMessage error) {
    check.error = std::move(error);
    return check;
  };
  if (!context.codeStep && !offered.email && hasInnerAt(t))
    return fail(SignInMessage(SignInMessage::Kind::emailUnavailable));
  if (email) {
    // methodsKnown matters on a resend: until a discovery has answered, offered.email being false
    // says nothing about the service.
    if ((context.methodsKnown && !offered.email) || !matches(emailPattern(), t)) {
      return fail(SignInMessage(SignInMessage::Kind::enterEmail));
    }
    const qsizetype lastAt = t.lastIndexOf(QLatin1Char('@'));
    // Counts UTF-8 bytes, so Cyrillic letters cost two each: 31 of them before "@b.c" make 66.
    // Running before the Latin check, it gives such a text the length message. An address with a
    // non-ASCII domain skips it.
    if (allBelow0x80(QStringView(t).mid(lastAt + 1)) && t.toLower().toUtf8().size() > 60) {
      return fail(emailLengthError());
    }
    // The pattern has matched by now, so there is exactly one "@" and indexOf cannot return -1.
    if (!allBelow0x80(QStringView(t).left(t.indexOf(QLatin1Char('@'))))) {
      return fail(SignInMessage(SignInMessage::Kind::latinBeforeAt));
    }
    check.method = LoginMethod::email;
    return check;
  }
  // Passes with the method left at its default, telegram.
  if (isTelegramId(t) || (offered.username && LoginInputFormatter::isUsername(t))) return check;
  if (!offered.username && !offered.email) return fail(SignInMessage(SignInMessage::Kind::enterNumericId));
  return fail(SignInMessage::enterLogin(offered));
}

std::optional<SignInMessage> checkCode(const QString& codeText, int codeLength, LoginMethod method) {
  // Compares length only; that the characters are digits is the work of CodeInputFormatter.
  if (codeText.size() == codeLength) return std::nullopt;
  return SignInMessage(method == LoginMethod::email ? SignInMessage::Kind::enterEmailCode
                                                    : SignInMessage::Kind::enterTelegramCode);
}

}  // namespace kalo::app
