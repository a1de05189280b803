#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace kalo::app {

class ProviderContainer;

// How to make one shared object of the app. Providers are defined once, as
// constants; the container creates each object on its first read.
template <class T>
struct Provider {
  std::function<std::unique_ptr<T>(ProviderContainer&)> create;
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

// Owns the app's shared objects: creates each on first use, hands it out,
// lets a reader watch or listen to notifiers, and disposes of the objects
// in the reverse order of their creation. Tests override providers before
// the first read.
class ProviderContainer {
 public:
  ProviderContainer() = default;
  ~ProviderContainer();
  ProviderContainer(const ProviderContainer&) = delete;
  ProviderContainer& operator=(const ProviderContainer&) = delete;

  template <class T>
  T& read(const Provider<T>& provider) {
    auto found = objects_.find(&provider);
    if (found != objects_.end()) return *static_cast<T*>(found->second);
    auto override = overrides_.find(&provider);
    std::unique_ptr<T> made = override != overrides_.end()
                                  ? std::unique_ptr<T>(static_cast<T*>(override->second(*this).release()))
                                  : provider.create(*this);
    T* object = made.get();
    objects_[&provider] = object;
    owned_.push_back(Owned{std::move(made)});
    return *object;
  }

  // Calls `onChange` on every change of the notifier behind `provider`
  // while `context` lives.
  template <class T>
  T& listen(const Provider<T>& provider, QObject* context, std::function<void()> onChange) {
    T& notifier = read(provider);
    QObject::connect(&notifier, &Notifier::changed, context, std::move(onChange));
    return notifier;
  }

  // Makes `provider` create its object with `create` instead.
  template <class T, class Create>
  void override(const Provider<T>& provider, Create create) {
    overrides_[&provider] = [create = std::move(create)](ProviderContainer& c) {
      std::unique_ptr<T> made = create(c);
      return std::unique_ptr<void, void (*)(void*)>(made.release(), [](void* p) { delete static_cast<T*>(p); });
    };
  }

  bool created(const void* provider) const { return objects_.count(provider) > 0; }

 private:
  // Type-erased ownership, destroyed in reverse order of creation.
  struct Owned {
    template <class T>
    explicit Owned(std::unique_ptr<T> p) : object(p.release(), [](void* o) { delete static_cast<T*>(o); }) {}
    std::unique_ptr<void, void (*)(void*)> object;
  };
  std::unordered_map<const void*, void*> objects_;
  std::unordered_map<const void*, std::function<std::unique_ptr<void, void (*)(void*)>(ProviderContainer&)>>
      overrides_;
  std::vector<Owned> owned_;
};

}  // namespace kalo::app
