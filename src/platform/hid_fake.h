// Virtual HID bus: a HidBackend whose nodes are simulated devices.
//
// Tests plug a device (its node record and report descriptor), answer its
// OUT reports in a handler and queue IN reports. As with hidraw, every open
// connection of a node gets its own copy of each input report pushed while it
// is open. Unplugging fails pending and later I/O as device gone (ENODEV);
// errno can be injected into the next open, read or write of a node.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/hid.h"

namespace talvenor::platform::hid {

class VirtualHidBus;
class VirtualHidConnection;

// The sysfs side of a node: what enumeration reports besides the descriptor.
struct HidNodeRecord {
  int number = -1;  // hidraw number; -1: the next free one
  std::uint16_t bus = HID_BUS_USB;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> product_name;
  std::optional<std::string> serial_number;
};

// A simple unnumbered vendor descriptor: one application collection with one
// input and one output report of 8-bit fields.
std::vector<std::uint8_t> make_report_descriptor(std::uint16_t usage_page, std::uint16_t usage,
                                                 std::size_t input_size,
                                                 std::size_t output_size);

enum class HidOp { open, read, write };

// One plugged device. Shared: it stays valid after unplug.
class VirtualHidDevice : public std::enable_shared_from_this<VirtualHidDevice> {
 public:
  // Called on the writing thread, outside the bus's locks, with the report
  // data (no ID byte). It may push input reports or unplug the device.
  using OutHandler = std::function<void(VirtualHidDevice& device,
                                        std::span<const std::uint8_t> report)>;

  const HidDeviceInfo& info() const noexcept { return info_; }
  const std::string& path() const noexcept { return info_.path; }

  // Gives each open connection its own copy of `report`; none open: dropped.
  void push_input(std::span<const std::uint8_t> report);
  void set_out_handler(OutHandler handler);
  // Every OUT report written to this node, in order (none where the bus keeps no logs).
  std::vector<std::vector<std::uint8_t>> write_log() const;
  void clear_write_log();
  std::size_t open_connections() const;
  // Reports queued for the connections, summed.
  std::size_t pending_input() const;
  bool plugged() const;
  // Out handler calls running now. Once unplugged none starts, so a node that
  // is unplugged with none running is past every call into its device.
  std::size_t calls_inside() const;
  // The next `count` calls of `op` fail with `error_number`.
  void inject_error(HidOp op, int error_number, int count = 1);
  // Same as VirtualHidBus::unplug(path()).
  void unplug();

 private:
  friend class VirtualHidBus;
  friend class VirtualHidConnection;
  VirtualHidDevice(VirtualHidBus* bus, HidDeviceInfo info);
  // Takes one injected error for `op`, or 0.
  int take_injected(HidOp op);
  void mark_unplugged();

  VirtualHidBus* bus_;
  HidDeviceInfo info_;
  mutable std::mutex mu_;  // guards everything below and the connections' queues
  bool plugged_ = true;
  bool keeps_write_log_ = true;
  std::size_t calls_inside_ = 0;
  OutHandler handler_;
  std::vector<std::vector<std::uint8_t>> write_log_;
  std::vector<VirtualHidConnection*> connections_;
  std::map<HidOp, std::deque<int>> injected_;
};

class VirtualHidBus : public HidBackend {
 public:
  VirtualHidBus();
  ~VirtualHidBus() override;

  // Plugs a device; its usage and report sizes come from `report_descriptor`
  // through parse_report_descriptor, as enumeration of hidraw does.
  std::shared_ptr<VirtualHidDevice> plug(const HidNodeRecord& record,
                                         std::vector<std::uint8_t> report_descriptor,
                                         VirtualHidDevice::OutHandler handler = {});
  // Removes the node: pending and later I/O of its connections fail with
  // ENODEV, opens with ENOENT. Unknown paths are ignored.
  void unplug(const std::string& path);
  std::shared_ptr<VirtualHidDevice> device(const std::string& path) const;
  // Injects into the node's next open/read/write (see VirtualHidDevice).
  void inject_error(const std::string& path, HidOp op, int error_number, int count = 1);
  // Whether nodes plugged from now on log their OUT reports (default on). A bus that
  // runs for hours, as the simulated machine's does, keeps none: the logs only grow.
  void keep_write_logs(bool keep);

  std::vector<HidDeviceInfo> enumerate() override;
  std::unique_ptr<ReportConnection> open(const std::string& path, std::size_t report_size_in,
                                         bool uses_report_ids = false) override;

 private:
  mutable std::mutex mu_;  // guards the node table
  std::map<std::string, std::shared_ptr<VirtualHidDevice>> nodes_;
  int next_number_ = 0;
  bool keep_write_logs_ = true;
};

}  // namespace talvenor::platform::hid
