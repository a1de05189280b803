#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace kalo::app {

// How the sign-in page places its artwork and form.
struct SignInArrangement {
  bool sideBySide = false;   // artwork 6 to form 5, else the artwork above the form
  bool compactMark = false;  // the artwork gives way to a small mark
  bool operator==(const SignInArrangement&) const = default;
};

inline constexpr double kSignInFormMaxWidth = 445;
inline constexpr double kSignInContentMaxWidth = 1170;

// Side by side when the page is at least 720 px wide, its height plus the
// keyboard inset is at least 420 px and the width at least 1.1 times that
// sum; the compact mark while the keyboard is open or that sum is below 420.
SignInArrangement arrangeSignIn(double width, double height, double keyboardInset);

// The rule for the views.
class SignInLayoutRule : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  using QObject::QObject;
  Q_INVOKABLE bool sideBySide(double width, double height, double keyboardInset) const {
    return arrangeSignIn(width, height, keyboardInset).sideBySide;
  }
  Q_INVOKABLE bool compactMark(double width, double height, double keyboardInset) const {
    return arrangeSignIn(width, height, keyboardInset).compactMark;
  }
};

}  // namespace kalo::app
