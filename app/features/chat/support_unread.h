#pragma once

// The number of support messages the signed-in user has not read, for the
// assistant mark's badge: 0 while nobody is signed in, else the service's
// count, fetched on creation, on every change of session and whenever the
// provider is invalidated.

#include "app/core/model/auth_state.h"
#include "app/core/provider/provider_container.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace kalo::app {

class SupportUnread : public Notifier {
 public:
  enum class Phase { loading, ready, failed };
  // How the count of a session is fetched; fetchSupportUnread over the
  // app's client by default.
  using Fetch = std::function<QCoro::Task<int>(AuthAuthenticated session)>;

  // Counts nothing: 0, for a container without a session.
  SupportUnread();
  // Follows the session of `providers`.
  explicit SupportUnread(ProviderContainer& providers, Fetch fetch = {});
  ~SupportUnread() override;

  Phase phase() const { return phase_; }
  // The count once it has come; none while it loads or after a failure.
  std::optional<int> count() const { return phase_ == Phase::ready ? std::optional<int>(count_) : std::nullopt; }

 private:
  void follow();
  QCoro::Task<> fetch(int generation, AuthAuthenticated session);
  void settle(Phase phase, int count);

  ProviderContainer* providers_ = nullptr;
  Fetch fetch_;
  Phase phase_ = Phase::ready;
  int count_ = 0;
  int generation_ = 0;
  std::optional<AuthAuthenticated> session_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

extern const Provider<SupportUnread> supportUnreadProvider;

}  // namespace kalo::app
