#include "common/json/number_range.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

namespace kalo::json {
namespace {

// The largest double is about 1.8e308: a value of 309 integer digits may or
// may not fit, one of more never does.
constexpr std::int64_t kDoubleDigits = 309;
// Exponents are read up to this size; anything larger is as far out of range.
constexpr std::int64_t kExponentCap = 1'000'000'000;
constexpr std::int64_t kZeroMagnitude = -2 * kExponentCap;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t digitsEnd(std::string_view t, std::size_t i) {
  while (i < t.size() && isDigit(t[i])) ++i;
  return i;
}

// Just past the string that opens at `i`.
std::size_t skipString(std::string_view t, std::size_t i) {
  for (++i; i < t.size() && t[i] != '"'; ++i) {
    if (t[i] == '\\') ++i;
  }
  return std::min(i + 1, t.size());
}

struct Literal {
  std::size_t end;  // just past the literal; its start when there is none
  // The value is 0.d... * 10^magnitude with a first digit d other than 0
  // (kZeroMagnitude when all its digits are 0).
  std::int64_t magnitude;
};

// The longest number literal of the JSON grammar that starts at `i`, as the
// parser's scanner takes it.
Literal scanNumber(std::string_view t, std::size_t i) {
  std::size_t p = i;
  if (p < t.size() && t[p] == '-') ++p;
  if (p >= t.size() || !isDigit(t[p])) return {i, 0};
  const std::size_t intBegin = p;
  p = t[p] == '0' ? p + 1 : digitsEnd(t, p);
  const std::size_t intEnd = p;
  std::size_t fracBegin = p;
  std::size_t fracEnd = p;
  if (p + 1 < t.size() && t[p] == '.' && isDigit(t[p + 1])) {
    fracBegin = p + 1;
    fracEnd = p = digitsEnd(t, p + 1);
  }
  std::int64_t exponent = 0;
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    std::size_t q = p + 1;
    const bool negative = q < t.size() && t[q] == '-';
    if (q < t.size() && (t[q] == '+' || t[q] == '-')) ++q;
    if (q < t.size() && isDigit(t[q])) {
      p = digitsEnd(t, q);
      for (; q < p; ++q) exponent = std::min(exponent * 10 + (t[q] - '0'), kExponentCap);
      if (negative) exponent = -exponent;
    }
  }
  const auto nonZero = [](char c) { return c != '0'; };
  const auto intDigit = std::find_if(t.begin() + intBegin, t.begin() + intEnd, nonZero);
  const auto fracDigit = std::find_if(t.begin() + fracBegin, t.begin() + fracEnd, nonZero);
  std::int64_t magnitude;
  if (intDigit != t.begin() + intEnd) {
    magnitude = t.begin() + intEnd - intDigit;
  } else if (fracDigit != t.begin() + fracEnd) {
    magnitude = t.begin() + fracBegin - fracDigit;
  } else {
    return {p, kZeroMagnitude};  // zero, whatever its exponent
  }
  return {p, magnitude + exponent};
}

// Beyond the range of a double; a value too small for one reads as zero,
// which the parser takes.
bool beyondRange(std::string_view literal, std::int64_t magnitude) {
  if (magnitude != kDoubleDigits) return magnitude > kDoubleDigits;
  double value = 0;
  return std::from_chars(literal.data(), literal.data() + literal.size(), value).ec == std::errc::result_out_of_range;
}

}  // namespace

std::optional<InRangeText> numbersInRange(std::string_view text) {
  std::optional<InRangeText> out;
  std::size_t copied = 0;  // text before this is in out->text
  std::size_t number = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = skipString(text, i);
      continue;
    }
    const Literal literal = (c == '-' || isDigit(c)) ? scanNumber(text, i) : Literal{i, 0};
    if (literal.end == i) {
      ++i;
      continue;
    }
    const std::string_view spelled = text.substr(i, literal.end - i);
    if (beyondRange(spelled, literal.magnitude)) {
      if (!out) out.emplace();
      // The zero keeps the sign and ends in exponent digits, as the literal
      // ends in digits, so the text next to it scans as before.
      out->text.append(text.substr(copied, i - copied)).append(c == '-' ? "-0e0" : "0e0");
      out->replaced.push_back(number);
      out->spelled.emplace_back(spelled);
      copied = literal.end;
    }
    ++number;
    i = literal.end;
  }
  if (out) out->text.append(text.substr(copied));
  return out;
}

}  // namespace kalo::json
