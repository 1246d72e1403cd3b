#pragma once

// A bridge in software: the counterpart of the USB bridge that reaches a
// badge over BLE. It keeps a P-256 identity key in a key store, takes the
// relay key a PC wraps to it, proves that key with the badge over the relay
// channel and then carries CTAP and smart-card traffic as relay records.
// Every other frame passes through unchanged. While the relay key stands
// confirmed it reports a card in its reader slot.
//
// No lock, no thread, no time-out of its own: the holder serialises every
// call, and the link decides how long it waits for the badge.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "badgelink/agent/durer_plugin.h"
#include "badgelink/agent/keystore.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/session.h"
#include "badgelink/protocol/wire.h"

namespace talvenor::badgelink::sim_bridge {

using wire::Bytes;
using wire::ByteView;

inline constexpr std::string_view IDENTITY_HANDLE = "bridge_identity";

// One frame to the badge and its reply, none when it sent none.
using BleLink = durer_plugin::BadgeTransport;

enum class BridgeState : std::uint8_t { NO_KEY, CONFIRMING, READY };
// "no_key", "confirming", "ready".
std::string_view value_of(BridgeState state) noexcept;

class BridgeError : public BadgeLinkError {
 public:
  static constexpr std::string_view NAME = "BridgeError";
  static constexpr std::uint16_t CODE = 0x6A82;
  explicit BridgeError(std::string message = {}, std::string detail = {})
      : BadgeLinkError(NAME, std::move(message), std::move(detail)) {}
  std::string_view class_name() const noexcept override { return NAME; }

 protected:
  std::uint16_t class_code() const noexcept override { return CODE; }
};

class Bridge {
 public:
  // Makes the identity key when the store has none; an existing one is kept.
  Bridge(std::shared_ptr<KeyStore> keystore, BleLink ble_link, std::optional<Bytes> device_cred = std::nullopt);

  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  bool card_present() const noexcept { return state == BridgeState::READY; }
  // True once the badge confirmed the relay key. Unwrap errors are raised;
  // a failed confirmation answers false. BridgeError "relay key already
  // installed for this session" for a session this bridge installed before.
  bool install_key(ByteView install_frame);
  // (status byte, response data).
  std::pair<std::int64_t, Bytes> ctap(std::int64_t cmd, ByteView payload);
  Bytes ccid_xfr(ByteView apdu);
  // The frame unchanged to the badge; a new session drops the relay key first.
  std::optional<Bytes> passthrough(ByteView frame);
  void on_link_lost();

  void _set_state(BridgeState next);
  void _wipe();
  void _require_ready() const;
  // (kind, body) of the badge's answer to one relay record.
  std::pair<std::int64_t, Bytes> _exchange(ByteView plaintext);

  std::shared_ptr<KeyStore> _ks;
  BleLink _ble;
  Bytes identity_pub;
  // Kept for the holder; the bridge reads none of these three.
  std::optional<Bytes> device_cred;
  BridgeState state = BridgeState::NO_KEY;
  std::optional<session::SecureSession> _relay;
  std::optional<Bytes> session_id;
  std::optional<Bytes> route;
  bool badge_enforces = false;
  // Raised whenever card presence changes; only the holder lowers it.
  bool slot_change_pending = false;
  // Every session identifier unwrapped here: a second relay session from one
  // material would reuse AES-CCM nonces.
  std::set<Bytes> _installed_sessions;
};

}  // namespace talvenor::badgelink::sim_bridge
