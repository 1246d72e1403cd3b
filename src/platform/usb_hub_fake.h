// Test double of the USB hub layer: hubs by path, each port's replies set by
// the test; every request's buffer and every open and close is recorded.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb_hub.h"

namespace talvenor::platform::usb_hub {

class FakeUsbHub final : public UsbHubApi {
 public:
  struct Port {
    // The connection-information reply written from offset 0 (the counter is
    // its size); none fails the request.
    std::optional<std::vector<std::uint8_t>> connection;
    // The descriptor data written at offset 12 (the counter is 12 plus its
    // size, cut to the buffer); none fails the request.
    std::optional<std::vector<std::uint8_t>> descriptor;
  };
  struct Request {
    std::string hub;
    std::uint32_t code = 0;
    std::vector<std::uint8_t> buffer;  // as the caller sent it
  };

  void add_hub(std::string path);
  void set_port(const std::string& hub, std::uint32_t port, Port replies);
  void set_descriptors(std::string device_path, std::string bytes);

  std::unique_ptr<HubHandle> open(std::string_view path) override;
  std::optional<std::string> descriptors(std::string_view device_path) override;

  std::vector<Request> requests() const;
  int opened() const;
  int closed() const;

 private:
  friend class FakeHubHandle;
  bool io(const std::string& hub, std::uint32_t code, std::span<std::uint8_t> buffer, std::uint32_t& returned);
  void note_closed();

  mutable std::mutex mu_;
  std::map<std::string, std::map<std::uint32_t, Port>> hubs_;
  std::map<std::string, std::string> descriptors_;
  std::vector<Request> requests_;
  int opened_ = 0;
  int closed_ = 0;
};

// A connection-information reply of `size` bytes with the speed code at 23
// and bcdDevice at 16 (as far as the size reaches).
std::vector<std::uint8_t> connection_reply(std::size_t size, std::uint8_t speed, std::uint16_t bcd_device);

}  // namespace talvenor::platform::usb_hub
