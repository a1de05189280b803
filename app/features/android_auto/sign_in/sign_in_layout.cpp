/*
 * Computes the sign-in page's geometry as pure functions of sizes, with no state kept between
 * calls. arrangeSignIn first fixes the widths; the heights that result from them then go to
 * placeSignIn together with the same geometry, which yields positions and the scroll height. The
 * artwork functions derive the slot's sizes and its height during the cross-fade.
 */
#include "app/features/android_auto/sign_in/sign_in_layout.h"

#include <algorithm>
#include <cmath>

namespace kalo::app {

namespace {

constexpr double kMinWideReach = 420;  // the height plus the keyboard inset
constexpr double kBottomInset = 16;

}  // namespace

SignInGeometry arrangeSignIn(double width, double height, double keyboardInset, bool codeStep, SafeInsets safe) {
  SignInGeometry g;
  // Adding the inset back keeps the sum steady when the height shrinks by what the keyboard takes,
  // so opening it does not flip wide.
  const double reach = height + keyboardInset;
  g.compact = keyboardInset > 0 || reach < kMinWideReach;
  g.wide = width >= 720 && reach >= kMinWideReach && width >= 1.1 * reach;
  g.top = safe.top + (g.wide ? 48 : 42);
  g.gap = std::clamp(0.06 * width, 16.0, 44.0);
  g.room = std::max(height - g.top - kBottomInset, 0.0);
  // Holds back height for the form, more in the code step, and turns the rest into a width: a room
  // of 742 without keyboard gives (742 - 280) / 0.92, about 502.
  g.stackedArtworkWidth = std::clamp((keyboardInset + g.room - (codeStep ? 350 : 280)) / 0.92, 178.0, 615.0);
  const double side = g.wide ? g.gap : 0;
  const double available = std::max(width - safe.left - safe.right - 2 * side, 0.0);
  g.contentWidth = std::min(available, kSignInContentMaxWidth);
  g.contentX = safe.left + side + (available - g.contentWidth) / 2;
  g.centred = g.wide || width >= 600;
  if (g.wide) {
    // Slot and form share the width 6 to 5 after the gap. At 1170 with a gap of 44 a part is about
    // 102.4: the slot gets 614 and the form's 512 is capped at 445.
    const double parts = std::max(g.contentWidth - g.gap, 0.0) / 11;
    g.slotWidth = 6 * parts;
    g.formWidth = std::min(5 * parts, kSignInFormMaxWidth);
    g.artworkWidth = std::min(g.slotWidth, (g.room + keyboardInset) / 0.92);
  } else {
    g.slotWidth = g.contentWidth;
    g.formWidth = std::min(std::max(g.contentWidth - 2 * g.gap, 0.0), kSignInFormMaxWidth);
    g.artworkWidth = std::min(g.slotWidth, g.stackedArtworkWidth);
  }
  return g;
}

SignInPlacement placeSignIn(const SignInGeometry& g, double slotHeight, double formHeight) {
  SignInPlacement p;
  double contentHeight = 0;
  if (g.wide) {
    const double rowHeight = std::max(slotHeight, formHeight);
    // At least the row's height, so the centring offset below is never negative and taller content
    // scrolls.
    contentHeight = std::max(g.room, rowHeight);
    const double rowY = g.top + (g.centred ? (contentHeight - rowHeight) / 2 : 0);
    const double parts = std::max(g.contentWidth - g.gap, 0.0) / 11;
    p.slotX = g.contentX + (g.slotWidth - g.artworkWidth) / 2;
    p.slotY = rowY + (rowHeight - slotHeight) / 2;
    // Centres the form in its five parts, which are wider than the form once its cap applies;
    // parts must be computed as in arrangeSignIn.
    p.formX = g.contentX + g.slotWidth + g.gap + (5 * parts - g.formWidth) / 2;
    p.formY = rowY + (rowHeight - formHeight) / 2;
  } else {
    const double columnHeight = slotHeight + kSignInColumnSpacing + formHeight;
    contentHeight = std::max(g.room, columnHeight);
    p.slotX = g.contentX + (g.contentWidth - g.artworkWidth) / 2;
    p.slotY = g.top + (g.centred ? (contentHeight - columnHeight) / 2 : 0);
    p.formX = g.contentX + (g.contentWidth - g.formWidth) / 2;
    p.formY = p.slotY + slotHeight + kSignInColumnSpacing;
  }
  p.height = g.top + contentHeight + kBottomInset;
  return p;
}

// The outer min keeps the mark within a narrow artwork: a width of 100 is raised to 118 by the
// clamp, then cut back to 100.
double markWidth(double width) { return std::min(std::clamp(0.45 * width, 118.0, 245.0), width); }

SignInArtworkSizes signInArtworkSizes(double artworkWidth, double slotWidth) {
  SignInArtworkSizes s;
  s.width = artworkWidth;
  s.sceneHeight = artworkWidth * 5 / 6;
  s.markWidth = markWidth(artworkWidth);
  s.fullHeight = s.sceneHeight + 0.15 * s.markWidth;
  s.smallMarkWidth = std::min(slotWidth, 94.0);
  s.smallMarkHeight = s.smallMarkWidth * 27 / 46;
  return s;
}

double signInSlotHeight(const SignInArtworkSizes& sizes, double t) {
  return sizes.fullHeight + (sizes.smallMarkHeight - sizes.fullHeight) * t;
}

int sceneDecodeWidth(double devicePixelRatio, double width) {
  // Works in device pixels: 300 wide at a ratio of 2 decodes at 600. The bounds make all small
  // boxes share 320 and cap the memory for large ones.
  return std::clamp(static_cast<int>(std::lround(devicePixelRatio * width)), 320, 1374);
}

double sceneGlowAlpha(double t) { return (1 - std::abs(2 * t - 1)) * 0.14 + 0.035; }

double SignInLayoutRule::fitScale(double available, double natural) const {
  // A natural width of 0 or less returns 1 and avoids the division; a negative available gives 0.
  return natural <= 0 ? 1 : std::clamp(available / natural, 0.0, 1.0);
}

}  // namespace kalo::app
