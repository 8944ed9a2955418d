#pragma once
// A value together with the mutex that guards it. The value is reachable only while the lock is held:
// either for the length of a call (`with`) or for the life of a `Locked` accessor (`lock`). Copying a
// value out under the lock is the usual way to read a consistent snapshot of several fields.
//
// Any thread. A callback given to `with` must not call back into the same Guarded (the mutex is not
// re-entrant), and a reference to the value must not be kept past the call or the accessor.

#include <mutex>
#include <type_traits>
#include <utility>

namespace montra {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  template <typename... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Access for as long as the accessor lives.
  template <typename U>
  class Locked {
   public:
    U& operator*() const { return *value_; }
    U* operator->() const { return value_; }

   private:
    friend class Guarded;
    Locked(std::mutex& mu, U& value) : lock_(mu), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    U* value_;
  };

  Locked<T> lock() { return Locked<T>(mu_, value_); }
  Locked<const T> lock() const { return Locked<const T>(mu_, value_); }

  // fn(value) under the lock; answers what fn answers.
  template <typename Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard guard(mu_);
    return std::forward<Fn>(fn)(value_);
  }
  template <typename Fn>
  decltype(auto) with(Fn&& fn) const {
    std::lock_guard guard(mu_);
    return std::forward<Fn>(fn)(std::as_const(value_));
  }

  // A copy of the value taken under the lock.
  T get() const {
    std::lock_guard guard(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace montra
