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
  // Accepted for this run either way; the notice shows again at the next
  // start when the choice was not kept.
  QString error;
  std::shared_ptr<Preferences> store = Preferences::openDefault(&error);
  if (store && store->set(kPrivacyNoticeKey, true, &error)) return;
  qWarning("The acceptance of the privacy notice was not stored: %s", qUtf8Printable(error));
}

const Provider<PrivacyNoticeState> privacyNoticeProvider{[](ProviderContainer&) {
  auto state = std::make_unique<PrivacyNoticeState>();
  state->load();
  return state;
}};

}  // namespace kalo::app
