// A scripted power-event source for tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/power_events.h"

namespace talvenor::platform {

// A scripted source: events and failures are handed out in the order queued;
// an empty queue waits at most a few real milliseconds (or until a push)
// and answers none.
class FakePowerEvents final : public PowerEventSource {
 public:
  void push(PowerEvent event);
  void push_failure(std::string message);
  std::optional<PowerEvent> wait(std::chrono::milliseconds timeout) override;
  std::size_t waits() const;

 private:
  struct Item {
    std::optional<PowerEvent> event;
    std::string failure;
  };
  mutable std::mutex mu_;  // guards items_ and waits_; pairs with cv_
  std::condition_variable cv_;
  std::deque<Item> items_;
  std::size_t waits_ = 0;
};

// A source the code under test can own while the test keeps `events`.
std::unique_ptr<PowerEventSource> forwarding_source(std::shared_ptr<FakePowerEvents> events);

}  // namespace talvenor::platform
