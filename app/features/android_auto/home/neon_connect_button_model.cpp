/*
 * Keeps the connect button's status, hold and motion, and computes from them the values a frame is
 * drawn with. Status changes run through syncMotion, which steers the loop, the engagement and the
 * blaze; a press starts them early, together with the spark, and sparkCompleted takes that back if
 * no connection began. A hold has its own animation, which overrides the heat and gives the tint.
 * advance() steps the clock, and whatever starts or stops an animation is followed by
 * checkAnimating, so that animatingChanged reports the change.
 */
#include "app/features/android_auto/home/neon_connect_button_model.h"

#include "app/core/i18n/lang_watch.h"

#include "app/core/async/detached.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/motion/reduced_motion.h"
#include "app/core/window_lifecycle.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kalo::app {

namespace {

constexpr QRgb kHoldStartRgb = 0xFFFFDD45;  // the hold ring's yellow
constexpr QRgb kHoldEndRgb = 0xFFFF2828;    // and its red
constexpr double kHoldStart = 0.32;         // where a hold ring starts

// Blends one colour channel and rounds to the nearest integer: from 221 to 40 at t = 0.5 is 130.5,
// which gives 131.
int mix(int from, int to, double t) { return static_cast<int>(std::lround(from + (to - from) * t)); }

}  // namespace

void sendConnectionHaptic(ConnectionHaptic kind) {
  static AutoVpn* const plain = new AutoVpn;  // lives as long as the process
  runDetached("Connect button haptic", [kind] { return plain->connectionHaptic(kind); });
}

NeonConnectButtonModel::Sources NeonConnectButtonModel::appSources() {
  return {&ReducedMotion::instance(), &WindowLifecycle::instance(), sendConnectionHaptic};
}

NeonConnectButtonModel::NeonConnectButtonModel(QObject* parent)
    : NeonConnectButtonModel(std::nullopt, false, appSources(), parent) {}

// The default constructor comes through here too, so an element made by QML is built once now and
// again in componentComplete, when its properties are set.
NeonConnectButtonModel::NeonConnectButtonModel(std::optional<AutoStatus> status, bool enabled, Sources sources,
                                               QObject* parent)
    : QObject(parent), sources_(std::move(sources)), status_(status), enabled_(enabled) {
  loop_.onChange([this] { emit motionChanged(); });
  engagement_.onChange([this] { emit motionChanged(); });
  blaze_.onChange([this] { emit motionChanged(); });
  hold_.onChange([this] { emit motionChanged(); });
  spark_.onChange([this] { emit sparkChanged(); });
  spark_.onComplete([this] { sparkCompleted(); });
  // The name is read in the interface language: a new language renames it.
  connect(&LangWatch::instance(), &LangWatch::changed, this, &NeonConnectButtonModel::accessibleNameChanged);
  connect(sources_.reducedMotion, &ReducedMotion::changed, this, [this] {
    // Between classBegin and componentComplete a change is skipped; build reads the setting
    // afresh.
    if (built_) readReducedMotion();
  });
  connect(sources_.lifecycle, &WindowLifecycle::changed, this,
          [this](LifecycleState state) { lifecycleChanged(state == LifecycleState::resumed); });
  build();
}

NeonConnectButtonModel::~NeonConnectButtonModel() {
  disconnect(sources_.lifecycle, nullptr, this, nullptr);
  // Stops the hold's haptic directly. endHold would also emit signals and start an animation on an
  // object that is going away.
  if (holding_) haptic(ConnectionHaptic::stop);
}

void NeonConnectButtonModel::classBegin() {
  // Built by QML: the first build waits for the element's properties.
  built_ = false;
}

void NeonConnectButtonModel::componentComplete() { build(); }

// Sets the engagement and the blaze straight to the status's values before readReducedMotion calls
// syncMotion, so a button that begins as connected appears fully lit and does not warm up first.
void NeonConnectButtonModel::build() {
  engagement_.set(engaged() ? 1 : 0);
  blaze_.set(statusHeat());
  built_ = true;
  readReducedMotion();
}

void NeonConnectButtonModel::setAutoStatus(std::optional<AutoStatus> status) {
  if (status == status_) return;
  const bool wasEngaged = engaged();
  status_ = status;
  emit statusChanged();
  // The name depends only on engaged(), so going from connecting to connected does not announce a
  // new one.
  if (wasEngaged != engaged()) emit accessibleNameChanged();
  if (built_) syncMotion();
}

NeonConnectButtonModel::Status NeonConnectButtonModel::statusOf(const std::optional<AutoStatus>& status) {
  if (!status) return Status::Absent;
  switch (*status) {
    case AutoStatus::connected: return Status::Connected;
    case AutoStatus::connecting: return Status::Connecting;
    case AutoStatus::disconnected: return Status::Disconnected;
    case AutoStatus::disconnecting: return Status::Disconnecting;
  }
  return Status::Absent;
}

void NeonConnectButtonModel::setStatus(Status status) {
  switch (status) {
    case Status::Absent: return setAutoStatus(std::nullopt);
    case Status::Connected: return setAutoStatus(AutoStatus::connected);
    case Status::Connecting: return setAutoStatus(AutoStatus::connecting);
    case Status::Disconnected: return setAutoStatus(AutoStatus::disconnected);
    case Status::Disconnecting: return setAutoStatus(AutoStatus::disconnecting);
  }
}

void NeonConnectButtonModel::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  emit enabledChanged();
}

QString NeonConnectButtonModel::accessibleName() const {
  return engaged() ? kalo::app::tr(QStringLiteral("Выключить Kalo Brio"), QStringLiteral("Turn Kalo Brio off"),
                                   QStringLiteral("关闭 Kalo Brio"))
                   : kalo::app::tr(QStringLiteral("Включить Kalo Brio"), QStringLiteral("Turn Kalo Brio on"),
                                   QStringLiteral("开启 Kalo Brio"));
}

QString NeonConnectButtonModel::emblemSource() const {
  // Looked up once per process. Prefixing "qrc" makes a URL only if the resource path begins with
  // ":/".
  static const bool present = QFile::exists(QString::fromLatin1(kEmblemResource));
  return present ? QStringLiteral("qrc") + QString::fromLatin1(kEmblemResource) : QString();
}

bool NeonConnectButtonModel::animating() const {
  return loop_.isAnimating() || engagement_.isAnimating() || blaze_.isAnimating() || spark_.isAnimating() ||
         hold_.isAnimating();
}

// Emits only when the answer differs from the last one announced, so it can be called freely after
// any change.
void NeonConnectButtonModel::checkAnimating() {
  const bool now = animating();
  if (now == animating_) return;
  animating_ = now;
  emit animatingChanged();
}

void NeonConnectButtonModel::advance(double ms) {
  clock_.advance(ms);
  checkAnimating();
}

bool NeonConnectButtonModel::engaged() const {
  return status_ == AutoStatus::connecting || status_ == AutoStatus::connected;
}

double NeonConnectButtonModel::statusHeat() const {
  if (status_ == AutoStatus::connected) return 1;
  if (status_ == AutoStatus::connecting) return 0.5;
  return 0;
}

// Also true without a status, since syncMotion stops the loop then. The values built on the loop
// fall back to rest: sine and phase to 0, breath to 0.5.
bool NeonConnectButtonModel::paused() const { return reducedMotion_ || !loop_.isAnimating(); }

// Two full waves while the loop goes from 0 to 1; it is zero at both ends, so the repeat shows no
// jump.
double NeonConnectButtonModel::sine() const { return paused() ? 0 : std::sin(4 * std::numbers::pi * loop_.value()); }

qreal NeonConnectButtonModel::phase() const { return paused() ? 0 : loop_.value(); }

qreal NeonConnectButtonModel::breath() const { return (sine() + 1) / 2; }

qreal NeonConnectButtonModel::heat() const {
  const double blaze = blaze_.value();
  // The flicker is deepest halfway and vanishes at blaze 0 and 1. At blaze 0.5 the depth is 0.12
  // and the flicker runs from 0 to 2, so the heat moves between 0.38 and 0.5. A stronger hold
  // value wins over it.
  const double depth = paused() ? 0 : 0.12 * (1 - std::abs(2 * blaze - 1));
  const double flicker = 1 - std::sin(14 * std::numbers::pi * loop_.value());
  return std::max(blaze * (1 - depth * flicker), hold_.value());
}

QColor NeonConnectButtonModel::tint() const {
  if (hold_.value() <= 0) return {};
  const double t = std::clamp((hold_.value() - kHoldStart) / (1 - kHoldStart), 0.0, 1.0);
  const QColor from = QColor::fromRgba(kHoldStartRgb), to = QColor::fromRgba(kHoldEndRgb);
  return QColor(mix(from.red(), to.red(), t), mix(from.green(), to.green(), t), mix(from.blue(), to.blue(), t),
                mix(from.alpha(), to.alpha(), t));
}

// Idle, the scale breathes between 0.974 and 1.026; as the engagement rises to 1 the breathing
// fades out and the scale settles at 0.9.
qreal NeonConnectButtonModel::emblemScale() const {
  const double e = engagement_.value();
  return (1 + 0.026 * sine()) * (1 - e) + 0.9 * e;
}

void NeonConnectButtonModel::haptic(ConnectionHaptic kind) const {
  if (sources_.haptic) sources_.haptic(kind);
}

void NeonConnectButtonModel::press(bool fromHold) {
  if (!enabled_) return;
  // beginHold has already sent the hold haptic, so a press that comes from it adds none.
  if (!fromHold) {
    if (status_ == AutoStatus::disconnected) haptic(ConnectionHaptic::connect);
    if (status_ == AutoStatus::connected) haptic(ConnectionHaptic::shortTap);
  }
  // Starts the connecting look before the status has changed. Setting the spark to 0 first lets a
  // repeated press flare from the beginning.
  if (!reducedMotion_ && status_ == AutoStatus::disconnected) {
    engagement_.animateTo(1, Easing::easeOutCubic);
    blaze_.animateTo(0.5, 450, Easing::easeOutCubic);
    spark_.set(0);
    spark_.forward();
  }
  checkAnimating();
  // Emitted last, so a listener that changes the status at once finds these animations already
  // started.
  emit pressed();
}

void NeonConnectButtonModel::sparkCompleted() {
  if (engaged()) return;  // the press led to connecting
  engagement_.reverse();
  blaze_.animateTo(statusHeat(), 650, Easing::easeInOutCubic);
}

void NeonConnectButtonModel::beginHold() {
  // The status must still be the one stored in downStatus_, so a status that changed in the
  // meantime starts no hold. lifecycleChanged empties it, which rules out a late hold after the
  // window has lost its resumed state.
  if (holding_ || !enabled_ || downStatus_ != status_) return;
  if (status_ != AutoStatus::connected && status_ != AutoStatus::disconnected) return;
  holding_ = true;
  emit holdingChanged();
  hold_.set(kHoldStart);
  // With reduced motion the ring stays at its starting value until endHold.
  if (!reducedMotion_) hold_.forward();
  haptic(ConnectionHaptic::hold);
  press(true);
}

// Does nothing without a hold, so lifecycleChanged can call it unconditionally.
void NeonConnectButtonModel::endHold() {
  if (!holding_) return;
  holding_ = false;
  emit holdingChanged();
  if (reducedMotion_) {
    hold_.set(0);
  } else {
    hold_.animateTo(0, 240);
  }
  haptic(ConnectionHaptic::stop);
  checkAnimating();
}

void NeonConnectButtonModel::lifecycleChanged(bool resumed) {
  if (resumed) return;
  downStatus_.reset();
  endHold();
}

void NeonConnectButtonModel::readReducedMotion() {
  const bool on = sources_.reducedMotion->on();
  if (on != reducedMotion_) {
    reducedMotion_ = on;
    emit reducedMotionChanged();
  }
  // Runs even if the setting is unchanged, because build relies on it to start the motion.
  syncMotion();
  // Freezes a running hold at the value it has reached; it remains until endHold clears it.
  if (holding_ && reducedMotion_) hold_.stop();
  checkAnimating();
}

// Brings the animations in line with the status: with reduced motion they jump to their end
// values, otherwise they move there from wherever they are now.
void NeonConnectButtonModel::syncMotion() {
  const double target = statusHeat();
  if (reducedMotion_) {
    loop_.set(0);
    spark_.set(0);
    engagement_.set(engaged() ? 1 : 0);
    blaze_.set(target);
    // `paused` reads the loop's running: the frame's values change with it.
    emit motionChanged();
    checkAnimating();
    return;
  }
  if (!status_) {
    // A loop that already runs is left alone, since restarting it would make the phase jump.
    loop_.stop();
  } else if (!loop_.isAnimating()) {
    loop_.repeat();
  }
  engagement_.animateTo(engaged() ? 1 : 0, Easing::easeOutCubic);
  // Warming up to connected takes 1100 and to connecting 450; cooling down, or staying level,
  // takes 650. The exact comparison with 1 holds because statusHeat returns that literal.
  if (target > blaze_.value()) {
    blaze_.animateTo(target, target == 1 ? 1100 : 450, Easing::easeOutCubic);
  } else {
    blaze_.animateTo(target, 650, Easing::easeInOutCubic);
  }
  emit motionChanged();
  checkAnimating();
}

}  // namespace kalo::app
