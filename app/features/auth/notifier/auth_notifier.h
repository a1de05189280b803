#pragma once

// The session notifier, as a stand-in until the real one lands here: it
// keeps the name and interface its callers use and does the least they rely
// on.

#include "app/core/auth/auth_session.h"
#include "app/core/model/auth_state.h"
#include "app/core/provider/provider_container.h"

namespace kalo::app {

// The current AuthState and the two actions of the saved-session screen.
// The stand-in has no saved session to restore and no tokens to refresh.
class AuthNotifier : public AuthSession {
 public:
  AuthNotifier() : AuthSession(AuthInitial{}) {}
  virtual void restore() { setState(AuthUnauthenticated{}); }
  virtual void retrySavedSession() {
    setState(AuthInitial{});
    restore();
  }
  virtual void logout() { setState(AuthUnauthenticated{}); }
  QCoro::Task<bool> refreshAccess() override { co_return false; }

 protected:
  using StateNotifier<AuthState>::setState;
};
extern const Provider<AuthNotifier> authNotifierProvider;

}  // namespace kalo::app
