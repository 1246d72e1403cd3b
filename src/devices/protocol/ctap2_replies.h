#pragma once

// Checks of the two CTAP2 records every exchange with an authenticator
// involves: the authenticatorGetInfo response and authenticator data (with its
// attested credential data and COSE public key).
//
//   devices::Info info = devices::parse_get_info_response(reply);   // std::invalid_argument
//   devices::AuthenticatorData ad = devices::parse_authenticator_data(bytes);
//
// Records keep the bytes they were parsed from. Values are stored as decoded,
// without type checks; only the two mandatory getInfo members are required.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/cbor.h"

namespace talvenor::devices {

// The member numbers of an authenticatorGetInfo response.
enum class InfoMember : std::uint8_t {
  VERSIONS = 0x01,
  EXTENSIONS = 0x02,
  AAGUID = 0x03,
  OPTIONS = 0x04,
  MAX_MSG_SIZE = 0x05,
  PIN_UV_PROTOCOLS = 0x06,
  MAX_CREDS_IN_LIST = 0x07,
  MAX_CRED_ID_LENGTH = 0x08,
  TRANSPORTS = 0x09,
  ALGORITHMS = 0x0A,
  MAX_LARGE_BLOB = 0x0B,
  FORCE_PIN_CHANGE = 0x0C,
  MIN_PIN_LENGTH = 0x0D,
  FIRMWARE_VERSION = 0x0E,
  MAX_CRED_BLOB_LENGTH = 0x0F,
  MAX_RPIDS_FOR_MIN_PIN = 0x10,
  PREFERRED_PLATFORM_UV_ATTEMPTS = 0x11,
  UV_MODALITY = 0x12,
  CERTIFICATIONS = 0x13,
  REMAINING_DISC_CREDS = 0x14,
};

// The member's name ("VERSIONS"), or nullptr for a number outside 0x01..0x14.
const char* info_member_name(std::int64_t number) noexcept;

// A parsed authenticatorGetInfo response. Fields without a default are
// nullopt when their member is absent.
struct Info {
  std::string raw;        // the reply bytes
  core::cbor::Map data;   // every member in reply order, keys as they arrived
  core::cbor::Value versions;
  core::cbor::Value extensions;
  core::cbor::Value aaguid;
  core::cbor::Value options;
  core::cbor::Value max_msg_size;
  core::cbor::Value pin_uv_protocols;
  std::optional<core::cbor::Value> max_creds_in_list;
  std::optional<core::cbor::Value> max_cred_id_length;
  core::cbor::Value transports;
  std::optional<core::cbor::Value> algorithms;
  std::optional<core::cbor::Value> max_large_blob;
  core::cbor::Value force_pin_change;
  core::cbor::Value min_pin_length;
  std::optional<core::cbor::Value> firmware_version;
  std::optional<core::cbor::Value> max_cred_blob_length;
  core::cbor::Value max_rpids_for_min_pin;
  std::optional<core::cbor::Value> uv_modality;
  core::cbor::Value certifications;
  std::optional<core::cbor::Value> remaining_disc_creds;
};

// std::invalid_argument for a reply that is not a map or lacks VERSIONS or
// AAGUID; core::cbor::DecodeError for bytes that are not one CBOR item.
Info parse_get_info_response(std::string_view reply);

// A credential public key. EC2 (P-256, P-384), OKP (Ed25519) and RSA keys
// have their parameters checked; another algorithm is kept as unsupported.
struct CoseKey {
  enum class Kind { es256, es384, eddsa, rs256, ps256, rs1, unsupported };
  Kind kind = Kind::unsupported;
  std::optional<std::int64_t> alg;
  core::cbor::Map map;  // the COSE_Key as it arrived
};

// std::invalid_argument for a non-map, a missing algorithm or a missing parameter.
CoseKey parse_cose_key(const core::cbor::Value& value);

struct AttestedCredentialData {
  std::string raw;  // aaguid, length, id, CBOR of the key
  std::string aaguid;
  std::string credential_id;
  CoseKey public_key;
};

// The record and the bytes after its public key.
std::pair<AttestedCredentialData, std::string> parse_attested_credential_data(std::string_view data);
// The record built directly from bytes: nothing may follow the key ("Wrong length").
AttestedCredentialData attested_credential_data_from_bytes(std::string_view data);

struct AuthenticatorData {
  static constexpr std::uint8_t USER_PRESENT = 0x01;
  static constexpr std::uint8_t USER_VERIFIED = 0x04;
  static constexpr std::uint8_t ATTESTED = 0x40;
  static constexpr std::uint8_t EXTENSION_DATA = 0x80;

  std::string raw;
  std::string rp_id_hash;
  std::uint8_t flags = 0;
  std::uint32_t counter = 0;
  std::optional<AttestedCredentialData> credential_data;
  std::optional<core::cbor::Value> extensions;

  bool is_user_present() const noexcept { return (flags & USER_PRESENT) != 0; }
  bool is_user_verified() const noexcept { return (flags & USER_VERIFIED) != 0; }
  bool is_attested() const noexcept { return (flags & ATTESTED) != 0; }
  bool has_extension_data() const noexcept { return (flags & EXTENSION_DATA) != 0; }
};

// std::invalid_argument for short reads ("Not enough data to read (need: N,
// had: M).") and leftover bytes ("Wrong length"); CBOR errors pass.
AuthenticatorData parse_authenticator_data(std::string_view data);

}  // namespace talvenor::devices
