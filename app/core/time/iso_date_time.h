#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace kalo::app {

// An ISO 8601 date-time in UTC, read strictly: "YYYY-MM-DD", "T" (or "t" or
// one space), "hh:mm", optionally ":ss" and a fraction of up to nine digits
// (after "." or ","), then "Z", "z", "+hh:mm", "+hhmm" or "+hh" (or "-"), or
// no zone, which means UTC. A date alone, out-of-range fields (month 13,
// 30 February, hour 24, second 60, an offset beyond 23:59) and any other
// text give nothing. Fractions below the millisecond are dropped.
std::optional<QDateTime> parseIsoDateTime(const QString& text);

}  // namespace kalo::app
