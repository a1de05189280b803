#include "app/features/auth/notifier/auth_notifier.h"

namespace kalo::app {

const Provider<AuthNotifier> authNotifierProvider{[](ProviderContainer&) {
  auto notifier = std::make_unique<AuthNotifier>();
  notifier->restore();
  return notifier;
}};

AuthSession& readAuthSession(ProviderContainer& container) { return container.read(authNotifierProvider); }

}  // namespace kalo::app
