#pragma once

// A badge attached by USB, driven over its badge debug HID interface with the
// management protocol, version 2: management operations in sessions of their own, the
// badge's tunnel sub-protocol inside OP_TUNNEL_SUB, the badge clock and settings
// through key-storage extension commands.
//
// The wire vocabulary lives in the nested namespace mgmt_hid_badge: the badge numbers
// its tunnel statuses differently from a bridge (TUNNEL_STATUS_BUSY is 3 here, the
// bridge's TUNNEL_BUSY 7).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/protocol/extensions.h"
#include "devices/protocol/mgmt_hid.h"

namespace talvenor::devices {

namespace mgmt_hid_badge {

inline constexpr std::string_view LOGGER_NAME = "talvenor.mgmt_hid_badge";

inline constexpr std::uint8_t OP_ECHO = 0x01;
inline constexpr std::uint8_t OP_BW_FILL = 0x02;
inline constexpr std::uint8_t OP_DEVICE_INFO = 0x30;
inline constexpr std::uint8_t OP_GET_SETTINGS = 0x31;
inline constexpr std::uint8_t OP_SET_SETTINGS = 0x32;
inline constexpr std::uint8_t OP_STATUS = 0x40;
inline constexpr std::uint8_t OP_TUNNEL_SUB = 0x50;
inline constexpr std::uint8_t OP_CRASH_READ = 0x60;
inline constexpr std::uint8_t OP_CRASH_CLEAR = 0x61;
inline constexpr std::uint8_t OP_CRASH_INJECT = 0x62;

inline constexpr std::uint8_t TUNNEL_OP_PING = 0x00;
inline constexpr std::uint8_t TUNNEL_OP_GET_INFO = 0x01;
inline constexpr std::uint8_t TUNNEL_OP_GET_TALVENOR_INFO = 0x02;
inline constexpr std::uint8_t TUNNEL_OP_FILL = 0x03;
inline constexpr std::uint8_t TUNNEL_OP_SLEEP = 0x04;
inline constexpr std::uint8_t TUNNEL_OP_CUSTOM_CMD = 0x10;

inline constexpr std::uint8_t TUNNEL_STATUS_OK = 0;
inline constexpr std::uint8_t TUNNEL_STATUS_UNKNOWN_OP = 1;
inline constexpr std::uint8_t TUNNEL_STATUS_BAD_PAYLOAD = 2;
inline constexpr std::uint8_t TUNNEL_STATUS_BUSY = 3;
inline constexpr std::uint8_t TUNNEL_STATUS_INTERNAL = 4;

inline constexpr std::size_t TUNNEL_HDR_SIZE = 4;
inline constexpr std::uint8_t BADGE_SETTINGS_SCHEMA_VERSION = 1;
inline constexpr std::size_t BADGE_SETTINGS_BLOB_SIZE = 8;

}  // namespace mgmt_hid_badge

// The badge's 8-byte settings blob.
struct BadgeSettings {
  std::int64_t schema_version = mgmt_hid_badge::BADGE_SETTINGS_SCHEMA_VERSION;
  bool ble_enabled = false;
  bool fido_over_usb = false;
  bool ccid_over_usb = false;
  bool nfc_enabled = false;
  bool proximity_ble = false;
  bool ble_advertising_in_sleep = false;
  std::int64_t language = 0;

  // std::invalid_argument for a short blob or another schema version.
  static BadgeSettings from_bytes(std::string_view blob);
  // std::invalid_argument when schema_version is outside 0..255.
  std::string to_bytes() const;

  friend bool operator==(const BadgeSettings&, const BadgeSettings&) = default;
};

// A reply of the badge's tunnel sub-protocol.
struct TunnelResponse {
  std::int64_t op = 0;
  std::int64_t req_id = 0;
  std::int64_t status = 0;
  std::string payload;

  bool ok() const noexcept { return status == mgmt_hid_badge::TUNNEL_STATUS_OK; }
  // std::invalid_argument "tunnel response too short: N" under the 4-byte header.
  static TunnelResponse parse(std::string_view blob);

  friend bool operator==(const TunnelResponse&, const TunnelResponse&) = default;
};

// op (0..255, else std::invalid_argument), the low 16 bits of req_id little-endian, 0x00,
// then the payload.
std::string build_tunnel_request(std::int64_t op, std::int64_t req_id, std::string_view payload = {});
// The extension response data without its status word; MgmtHidError otherwise.
std::string unwrap_extension_response(const TunnelResponse& resp);

class BadgeClient {
 public:
  static constexpr double DEFAULT_TUNNEL_TIMEOUT = 10.0;

  // Takes a management client that is already open; no I/O. close() closes it.
  explicit BadgeClient(std::shared_ptr<MgmtHidClient> hid_client);
  // Closes the client.
  ~BadgeClient();
  BadgeClient(const BadgeClient&) = delete;
  BadgeClient& operator=(const BadgeClient&) = delete;

  // The first badge debug interface listed (whose product name contains a non-empty
  // filter, case-insensitively), with its barrier drain.
  static std::unique_ptr<BadgeClient> open(platform::hid::HidBackend& backend,
                                           std::optional<std::string> product_filter = std::nullopt,
                                           MgmtHidClientOptions options = {});

  void close();
  MgmtHidClient& client() const noexcept { return *client_; }
  // 1..65535, never 0.
  std::uint16_t next_req_id();

  std::string echo(std::string_view data, double timeout = 5.0);
  std::vector<SessionStatusRow> status(double timeout = 5.0);
  std::string device_info(double timeout = 5.0);
  BadgeSettings get_settings(double timeout = 5.0);
  void set_settings(const BadgeSettings& settings, double timeout = 5.0);
  std::string bw_fill(std::int64_t seed, std::int64_t resp_len, double timeout = 5.0);
  std::string crash_read(double timeout = 5.0);
  void crash_clear(double timeout = 5.0);
  void crash_inject(double timeout = 5.0);

  // One tunnel exchange; an absent req_id takes the next id. Any status is returned;
  // a reply for another id fails with MgmtHidError.
  TunnelResponse tunnel(std::int64_t op, std::string_view payload = {},
                        std::optional<std::int64_t> req_id = std::nullopt,
                        double timeout = DEFAULT_TUNNEL_TIMEOUT);
  TunnelResponse tunnel_ping(double timeout = DEFAULT_TUNNEL_TIMEOUT);
  TunnelResponse tunnel_get_info(double timeout = DEFAULT_TUNNEL_TIMEOUT);
  TunnelResponse tunnel_get_talvenor_info(double timeout = DEFAULT_TUNNEL_TIMEOUT);
  TunnelResponse tunnel_fill(std::int64_t seed, std::int64_t resp_len,
                             double timeout = DEFAULT_TUNNEL_TIMEOUT);
  TunnelResponse tunnel_sleep(std::int64_t duration_ms, bool emit_keepalive = false,
                              double timeout = DEFAULT_TUNNEL_TIMEOUT);
  TunnelResponse tunnel_custom_cmd(std::string_view apdu, double timeout = DEFAULT_TUNNEL_TIMEOUT);
  void set_time(std::optional<std::int64_t> unix_ts = std::nullopt,
                std::optional<TzHint> tz = std::nullopt, double timeout = DEFAULT_TUNNEL_TIMEOUT);
  std::string read_settings_raw(double timeout = DEFAULT_TUNNEL_TIMEOUT);
  SettingsView read_settings(double timeout = DEFAULT_TUNNEL_TIMEOUT);

 private:
  std::string call(std::uint8_t op, std::string_view payload, double timeout);

  std::shared_ptr<MgmtHidClient> client_;
  std::atomic<std::uint32_t> req_id_counter_{0};
};

}  // namespace talvenor::devices
