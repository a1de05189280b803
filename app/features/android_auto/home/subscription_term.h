#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace kalo::app {

// The home's line about the subscription term: the time left in days,
// hours and minutes in the interface language, or a state text while no
// expiry is known.
QString subscriptionTimeLabel(std::chrono::milliseconds remaining);

// The state texts, each a function so that it can stand in for the term
// until an expiry is known, and is worded in the language of the moment.
using TermFallback = QString (*)();
QString unknownTerm();    // "Subscription term not known yet"
QString checkingTerm();   // "Checking your subscription…"
QString inactiveTerm();   // "Subscription inactive"
QString unlimitedTerm();  // "Your subscription has no end date"

// The term as the home keeps it: the expiry (milliseconds since the epoch,
// from the app's clock) or the fallback text, and the text last shown. A
// repaint is asked for only when the shown text changes, so the 1 s tick
// repaints once a minute.
class SubscriptionTerm {
 public:
  static constexpr std::chrono::seconds kEndsSoon{604'800};  // 7 days

  // `repaint` runs on every change of the shown text; `nowMs` is the clock.
  SubscriptionTerm(std::function<void()> repaint, std::function<std::int64_t()> nowMs);

  void set(std::optional<std::int64_t> expiresAtMs, TermFallback whileUnknown);
  // The countdown's second: the text again while an expiry is known.
  void tick();
  // The text to show now.
  QString label() const;
  // The text last shown.
  const QString& text() const { return text_; }
  std::optional<std::int64_t> expiresAtMs() const { return expiresAtMs_; }
  TermFallback fallback() const { return fallback_; }
  // Less than 7 days left, or past; never without an expiry.
  bool endsSoon() const;

 private:
  std::function<void()> repaint_;
  std::function<std::int64_t()> nowMs_;
  std::optional<std::int64_t> expiresAtMs_;
  TermFallback fallback_ = checkingTerm;
  QString text_;
};

}  // namespace kalo::app
