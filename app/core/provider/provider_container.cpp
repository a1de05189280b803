/*
 * Creates, tracks and disposes of the shared objects behind the container's type-erased slots.
 * obtain() keeps a stack of the creations under way; a read made during one records the innermost
 * creation as a dependent of the slot it reads. Those links tell invalidateSlot() what must go
 * along with an object, and order_, filled as creations finish, gives the order of disposal.
 */
#include "app/core/provider/provider_container.h"

#include <algorithm>
#include <set>

namespace kalo::app {

ProviderContainer::~ProviderContainer() {
  while (!order_.empty()) {  // the newest first
    Slot& slot = slots_.at(order_.back());
    order_.pop_back();
    slot.object = nullptr;
    Erased gone = std::move(slot.owned);
  }
}

void* ProviderContainer::obtain(const SlotKey& key) {
  Slot& slot = slots_.at(key);
  if (slot.creating) throw ProviderCycle(cycleText(key));
  if (!creating_.empty()) {
    const SlotKey& reader = creating_.back();
    if (std::find(slot.dependents.begin(), slot.dependents.end(), reader) == slot.dependents.end()) {
      slot.dependents.push_back(reader);
    }
  }
  if (slot.object != nullptr) return slot.object;

  slot.creating = true;
  creating_.push_back(key);
  Erased made{nullptr, [](void*) {}};
  try {
    made = slot.make();
  } catch (...) {
    // The marks are undone on failure too, so that a later read can try again.
    slot.creating = false;
    creating_.pop_back();
    throw;
  }
  slot.creating = false;
  creating_.pop_back();
  if (!made) throw std::logic_error(slot.label + " made no object");
  slot.object = made.get();
  slot.owned = std::move(made);
  // An object goes in after those its creation read, so walking backwards disposes of dependents
  // first.
  order_.push_back(key);
  // Listeners that outlived an invalidated object follow the new one.
  std::erase_if(slot.listeners, [](const std::shared_ptr<Listener>& l) { return l->context.isNull(); });
  // Iterates a copy: attaching can call a listener, which may add another to this slot.
  for (const std::shared_ptr<Listener>& listener : std::vector(slot.listeners)) listener->attach(slot.object);
  return slot.object;
}

void ProviderContainer::invalidateSlot(const SlotKey& key) {
  auto found = slots_.find(key);
  if (found == slots_.end() || found->second.object == nullptr) return;
  // The slot and, transitively, every slot whose creation read it.
  std::set<SlotKey> doomed;
  std::vector<SlotKey> pending{key};
  while (!pending.empty()) {
    SlotKey next = pending.back();
    pending.pop_back();
    // Two paths may lead to the same slot; it is followed once.
    if (!doomed.insert(next).second) continue;
    for (const SlotKey& dependent : slots_.at(next).dependents) pending.push_back(dependent);
  }
  std::vector<SlotKey> disposed;  // newest first
  // If B read A and C read B, invalidating A disposes of C, then B, then A.
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    if (doomed.count(*it) > 0) disposed.push_back(*it);
  }
  std::erase_if(order_, [&](const SlotKey& k) { return doomed.count(k) > 0; });
  for (const SlotKey& k : disposed) {
    Slot& slot = slots_.at(k);
    slot.object = nullptr;
    slot.dependents.clear();
    Erased gone = std::move(slot.owned);
  }
  // Whatever someone still listens to comes back at once, oldest first.
  for (auto it = disposed.rbegin(); it != disposed.rend(); ++it) {
    Slot& slot = slots_.at(*it);
    const bool listened = std::any_of(slot.listeners.begin(), slot.listeners.end(),
                                      [](const std::shared_ptr<Listener>& l) { return !l->context.isNull(); });
    // An earlier obtain() in this loop may already have made this one as a dependency.
    if (listened && slot.object == nullptr) obtain(*it);
  }
}

std::string ProviderContainer::cycleText(const SlotKey& key) const {
  std::string text = "provider cycle: ";
  auto first = std::find(creating_.begin(), creating_.end(), key);
  // When A reads B and B reads A, the text names A, then B, then A again.
  for (auto it = first; it != creating_.end(); ++it) text += slots_.at(*it).label + " -> ";
  return text + slots_.at(key).label + " needs itself to be created";
}

}  // namespace kalo::app
