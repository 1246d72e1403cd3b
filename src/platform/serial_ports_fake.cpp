#include "platform/serial_ports_fake.h"

#include <algorithm>

namespace talvenor::platform {
namespace {
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

std::vector<SerialPort> FakeSerialPorts::query(std::string_view vid, std::string_view pid) const {
  std::lock_guard lock(mu_);
  ++queries_;
  if (error_) throw SerialPortsError(*error_);
  std::vector<SerialPort> out;
  for (const auto& e : ports_)
    if (lower(e.vid) == lower(std::string(vid)) && lower(e.pid) == lower(std::string(pid))) out.push_back({e.device_id});
  std::sort(out.begin(), out.end(), [](const SerialPort& a, const SerialPort& b) { return a.device_id < b.device_id; });
  return out;
}

void FakeSerialPorts::add(std::string vid, std::string pid, std::string device_id) {
  std::lock_guard lock(mu_);
  ports_.push_back({std::move(vid), std::move(pid), std::move(device_id)});
}

void FakeSerialPorts::remove(const std::string& device_id) {
  std::lock_guard lock(mu_);
  std::erase_if(ports_, [&](const Entry& e) { return e.device_id == device_id; });
}

void FakeSerialPorts::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}

int FakeSerialPorts::query_count() const {
  std::lock_guard lock(mu_);
  return queries_;
}

}  // namespace talvenor::platform
