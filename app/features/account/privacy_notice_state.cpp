#include "app/features/account/privacy_notice_state.h"

#include "app/core/storage/preferences.h"

namespace kalo::app {

void PrivacyNoticeState::load() {
  std::shared_ptr<Preferences> store = Preferences::openDefault();
  std::optional<Preferences::Value> value = store ? store->get(kPrivacyNoticeKey) : std::nullopt;
  setState(PrivacyChoice{false, value && value->is_boolean() && value->get<bool>()});
}

void PrivacyNoticeState::accept() {
  setState(PrivacyChoice{false, true});
  if (std::shared_ptr<Preferences> store = Preferences::openDefault()) store->set(kPrivacyNoticeKey, true);
}

const Provider<PrivacyNoticeState> privacyNoticeProvider{[](ProviderContainer&) {
  auto state = std::make_unique<PrivacyNoticeState>();
  state->load();
  return state;
}};

}  // namespace kalo::app
