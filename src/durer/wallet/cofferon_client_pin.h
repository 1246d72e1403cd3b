#pragma once

// The key-storage device's own authenticatorClientPIN client: always PIN/UV
// auth protocol 1, no checks of the device before use. The hardware wallet
// falls back to it when the library's client cannot be built there.
//
//   durer::CofferonClientPin pin(ctap);
//   std::string token = pin.get_pin_token("1234", devices::ClientPin::CREDENTIAL_MGMT);

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "devices/protocol/ctap2_client.h"
#include "devices/protocol/ctap2_pin.h"

namespace talvenor::durer {

class CofferonClientPin : public devices::PinTokenClient {
 public:
  // Sends nothing. `protocol_available` false: std::runtime_error
  // "Pin protocol implementation not available".
  explicit CofferonClientPin(devices::Ctap2& ctap, bool protocol_available = true);

  std::shared_ptr<const devices::PinProtocol> protocol() const override { return protocol_; }
  bool supports_permissions() const noexcept { return supports_permissions_; }

  std::pair<core::cbor::Map, core::SecretBytes> get_shared_secret();
  std::string get_pin_token(const std::string& pin, std::optional<std::uint8_t> permissions = std::nullopt,
                            const std::optional<std::string>& permissions_rpid = std::nullopt) override;
  std::string get_uv_token(std::optional<std::uint8_t> permissions = std::nullopt,
                           const std::optional<std::string>& permissions_rpid = std::nullopt,
                           const devices::CancelEvent* event = nullptr,
                           const devices::OnKeepalive& on_keepalive = {}) override;
  std::pair<std::int64_t, std::optional<core::cbor::Value>> get_pin_retries() override;

 private:
  devices::Ctap2& ctap_;
  std::shared_ptr<const devices::PinProtocolV1> protocol_;
  bool supports_permissions_ = false;
};

}  // namespace talvenor::durer
