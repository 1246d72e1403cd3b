// Scripted serial ports for tests: ports come and go, and a query can fail.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial_ports.h"

namespace talvenor::platform {

class FakeSerialPorts final : public SerialPorts {
 public:
  std::vector<SerialPort> query(std::string_view vid, std::string_view pid) const override;

  void add(std::string vid, std::string pid, std::string device_id);
  void remove(const std::string& device_id);
  // The next queries throw SerialPortsError with this text (none: they work).
  void fail_with(std::optional<std::string> error);
  int query_count() const;

 private:
  struct Entry {
    std::string vid, pid, device_id;
  };
  mutable std::mutex mu_;  // guards every field
  std::vector<Entry> ports_;
  std::optional<std::string> error_;
  mutable int queries_ = 0;
};

}  // namespace talvenor::platform
