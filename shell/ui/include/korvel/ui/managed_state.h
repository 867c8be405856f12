#pragma once
// State the application keeps for its whole life, one value per type, handed to
// every handler through App::state().
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace korvel::ui {

class ManagedState {
 public:
  // Stores `value` unless a value of type T is held already, in which case
  // `value` is dropped (destroyed) and false is returned.
  template <class T>
  bool manage(T value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
    if (!inserted) return false;
    it->second = std::make_shared<T>(std::move(value));
    return true;
  }

  // The stored value of type T, or nullptr. The pointer stays valid for the
  // life of the application.
  template <class T>
  T* get() {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace korvel::ui
