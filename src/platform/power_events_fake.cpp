#include "platform/power_events_fake.h"

#include <algorithm>
#include <utility>

namespace talvenor::platform {

void FakePowerEvents::push(PowerEvent event) {
  {
    std::lock_guard lock(mu_);
    items_.push_back({event, {}});
  }
  cv_.notify_all();
}

void FakePowerEvents::push_failure(std::string message) {
  {
    std::lock_guard lock(mu_);
    items_.push_back({std::nullopt, std::move(message)});
  }
  cv_.notify_all();
}

std::optional<PowerEvent> FakePowerEvents::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  ++waits_;
  cv_.wait_for(lock, std::min(timeout, std::chrono::milliseconds(5)), [this] { return !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  if (!item.event) throw PowerEventError(item.failure);
  return item.event;
}

std::size_t FakePowerEvents::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

namespace {
struct Forward final : PowerEventSource {
  explicit Forward(std::shared_ptr<FakePowerEvents> e) : events(std::move(e)) {}
  std::optional<PowerEvent> wait(std::chrono::milliseconds timeout) override { return events->wait(timeout); }
  std::shared_ptr<FakePowerEvents> events;
};
}  // namespace

std::unique_ptr<PowerEventSource> forwarding_source(std::shared_ptr<FakePowerEvents> events) {
  return std::make_unique<Forward>(std::move(events));
}

}  // namespace talvenor::platform
