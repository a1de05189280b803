#pragma once

// Whether the user has accepted the first-start privacy notice on this
// installation. The session gate shows the notice until it has.

#include "app/core/provider/provider_container.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace kalo::app {

class Preferences;

// The preferences key of the acceptance: true once accepted, absent before.
inline constexpr char kPrivacyNoticeKey[] = "app_privacy_notice_v1";

// The acceptance as state others watch: nothing while the stored choice
// loads (it starts loading on the event loop's next turn), then true or
// false. A store that cannot be read counts as not accepted.
class PrivacyNoticeSeen : public StateNotifier<std::optional<bool>> {
 public:
  using OpenStore = std::function<std::shared_ptr<Preferences>()>;

  explicit PrivacyNoticeSeen(OpenStore openStore);

  bool loading() const { return !state().has_value(); }
  bool accepted() const { return state().value_or(false); }

  // The stored choice: false when it is absent or not a yes/no, and when
  // the store fails in any way.
  QCoro::Task<bool> build();
  // Accepted at once, so that the gate moves on without waiting, and then
  // stored. A store that refuses it is logged and otherwise ignored: the
  // notice then shows again at the next start.
  QCoro::Task<> accept();

 protected:
  using StateNotifier<std::optional<bool>>::setState;

 private:
  QCoro::Task<> load();

  OpenStore openStore_;
};

// Kept for the process, over the app's preferences store.
extern const Provider<PrivacyNoticeSeen> privacyNoticeProvider;

}  // namespace kalo::app
