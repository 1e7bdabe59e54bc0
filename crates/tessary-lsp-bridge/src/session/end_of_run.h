// The end of the run as the sessions' shutdowns see it: orderly until it is
// cut short (by a signal); from then on no answer is waited for, and the
// grace of every server ends by one common instant.
//
// Threads: shared by the shutdowns of every session, which run at once, and
// whoever cuts the end short, from any thread. Its lock is a leaf.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace session {

class EndOfRun {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // The first call wins; later ones change nothing. Wakes every sleeper.
  void cut_short(Instant grace_end) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (grace_end_) return;
      grace_end_ = grace_end;
    }
    cv_.notify_all();
  }

  // Once cut short: the instant every server's grace ends by.
  std::optional<Instant> grace_end() const {
    std::lock_guard<std::mutex> g(mu_);
    return grace_end_;
  }

  // Sleeps until `until`, or until the end is cut short, whichever comes
  // first.
  void sleep_until(Instant until) const {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_until(g, until, [&] { return grace_end_.has_value(); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Instant> grace_end_;
};

}  // namespace session
