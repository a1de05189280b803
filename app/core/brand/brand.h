#pragma once

#include <QString>

namespace kalo::app {

// The product-wide texts and links.
class Brand {
 public:
  Brand() = delete;

  // The privacy policy's page on the service's web site, in Russian for a
  // Russian interface and in English for every other.
  static QString privacyPolicy();
  // An inactive subscription, in the current language.
  static QString inactiveSubscription();
};

}  // namespace kalo::app
