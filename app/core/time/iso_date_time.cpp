/*
 * Turns an ISO-style date and time into a UTC QDateTime, or nothing when it does not fit. The
 * pattern checks the shape, QDate and QTime the ranges; text without a zone is read as UTC.
 */
#include "app/core/time/iso_date_time.h"

#include <QRegularExpression>

namespace kalo::app {

std::optional<QDateTime> parseIsoDateTime(const QString& text) {
  // `\z` accepts only the very end, where `$` would let a trailing newline through.
  static const QRegularExpression form(
      QStringLiteral("^([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:[.,]([0-9]{1,9}))?)?"
                     "(?:([Zz])|([+-])([0-9]{2})(?::?([0-9]{2}))?)?\\z"));
  const QRegularExpressionMatch match = form.match(text);
  if (!match.hasMatch()) return std::nullopt;
  auto number = [&match](int group) { return match.captured(group).toInt(); };

  const QDate date(number(1), number(2), number(3));
  const QString fraction = match.captured(7);
  // Padded or cut to milliseconds, not rounded: "5" gives 500, "1239" gives 123.
  const int ms = fraction.isEmpty() ? 0 : fraction.left(3).leftJustified(3, QLatin1Char('0')).toInt();
  const QTime time(number(4), number(5), match.hasCaptured(6) ? number(6) : 0, ms);
  if (!date.isValid() || !time.isValid()) return std::nullopt;

  int offsetSeconds = 0;
  if (match.hasCaptured(9)) {
    const int hours = number(10);
    const int minutes = match.hasCaptured(11) ? number(11) : 0;
    if (hours > 23 || minutes > 59) return std::nullopt;
    // 12:00+02:00 has an offset of 7200 seconds and becomes 10:00 UTC.
    offsetSeconds = (hours * 60 + minutes) * 60 * (match.captured(9) == QLatin1String("-") ? -1 : 1);
  }
  // The local reading minus its offset is the UTC instant.
  return QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
}

}  // namespace kalo::app
