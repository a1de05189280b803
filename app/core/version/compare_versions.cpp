/*
 * Orders dotted version strings and recognises the strict three-number form. Each string is split
 * at its dots, each piece becomes a sign and a digit string, and the first pair that differs
 * decides the result. Numbers stay text all the way, so a very long part cannot overflow.
 */
#include "app/core/version/compare_versions.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace kalo::app {
namespace {

// One part as a sign and its digits without leading zeros ("0" for zero);
// a part that is no number is zero.
struct Part {
  bool negative = false;
  QString digits = QStringLiteral("0");
};

Part parse(const QString& text) {
  // \z matches only at the very end, where $ would also accept a trailing line feed.
  static const QRegularExpression number(QStringLiteral("\\A([+-]?)([0-9]+)\\z"));
  const QRegularExpressionMatch match = number.match(text);
  if (!match.hasMatch()) return {};
  QString digits = match.captured(2);
  // Stops before the last digit, so "007" becomes "7" and "000" becomes "0", not an empty text.
  qsizetype first = 0;
  while (first + 1 < digits.size() && digits[first] == QLatin1Char('0')) ++first;
  digits = digits.mid(first);
  const bool zero = digits == QLatin1String("0");
  // "-0" loses its sign here; otherwise it would sort below "0".
  return Part{!zero && match.captured(1) == QLatin1String("-"), digits};
}

// The order of two magnitudes written without leading zeros.
int compareMagnitudes(const QString& a, const QString& b) {
  // Length decides first: "10" is above "9", though a plain text comparison says the opposite.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int order = QString::compare(a, b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

int compareParts(const Part& a, const Part& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  const int magnitude = compareMagnitudes(a.digits, b.digits);
  // Between negatives the larger magnitude is the smaller number: for -2 and -1 the magnitudes
  // give 1, so the result is -1.
  return a.negative ? -magnitude : magnitude;
}

}  // namespace

int compareVersions(const QString& a, const QString& b) {
  const QStringList left = a.split(QLatin1Char('.'));
  const QStringList right = b.split(QLatin1Char('.'));
  const qsizetype length = std::max(left.size(), right.size());
  for (qsizetype i = 0; i < length; ++i) {
    const Part x = i < left.size() ? parse(left[i]) : Part{};
    const Part y = i < right.size() ? parse(right[i]) : Part{};
    if (const int order = compareParts(x, y); order != 0) return order;
  }
  return 0;
}

bool isThreePartVersion(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("\\A[0-9]+\\.[0-9]+\\.[0-9]+\\z"));
  return pattern.match(text).hasMatch();
}

}  // namespace kalo::app
