#pragma once

// The privacy choice, as a stand-in until the privacy notice lands here: it
// keeps the name and interface its callers use and does the least they rely
// on.

#include "app/core/provider/provider_container.h"

namespace kalo::app {

// The preferences key of the user's acceptance of the privacy notice.
inline constexpr char kPrivacyNoticeKey[] = "app_privacy_notice_v1";

// Whether the user has accepted the privacy notice, loaded asynchronously.
struct PrivacyChoice {
  bool loading = true;
  bool accepted = false;
  bool operator==(const PrivacyChoice&) const = default;
};
class PrivacyNoticeState : public StateNotifier<PrivacyChoice> {
 public:
  PrivacyNoticeState() : StateNotifier<PrivacyChoice>(PrivacyChoice{}) {}
  virtual void load();
  virtual void accept();  // true at once, then stored

 protected:
  using StateNotifier<PrivacyChoice>::setState;
};
extern const Provider<PrivacyNoticeState> privacyNoticeProvider;

}  // namespace kalo::app
