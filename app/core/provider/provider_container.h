#pragma once

#include "app/core/async/cancel_token.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kalo::app {

class ProviderContainer;

// How to make one shared object of the app. Providers are defined once, as
// constants; the container creates each object on its first read. The name
// only serves error messages.
template <class T>
struct Provider {
  std::function<std::unique_ptr<T>(ProviderContainer&)> create;
  const char* name = nullptr;
};

// A provider with one object per key, such as one per account.
template <class T, class K>
struct ProviderFamily {
  std::function<std::unique_ptr<T>(ProviderContainer&, const K&)> create;
  const char* name = nullptr;
};

// Thrown by a read that would need the object being created to create it.
class ProviderCycle : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A provider's object whose state others watch: it says when it changed.
class Notifier : public QObject {
  Q_OBJECT
 signals:
  void changed();
};

// A notifier holding one value of state.
template <class S>
class StateNotifier : public Notifier {
 public:
  using State = S;
  explicit StateNotifier(S initial) : state_(std::move(initial)) {}
  const S& state() const { return state_; }

 protected:
  // Watchers hear of a change only; the same state again is no change.
  void setState(S next) {
    if (next == state_) return;
    state_ = std::move(next);
    emit changed();
  }

 private:
  S state_;
};

// How a family key appears in the container and its messages.
template <class K>
std::string providerKeyText(const K& key) {
  if constexpr (std::is_integral_v<K>) {
    return std::to_string(key);
  } else if constexpr (std::is_same_v<K, QString>) {
    return key.toStdString();
  } else {
    return std::string(key);
  }
}

// Owns the app's shared objects: creates each on first use, hands it out,
// lets a reader listen to notifiers, disposes of an object on invalidation
// (with every object whose creation read it) and of all of them, in the
// reverse order of their creation, when it goes. Tests override providers
// before the first read.
class ProviderContainer {
 public:
  ProviderContainer() = default;
  ~ProviderContainer();
  ProviderContainer(const ProviderContainer&) = delete;
  ProviderContainer& operator=(const ProviderContainer&) = delete;

  template <class T>
  T& read(const Provider<T>& provider) {
    return *static_cast<T*>(obtain(prepare(provider)));
  }
  template <class T, class K>
  T& read(const ProviderFamily<T, K>& family, const K& key) {
    return *static_cast<T*>(obtain(prepare(family, key)));
  }

  // Calls `onChange` on every change of the notifier behind `provider`
  // while `context` lives: with no arguments, or, for a state notifier,
  // with the previous and the new state. The listener stays with the
  // provider: when an invalidation replaces the object, the container
  // makes the new one at once and a state listener hears the change from
  // the old object's state to the new one's.
  template <class T, class F>
  T& listen(const Provider<T>& provider, QObject* context, F onChange) {
    return listenTo<T>(prepare(provider), context, std::move(onChange));
  }
  template <class T, class K, class F>
  T& listen(const ProviderFamily<T, K>& family, const K& key, QObject* context, F onChange) {
    return listenTo<T>(prepare(family, key), context, std::move(onChange));
  }

  // Disposes of the provider's object, and first of every object whose
  // creation read it; the next read creates them afresh. Nothing happens
  // when it has no object.
  template <class T>
  void invalidate(const Provider<T>& provider) {
    invalidateSlot(SlotKey{&provider, {}});
  }
  template <class T, class K>
  void invalidate(const ProviderFamily<T, K>& family, const K& key) {
    invalidateSlot(SlotKey{&family, providerKeyText(key)});
  }

  // Makes `provider` create its object with `create` instead.
  template <class T, class Create>
  void override(const Provider<T>& provider, Create create) {
    overrides_[&provider] = [create = std::move(create)](ProviderContainer& c, const void*) {
      return Erased(create(c).release(), [](void* p) { delete static_cast<T*>(p); });
    };
  }
  template <class T, class K, class Create>
  void override(const ProviderFamily<T, K>& family, Create create) {
    overrides_[&family] = [create = std::move(create)](ProviderContainer& c, const void* key) {
      return Erased(create(c, *static_cast<const K*>(key)).release(), [](void* p) { delete static_cast<T*>(p); });
    };
  }

  // Cancelled by end(): work that the objects started and that still runs
  // follows it, so that their owner can let that work end while every
  // object it may resume still lives, before the container goes.
  const CancelToken& ending() const { return ending_; }
  void end() { ending_.cancel(); }

  bool created(const void* provider) const {
    auto found = slots_.find(SlotKey{provider, {}});
    return found != slots_.end() && found->second.object != nullptr;
  }

 private:
  using Erased = std::unique_ptr<void, void (*)(void*)>;
  using SlotKey = std::pair<const void*, std::string>;  // provider, key text (empty for a plain provider)

  struct Listener {
    QPointer<QObject> context;
    std::function<void(void* object)> attach;  // connects to a new object
  };
  struct Slot {
    std::string label;             // for messages
    std::function<Erased()> make;  // creates the object, honouring overrides
    void* object = nullptr;
    Erased owned{nullptr, [](void*) {}};
    bool creating = false;
    std::vector<SlotKey> dependents;  // slots whose creation read this one
    std::vector<std::shared_ptr<Listener>> listeners;
  };

  template <class T>
  SlotKey prepare(const Provider<T>& provider) {
    SlotKey key{&provider, {}};
    Slot& slot = slots_[key];
    if (!slot.make) {
      slot.label = provider.name != nullptr ? provider.name : "a provider";
      slot.make = [this, &provider] {
        auto override = overrides_.find(&provider);
        if (override != overrides_.end()) return override->second(*this, nullptr);
        return Erased(provider.create(*this).release(), [](void* p) { delete static_cast<T*>(p); });
      };
    }
    return key;
  }
  template <class T, class K>
  SlotKey prepare(const ProviderFamily<T, K>& family, const K& key) {
    SlotKey slotKey{&family, providerKeyText(key)};
    Slot& slot = slots_[slotKey];
    if (!slot.make) {
      slot.label = std::string(family.name != nullptr ? family.name : "a provider family") + "(" + slotKey.second + ")";
      slot.make = [this, &family, key] {
        auto override = overrides_.find(&family);
        if (override != overrides_.end()) return override->second(*this, &key);
        return Erased(family.create(*this, key).release(), [](void* p) { delete static_cast<T*>(p); });
      };
    }
    return slotKey;
  }

  template <class T, class F>
  T& listenTo(const SlotKey& key, QObject* context, F onChange) {
    auto listener = std::make_shared<Listener>();
    listener->context = context;
    if constexpr (std::is_invocable_v<F&>) {
      listener->attach = [context, onChange](void* object) {
        QObject::connect(static_cast<T*>(object), &Notifier::changed, context, onChange);
      };
    } else {
      using S = typename T::State;
      auto last = std::make_shared<std::optional<S>>();
      listener->attach = [context, onChange, last](void* object) {
        T* notifier = static_cast<T*>(object);
        if (*last && !(**last == notifier->state())) {  // a new object in place of an invalidated one
          S previous = std::move(**last);
          *last = notifier->state();
          onChange(previous, notifier->state());
        } else {
          *last = notifier->state();
        }
        QObject::connect(notifier, &Notifier::changed, context, [notifier, onChange, last] {
          S previous = std::move(**last);
          *last = notifier->state();
          onChange(previous, notifier->state());
        });
      };
    }
    T& object = *static_cast<T*>(obtain(key));
    listener->attach(&object);
    slots_.at(key).listeners.push_back(std::move(listener));
    return object;
  }

  void* obtain(const SlotKey& key);
  void invalidateSlot(const SlotKey& key);
  std::string cycleText(const SlotKey& key) const;

  std::map<SlotKey, Slot> slots_;  // nodes stay put: references survive insertions
  std::vector<SlotKey> order_;     // slots with an object, oldest first
  std::vector<SlotKey> creating_;  // the creations under way, outermost first
  std::unordered_map<const void*, std::function<Erased(ProviderContainer&, const void* key)>> overrides_;
  CancelToken ending_;
};

}  // namespace kalo::app
