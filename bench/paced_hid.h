// A HID backend that lets one report cross the wire per period, as a
// full-speed interrupt endpoint does (1 ms): every report written or read
// through a node takes the next free slot of that node's timeline and is let
// through at the slot's end. Counts the reports so that a benchmark can set
// a path's time against reports x period. The slot's end is waited for by a
// sleep and then a short spin, so that the sleep's wake-up lateness does not
// count as the path's own time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid.h"

namespace talvenor::bench {

class PacedHidBackend : public platform::hid::HidBackend {
 public:
  using Clock = std::chrono::steady_clock;

  PacedHidBackend(platform::hid::HidBackend& inner, Clock::duration period) : inner_(inner), period_(period) {}

  std::vector<platform::hid::HidDeviceInfo> enumerate() override { return inner_.enumerate(); }

  std::unique_ptr<platform::hid::ReportConnection> open(const std::string& path, std::size_t report_size_in,
                                                        bool uses_report_ids = false) override {
    auto inner = inner_.open(path, report_size_in, uses_report_ids);
    std::shared_ptr<Wire> wire;
    {
      std::lock_guard lock(mu_);
      auto& w = wires_[path];
      if (!w) w = std::make_shared<Wire>();
      wire = w;
    }
    return std::make_unique<Connection>(*this, std::move(wire), std::move(inner));
  }

  std::uint64_t reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  void reset_count() {
    std::lock_guard lock(mu_);
    reports_ = 0;
  }
  Clock::duration period() const { return period_; }

 private:
  struct Wire {
    Clock::time_point free_at{};
  };

  class Connection : public platform::hid::ReportConnection {
   public:
    Connection(PacedHidBackend& owner, std::shared_ptr<Wire> wire,
               std::unique_ptr<platform::hid::ReportConnection> inner)
        : owner_(owner), wire_(std::move(wire)), inner_(std::move(inner)) {}
    void write_report(std::span<const std::uint8_t> data, platform::hid::Deadline deadline,
                      std::stop_token cancel) override {
      owner_.take_slot(*wire_);
      inner_->write_report(data, deadline, std::move(cancel));
    }
    std::vector<std::uint8_t> read_report(platform::hid::Deadline deadline, std::stop_token cancel) override {
      std::vector<std::uint8_t> report = inner_->read_report(deadline, std::move(cancel));
      owner_.take_slot(*wire_);
      return report;
    }
    void close() override { inner_->close(); }

   private:
    PacedHidBackend& owner_;
    std::shared_ptr<Wire> wire_;
    std::unique_ptr<platform::hid::ReportConnection> inner_;
  };

  void take_slot(Wire& wire) {
    Clock::time_point end;
    {
      std::lock_guard lock(mu_);
      const Clock::time_point start = std::max(Clock::now(), wire.free_at);
      end = start + period_;
      wire.free_at = end;
      ++reports_;
    }
    const auto early = std::chrono::microseconds(150);
    if (end - Clock::now() > early) std::this_thread::sleep_until(end - early);
    while (Clock::now() < end) {
    }
  }

  platform::hid::HidBackend& inner_;
  const Clock::duration period_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Wire>> wires_;
  std::uint64_t reports_ = 0;
};

}  // namespace talvenor::bench
