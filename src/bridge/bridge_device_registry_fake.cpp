#include "bridge/bridge_device_registry_fake.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "devices/bridge_ids.h"

namespace talvenor::bridge {

namespace {

class StubConnection : public devices::fido_hid::CtapHidConnection {
 public:
  explicit StubConnection(std::function<void()> on_close) : on_close_(std::move(on_close)) {}
  std::string read_packet(const platform::hid::Deadline&, std::stop_token) override {
    throw std::runtime_error("stub registry device: nothing to read");
  }
  void write_packet(std::string_view, const platform::hid::Deadline&, std::stop_token) override {}
  void close() override {
    if (on_close_) on_close_();
  }

 private:
  std::function<void()> on_close_;
};

}  // namespace

RegistryDevice make_stub_registry_device(const std::string& path, std::function<void()> on_close) {
  devices::fido_hid::HidDescriptor d;
  d.path = path;
  d.vid = devices::TALVENOR_VID;
  d.pid = devices::TALVENOR_BRIDGE_PID;
  d.report_size_in = d.report_size_out = 64;
  // The debug product name: the device makes no handshake.
  d.product_name = std::string(devices::fido_hid::DEBUG_PRODUCT_NAME);
  d.serial_number = std::string(devices::fido_hid::DEBUG_SERIAL_NUMBER);
  return std::make_shared<devices::DebugHidDevice>(d, std::make_unique<StubConnection>(std::move(on_close)));
}

}  // namespace talvenor::bridge
