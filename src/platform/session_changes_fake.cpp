/*
 * Feeds scripted changes from a test to the code under test through one mutex-guarded hub. push()
 * and lose_connection() set the state and wake the condition variable, a source's wait() returns
 * on either, and process() then drains the queue or throws. Sources hold a reference to the hub,
 * so it must outlive them and the function that subscriber() returns.
 */
#include "platform/session_changes_fake.h"

namespace talvenor::platform::session_changes {

class FakeSessionChanges::Source final : public SessionChangeSource {
 public:
  explicit Source(FakeSessionChanges& hub) : hub_(hub) {}
  ~Source() override {
    std::lock_guard lock(hub_.mu_);
    --hub_.open_;
  }

  void wait(std::chrono::microseconds timeout) override {
    std::unique_lock lock(hub_.mu_);
    ++hub_.waits_;
    // The predicate is tested before sleeping, so a change pushed earlier ends the wait at once.
    hub_.cv_.wait_for(lock, timeout, [this] { return !hub_.queue_.empty() || hub_.lost_; });
  }

  std::vector<Change> process() override {
    std::lock_guard lock(hub_.mu_);
    if (hub_.lost_) {
      // The loss is reported once; changes still queued stay for the next process() call.
      hub_.lost_ = false;
      throw SessionChangesError("lost the connection to logind: fake");
    }
    std::vector<Change> out(hub_.queue_.begin(), hub_.queue_.end());
    hub_.queue_.clear();
    return out;
  }

 private:
  FakeSessionChanges& hub_;
};

void FakeSessionChanges::push(Change change) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(change);
  }
  cv_.notify_all();
}

void FakeSessionChanges::lose_connection() {
  {
    std::lock_guard lock(mu_);
    lost_ = true;
  }
  cv_.notify_all();
}

void FakeSessionChanges::refuse_subscriptions(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_ = refuse;
}

std::function<std::unique_ptr<SessionChangeSource>()> FakeSessionChanges::subscriber() {
  return [this]() -> std::unique_ptr<SessionChangeSource> {
    std::lock_guard lock(mu_);
    // A refused try throws before the counters move.
    if (refuse_) throw SessionChangesError("cannot reach the system bus: fake");
    ++subscriptions_;
    ++open_;
    return std::make_unique<Source>(*this);
  };
}

int FakeSessionChanges::subscriptions() const {
  std::lock_guard lock(mu_);
  return subscriptions_;
}

int FakeSessionChanges::open_sources() const {
  std::lock_guard lock(mu_);
  return open_;
}

int FakeSessionChanges::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

}  // namespace talvenor::platform::session_changes
