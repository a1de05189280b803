#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace kalo::app {

// The system's safe insets around the page, in logical pixels (all 0 on
// the desktop).
struct SafeInsets {
  double left = 0, top = 0, right = 0;
};

// Where the sign-in page puts its artwork and form, from the size it gets.
struct SignInGeometry {
  Q_GADGET
  QML_VALUE_TYPE(signInGeometry)
  Q_PROPERTY(bool compact MEMBER compact)
  Q_PROPERTY(bool wide MEMBER wide)
  Q_PROPERTY(double top MEMBER top)
  Q_PROPERTY(double gap MEMBER gap)
  Q_PROPERTY(double room MEMBER room)
  Q_PROPERTY(double stackedArtworkWidth MEMBER stackedArtworkWidth)
  Q_PROPERTY(double contentX MEMBER contentX)
  Q_PROPERTY(double contentWidth MEMBER contentWidth)
  Q_PROPERTY(bool centred MEMBER centred)
  Q_PROPERTY(double slotWidth MEMBER slotWidth)
  Q_PROPERTY(double artworkWidth MEMBER artworkWidth)
  Q_PROPERTY(double formWidth MEMBER formWidth)

 public:
  bool compact = false;  // the artwork gives way to the small mark
  bool wide = false;     // artwork and form side by side, else the artwork above
  double top = 0;        // the scroll's inset above the content
  double gap = 0;
  double room = 0;  // the height the content fills at least
  double stackedArtworkWidth = 0;
  double contentX = 0;      // the content's left edge in the page
  double contentWidth = 0;  // at most 1170
  bool centred = false;     // centred in `room`, else at its top
  double slotWidth = 0;     // the width the artwork slot gets
  double artworkWidth = 0;  // the artwork's width in that slot
  double formWidth = 0;     // at most 445
  bool operator==(const SignInGeometry&) const = default;
};

// Where the artwork slot and the form stand in the scroll's content, once
// their heights are known.
struct SignInPlacement {
  Q_GADGET
  QML_VALUE_TYPE(signInPlacement)
  Q_PROPERTY(double slotX MEMBER slotX)
  Q_PROPERTY(double slotY MEMBER slotY)
  Q_PROPERTY(double formX MEMBER formX)
  Q_PROPERTY(double formY MEMBER formY)
  Q_PROPERTY(double height MEMBER height)

 public:
  double slotX = 0, slotY = 0, formX = 0, formY = 0;
  double height = 0;  // of the whole scroll content, insets included
};

// The artwork slot's sizes for an artwork of width `width`.
struct SignInArtworkSizes {
  Q_GADGET
  QML_VALUE_TYPE(signInArtworkSizes)
  Q_PROPERTY(double width MEMBER width)
  Q_PROPERTY(double sceneHeight MEMBER sceneHeight)
  Q_PROPERTY(double fullHeight MEMBER fullHeight)
  Q_PROPERTY(double markWidth MEMBER markWidth)
  Q_PROPERTY(double smallMarkWidth MEMBER smallMarkWidth)
  Q_PROPERTY(double smallMarkHeight MEMBER smallMarkHeight)

 public:
  double width = 0;
  double sceneHeight = 0;
  double fullHeight = 0;  // the scene box and the mark's overlap below it
  double markWidth = 0;
  double smallMarkWidth = 0;
  double smallMarkHeight = 0;
};

inline constexpr double kSignInFormMaxWidth = 445;
inline constexpr double kSignInContentMaxWidth = 1170;
inline constexpr double kSignInColumnSpacing = 12;
inline constexpr int kSignInCompactMs = 280;  // the cross-fade to and from the small mark

// The page of `width` × `height` with the keyboard covering `keyboardInset`
// at its bottom: side by side when at least 720 px wide, the height plus the
// inset at least 420 px and the width at least 1.1 times that sum; compact
// while the keyboard is open or that sum is below 420.
SignInGeometry arrangeSignIn(double width, double height, double keyboardInset, bool codeStep, SafeInsets safe = {});

// The two pieces placed: in a row centred across each other, else in a
// column 12 px apart; centred in the room or at its top.
SignInPlacement placeSignIn(const SignInGeometry& geometry, double slotHeight, double formHeight);

// The width of the mark under an artwork of width `width`.
double markWidth(double width);

// The slot's sizes for `artworkWidth`, with the slot `slotWidth` wide.
SignInArtworkSizes signInArtworkSizes(double artworkWidth, double slotWidth);

// The slot's height at the cross-fade's value `t` (0 the artwork, 1 the small mark).
double signInSlotHeight(const SignInArtworkSizes& sizes, double t);

// The width the scene image is decoded at for an artwork `width` wide.
int sceneDecodeWidth(double devicePixelRatio, double width);

// The glow's alpha at its run's value `t`: it brightens to 0.175 half way
// and settles back to 0.035.
double sceneGlowAlpha(double t);

// The rules for the views.
class SignInLayoutRule : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(int compactMs READ compactMs CONSTANT)
 public:
  using QObject::QObject;
  int compactMs() const { return kSignInCompactMs; }
  Q_INVOKABLE kalo::app::SignInGeometry arrange(double width, double height, double keyboardInset,
                                                bool codeStep) const {
    return arrangeSignIn(width, height, keyboardInset, codeStep);
  }
  Q_INVOKABLE kalo::app::SignInPlacement place(const kalo::app::SignInGeometry& geometry, double slotHeight,
                                               double formHeight) const {
    return placeSignIn(geometry, slotHeight, formHeight);
  }
  Q_INVOKABLE kalo::app::SignInArtworkSizes artworkSizes(double artworkWidth, double slotWidth) const {
    return signInArtworkSizes(artworkWidth, slotWidth);
  }
  Q_INVOKABLE double slotHeight(const kalo::app::SignInArtworkSizes& sizes, double t) const {
    return signInSlotHeight(sizes, t);
  }
  Q_INVOKABLE double markWidth(double width) const { return kalo::app::markWidth(width); }
  // The scale that fits something `natural` wide into `available`, never above 1.
  Q_INVOKABLE double fitScale(double available, double natural) const;
};

}  // namespace kalo::app
