#pragma once

// CTAP 2.1 authenticatorCredentialManagement (0x0A, or the prototype 0x41 on
// a device that announces only credentialMgmtPreview) under one
// pinUvAuthToken.
//
//   devices::CredentialManagement cm(ctap, pin.protocol(), token);
//   for (const auto& rp : cm.enumerate_rps()) cm.enumerate_creds(*rp.find(4)->as_bytes());
//
// Authenticated subcommands carry pinUvAuthProtocol and pinUvAuthParam over
// the subcommand byte and its CBOR parameters; the GetNext subcommands carry
// neither. Totals above MAX_TOTAL are refused as malformed answers.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "core/secret_bytes.h"
#include "devices/protocol/ctap2_client.h"
#include "devices/protocol/ctap2_pin.h"

namespace talvenor::devices {

inline constexpr std::uint8_t CTAP_CREDENTIAL_MGMT = 0x0A;
inline constexpr std::uint8_t CTAP_CREDENTIAL_MGMT_PRE = 0x41;

namespace credman {
inline constexpr std::uint8_t GET_CREDS_METADATA = 0x01;
inline constexpr std::uint8_t ENUMERATE_RPS_BEGIN = 0x02;
inline constexpr std::uint8_t ENUMERATE_RPS_NEXT = 0x03;
inline constexpr std::uint8_t ENUMERATE_CREDS_BEGIN = 0x04;
inline constexpr std::uint8_t ENUMERATE_CREDS_NEXT = 0x05;
inline constexpr std::uint8_t DELETE_CREDENTIAL = 0x06;
// Request members.
inline constexpr int KEY_SUBCOMMAND = 0x01;
inline constexpr int KEY_PARAMS = 0x02;
inline constexpr int KEY_PROTOCOL = 0x03;
inline constexpr int KEY_PIN_UV_AUTH_PARAM = 0x04;
// Subcommand parameters.
inline constexpr int PARAM_RP_ID_HASH = 0x01;
inline constexpr int PARAM_CREDENTIAL_ID = 0x02;
// Reply members.
inline constexpr int RESULT_EXISTING_CRED_COUNT = 0x01;
inline constexpr int RESULT_MAX_REMAINING_COUNT = 0x02;
inline constexpr int RESULT_RP = 0x03;
inline constexpr int RESULT_RP_ID_HASH = 0x04;
inline constexpr int RESULT_TOTAL_RPS = 0x05;
inline constexpr int RESULT_USER = 0x06;
inline constexpr int RESULT_CREDENTIAL_ID = 0x07;
inline constexpr int RESULT_PUBLIC_KEY = 0x08;
inline constexpr int RESULT_TOTAL_CREDENTIALS = 0x09;
// Largest totalRPs / totalCredentials taken from a device.
inline constexpr std::int64_t MAX_TOTAL = 10000;
}  // namespace credman

class CredentialManagement {
 public:
  // credMgmt, or FIDO_2_1_PRE among the versions with credentialMgmtPreview.
  static bool is_supported(const Info& info);

  // The command byte follows the device's options: 0x0A for credMgmt, 0x41
  // for credentialMgmtPreview alone.
  CredentialManagement(Ctap2& ctap, std::shared_ptr<const PinProtocol> protocol, std::string token);
  ~CredentialManagement();
  CredentialManagement(const CredentialManagement&) = delete;
  CredentialManagement& operator=(const CredentialManagement&) = delete;

  std::uint8_t command() const noexcept { return command_; }

  core::cbor::Map get_metadata();
  // Every RP answer (rp, rpIDHash, ...); a CtapError passes (NO_CREDENTIALS included).
  std::vector<core::cbor::Map> enumerate_rps();
  // Every credential answer of one RP.
  std::vector<core::cbor::Map> enumerate_creds(const std::string& rp_id_hash);
  // `credential_id`: the PublicKeyCredentialDescriptor map.
  void delete_cred(const core::cbor::Value& credential_id);

 private:
  std::optional<core::cbor::Value> call(std::uint8_t subcommand, std::optional<core::cbor::Map> params, bool auth);
  std::vector<core::cbor::Map> enumerate(std::uint8_t begin, std::uint8_t next,
                                         std::optional<core::cbor::Map> params, int total_key);

  Ctap2& ctap_;
  std::shared_ptr<const PinProtocol> protocol_;
  core::SecretBytes token_;
  std::uint8_t command_;
};

namespace credman_detail {
// The answer as a map (an absent answer is the empty map); std::invalid_argument otherwise.
core::cbor::Map answer_map(const std::optional<core::cbor::Value>& reply);
// The total of a Begin answer: an integer 0..MAX_TOTAL, else std::invalid_argument.
std::int64_t total(const core::cbor::Map& first, int key);
}  // namespace credman_detail

}  // namespace talvenor::devices
