// A refusal met again at every try (a folder a former account of the service
// left, a link in its place) costs one line while it lasts: said at the first
// try and again only when its reason changes, and once when it clears. The
// caller tries again at its own pace (a bind: core::bind_retry_delay(count())).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::core {

class RepeatedRefusal {
 public:
  // Counts a refused try; true when `reason` is to be said (the first
  // refusal, or one whose reason differs from the last said).
  bool refused(std::string_view reason) {
    std::lock_guard lock(mu_);
    ++count_;
    if (said_ && *said_ == reason) return false;
    said_ = std::string(reason);
    return true;
  }
  // A try that was not refused: the refused tries it ends (0 when there were
  // none, so nothing to say), and the refusal is forgotten.
  int cleared() {
    std::lock_guard lock(mu_);
    const int n = count_;
    count_ = 0;
    said_.reset();
    return n;
  }
  // Refused tries in a row so far.
  int count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  // The reason said while the refusal lasts; none otherwise.
  std::optional<std::string> reason() const {
    std::lock_guard lock(mu_);
    return said_;
  }

 private:
  mutable std::mutex mu_;  // guards the fields below: read by other threads (a start check)
  std::optional<std::string> said_;
  int count_ = 0;
};

}  // namespace talvenor::core
