#include "platform/power_events.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

namespace talvenor::platform {

namespace {

std::string errno_text(int r) { return std::strerror(r < 0 ? -r : r); }

class LogindPowerEvents final : public PowerEventSource {
 public:
  explicit LogindPowerEvents(const LogindPowerOptions& options) {
    int r = 0;
    if (options.bus_address) {
      r = sd_bus_new(&bus_);
      if (r >= 0) r = sd_bus_set_address(bus_, options.bus_address->c_str());
      if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
      if (r >= 0) r = sd_bus_start(bus_);
    } else {
      r = sd_bus_open_system(&bus_);
    }
    if (r < 0) {
      release();
      throw PowerEventError("cannot connect to the bus: " + errno_text(r));
    }
    r = sd_bus_match_signal(bus_, &slot_, options.sender ? options.sender->c_str() : nullptr,
                            "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                            &LogindPowerEvents::on_signal, this);
    if (r < 0) {
      release();
      throw PowerEventError("cannot subscribe to PrepareForSleep: " + errno_text(r));
    }
  }
  ~LogindPowerEvents() override { release(); }

  std::optional<PowerEvent> wait(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Drain what the bus already holds; the handler queues the events.
      for (;;) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) throw PowerEventError("bus processing failed: " + errno_text(r));
        if (r == 0) break;
      }
      if (!queue_.empty()) {
        PowerEvent ev = queue_.front();
        queue_.pop_front();
        return ev;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
      const int r = sd_bus_wait(bus_, static_cast<std::uint64_t>(left.count()));
      if (r < 0 && r != -EINTR) throw PowerEventError("bus wait failed: " + errno_text(r));
    }
  }

 private:
  static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<LogindPowerEvents*>(userdata);
    int start = 0;
    PowerEvent ev;
    if (sd_bus_message_read(m, "b", &start) >= 0) {
      ev.event_type = start ? POWER_EVENT_ENTERING_SUSPEND : POWER_EVENT_RESUMED;
    }
    self->queue_.push_back(ev);
    return 0;
  }

  void release() {
    if (slot_) slot_ = sd_bus_slot_unref(slot_);
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
  }

  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  std::deque<PowerEvent> queue_;  // the waiting thread's own
};

}  // namespace

std::unique_ptr<PowerEventSource> open_logind_power_events(const LogindPowerOptions& options) {
  return std::make_unique<LogindPowerEvents>(options);
}

}  // namespace talvenor::platform
