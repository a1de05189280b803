#pragma once

// The support chat's unread count, as a stand-in until the support chat
// lands here: it keeps the provider its callers invalidate and counts
// nothing yet.

#include "app/core/provider/provider_container.h"

namespace kalo::app {

// The number of support messages the user has not read; fetched again
// whenever the provider is invalidated.
class SupportUnread {
 public:
  virtual ~SupportUnread() = default;
  virtual int count() const { return 0; }
};
extern const Provider<SupportUnread> supportUnreadProvider;

}  // namespace kalo::app
