// A value that arrives later: the producer holds a Promise, the consumer a
// Pending. Used to wait for tool jobs without holding a thread.
//
// Thread rules: set() may run on any thread; the continuation registered
// with on_ready()/then() runs on the thread that settles the value, or at
// once on the registering thread when it is already settled. One consumer
// per Pending: register one continuation, or wait(), not both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace mcp {

template <typename T>
class Promise;

namespace detail {

template <typename T>
struct PendingState {
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;
  std::optional<T> value;  // empty when abandoned
  std::function<void(std::optional<T>)> callback;

  // First settle wins; later ones are ignored.
  void settle(std::optional<T> v) {
    std::function<void(std::optional<T>)> cb;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (settled) return;
      settled = true;
      if (callback) {
        cb = std::move(callback);
        callback = nullptr;
      } else {
        value = std::move(v);
      }
    }
    cv.notify_all();
    if (cb) cb(std::move(v));
  }
};

}  // namespace detail

template <typename T>
class Pending {
 public:
  Pending() = default;

  static Pending ready(T value) {
    Pending p(std::make_shared<detail::PendingState<T>>());
    p.state_->settle(std::move(value));
    return p;
  }

  // A default-constructed Pending has no producer: it counts as abandoned.
  bool valid() const { return state_ != nullptr; }

  // fn gets the value, or std::nullopt when the producer went away without
  // one (its Promise was destroyed unset, or a continuation threw).
  void on_ready(std::function<void(std::optional<T>)> fn) {
    if (!state_) {
      fn(std::nullopt);
      return;
    }
    std::optional<T> now;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (!state_->settled) {
        state_->callback = std::move(fn);
        return;
      }
      now = std::move(state_->value);
      state_->value.reset();
    }
    fn(std::move(now));
  }

  // A Pending of f(value). An abandoned source, or f throwing, abandons the
  // result.
  template <typename F>
  auto then(F f) -> Pending<std::invoke_result_t<F, T>> {
    using U = std::invoke_result_t<F, T>;
    auto next = std::make_shared<detail::PendingState<U>>();
    on_ready([next, f = std::move(f)](std::optional<T> v) mutable {
      if (!v) {
        next->settle(std::nullopt);
        return;
      }
      std::optional<U> out;
      try {
        out.emplace(f(std::move(*v)));
      } catch (...) {
      }
      next->settle(std::move(out));
    });
    return Pending<U>(next);
  }

  // Blocks up to timeout; true once settled.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    if (!state_) return true;
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->settled; });
  }

  // Blocks until settled, then hands the value over (std::nullopt when
  // abandoned).
  std::optional<T> wait() {
    if (!state_) return std::nullopt;
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->settled; });
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }

 private:
  template <typename U>
  friend class Pending;
  friend class Promise<T>;
  explicit Pending(std::shared_ptr<detail::PendingState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::PendingState<T>> state_;
};

// The producing side. Destroying it unset abandons the Pending.
template <typename T>
class Promise {
 public:
  Promise() : state_(std::make_shared<detail::PendingState<T>>()) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  ~Promise() { abandon(); }

  Pending<T> pending() const { return Pending<T>(state_); }

  // First call wins.
  void set(T value) {
    if (state_) state_->settle(std::move(value));
  }

 private:
  void abandon() {
    if (state_) state_->settle(std::nullopt);
  }
  std::shared_ptr<detail::PendingState<T>> state_;
};

}  // namespace mcp
