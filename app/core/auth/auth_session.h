#pragma once

#include "app/core/model/auth_state.h"
#include "app/core/provider/provider_container.h"

#include <QCoroTask>

namespace kalo::app {

// The session as the shared parts of the app see it: its state, and the
// one token refresh that concurrent callers share. The auth feature's
// session notifier is this; `readAuthSession`, which that feature defines,
// reads it from a container, so that code here reaches the session without
// depending on the feature.
class AuthSession : public StateNotifier<AuthState> {
 public:
  using StateNotifier<AuthState>::StateNotifier;
  // Exchanges the refresh token for new tokens: true when the session now
  // holds new ones. Signs the user out when the service refuses the refresh.
  virtual QCoro::Task<bool> refreshAccess() = 0;
};

AuthSession& readAuthSession(ProviderContainer& container);

}  // namespace kalo::app
