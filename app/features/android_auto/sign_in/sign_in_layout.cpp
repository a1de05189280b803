#include "app/features/android_auto/sign_in/sign_in_layout.h"

namespace kalo::app {

SignInArrangement arrangeSignIn(double width, double height, double keyboardInset) {
  const double reach = height + keyboardInset;
  return {width >= 720 && reach >= 420 && width >= 1.1 * reach, keyboardInset > 0 || reach < 420};
}

}  // namespace kalo::app
