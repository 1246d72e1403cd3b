#pragma once

// The badge status report (a canonical TLV of the ST_ tags) and its attested
// form: the status TLV beside an ECDSA P-256 signature of the owner key over
// STATUS_CONTEXT ‖ SHA-256(nonce) ‖ SHA-256(status TLV).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "badgelink/protocol/notify.h"

namespace talvenor::badgelink::status {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::string_view STATUS_CONTEXT = "talvenor/badgelink/status/v1";
inline constexpr std::size_t NONCE_MIN = 16;
inline constexpr std::size_t NONCE_MAX = 64;
inline constexpr std::int64_t R_STATUS = 1;
inline constexpr std::int64_t R_SIGNATURE = 2;

// `find` and `message` are present only when their tags were.
struct StatusRecord {
  std::string state;
  std::string org_id;
  std::uint32_t owner_epoch = 0;
  bool relay_endpoint_confirmed = false;
  std::uint64_t clock_now = 0;
  std::uint32_t clock_epoch = 0;
  std::uint8_t clock_flags = 0;
  std::uint64_t cmd_counter = 0;
  std::optional<notify::FindStatus> find;
  std::optional<notify::MessageStatus> message;

  // The status map: the field names in this order; absent find/message are left out.
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const StatusRecord&, const StatusRecord&) = default;
};

StatusRecord parse_status(ByteView tlv);
// Always 92 bytes; checks nothing.
Bytes signing_bytes(ByteView nonce, ByteView status_tlv);
Bytes encode_attested(ByteView status_tlv, ByteView signature);
// CredentialError "status nonce of the wrong length" before the body is looked
// at; the status TLV is parsed only once the signature verified.
StatusRecord open_attested(ByteView owner_pub, ByteView nonce, ByteView body);

}  // namespace talvenor::badgelink::status
