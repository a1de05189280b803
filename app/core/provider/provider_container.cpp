#include "app/core/provider/provider_container.h"

namespace kalo::app {

ProviderContainer::~ProviderContainer() {
  while (!owned_.empty()) owned_.pop_back();  // the newest first
}

}  // namespace kalo::app
