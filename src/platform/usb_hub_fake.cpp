#include "platform/usb_hub_fake.h"

#include <algorithm>
#include <cstring>

namespace talvenor::platform::usb_hub {

class FakeHubHandle final : public HubHandle {
 public:
  FakeHubHandle(FakeUsbHub& owner, std::string hub) : owner_(owner), hub_(std::move(hub)) {}
  ~FakeHubHandle() override { owner_.note_closed(); }
  bool device_io_control(std::uint32_t code, std::span<std::uint8_t> buffer, std::uint32_t& returned) override {
    return owner_.io(hub_, code, buffer, returned);
  }

 private:
  FakeUsbHub& owner_;
  std::string hub_;
};

void FakeUsbHub::add_hub(std::string path) {
  std::lock_guard lock(mu_);
  hubs_[std::move(path)];
}

void FakeUsbHub::set_port(const std::string& hub, std::uint32_t port, Port replies) {
  std::lock_guard lock(mu_);
  hubs_[hub][port] = std::move(replies);
}

void FakeUsbHub::set_descriptors(std::string device_path, std::string bytes) {
  std::lock_guard lock(mu_);
  descriptors_[std::move(device_path)] = std::move(bytes);
}

std::unique_ptr<HubHandle> FakeUsbHub::open(std::string_view path) {
  std::lock_guard lock(mu_);
  if (hubs_.find(std::string(path)) == hubs_.end()) return nullptr;
  ++opened_;
  return std::make_unique<FakeHubHandle>(*this, std::string(path));
}

std::optional<std::string> FakeUsbHub::descriptors(std::string_view device_path) {
  std::lock_guard lock(mu_);
  const auto it = descriptors_.find(std::string(device_path));
  if (it == descriptors_.end()) return std::nullopt;
  return it->second;
}

bool FakeUsbHub::io(const std::string& hub, std::uint32_t code, std::span<std::uint8_t> buffer,
                    std::uint32_t& returned) {
  std::lock_guard lock(mu_);
  requests_.push_back({hub, code, std::vector<std::uint8_t>(buffer.begin(), buffer.end())});
  returned = 0;
  if (buffer.size() < 4) return false;
  const std::uint32_t port = buffer[0] | (buffer[1] << 8) | (buffer[2] << 16) | (static_cast<std::uint32_t>(buffer[3]) << 24);
  const auto& ports = hubs_[hub];
  const auto it = ports.find(port);
  if (it == ports.end()) return false;
  if (code == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX) {
    if (!it->second.connection) return false;
    const auto n = std::min(buffer.size(), it->second.connection->size());
    if (n > 0) std::memcpy(buffer.data(), it->second.connection->data(), n);
    returned = static_cast<std::uint32_t>(n);
    return true;
  }
  if (code == IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION) {
    if (!it->second.descriptor || buffer.size() < DESCRIPTOR_REQUEST_HEADER) return false;
    const auto n = std::min(buffer.size() - DESCRIPTOR_REQUEST_HEADER, it->second.descriptor->size());
    if (n > 0) std::memcpy(buffer.data() + DESCRIPTOR_REQUEST_HEADER, it->second.descriptor->data(), n);
    returned = static_cast<std::uint32_t>(DESCRIPTOR_REQUEST_HEADER + n);
    return true;
  }
  return false;
}

void FakeUsbHub::note_closed() {
  std::lock_guard lock(mu_);
  ++closed_;
}

std::vector<FakeUsbHub::Request> FakeUsbHub::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeUsbHub::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

int FakeUsbHub::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<std::uint8_t> connection_reply(std::size_t size, std::uint8_t speed, std::uint16_t bcd_device) {
  std::vector<std::uint8_t> r(size, 0);
  if (size > 16) r[16] = static_cast<std::uint8_t>(bcd_device & 0xFF);
  if (size > 17) r[17] = static_cast<std::uint8_t>(bcd_device >> 8);
  if (size > 23) r[23] = speed;
  return r;
}

}  // namespace talvenor::platform::usb_hub
