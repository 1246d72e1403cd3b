#pragma once

// The software wallet: a complete wallet provider that keeps one device, its
// passkeys and four software PIV slots in the memory of the provider object.
// Nothing is read from or written to a device or a file; a new object starts
// again from the seeded state.
//
//   VirtualWalletProvider wallet;
//   wallet.generate_key("virtual-wallet-001", "9a", "RSA2048");
//   WalletJson csr = wallet.create_csr("virtual-wallet-001", "9a", {{"cn", "badge-01"}}, WalletJson::object());
//
// One mutex per provider is held for each whole operation, and operations
// return copies of the stored records, so callers on several threads never
// share a record.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/pkey.h"
#include "core/x509.h"
#include "durer/wallet/wallet_provider.h"

namespace talvenor::durer {

namespace virtual_wallet {

inline constexpr const char* DEVICE_ID = "virtual-wallet-001";
// The relying parties of the two seeded passkeys.
inline constexpr const char* SEEDED_RP_ID = "example.com";
inline constexpr const char* SEEDED_SUB_RP_ID = "login.example.com";
// Nesting beyond this depth is refused (std::out_of_range).
inline constexpr int MAX_CBOR_DEPTH = 64;

// The wallet's own CBOR writer (definite lengths, heads up to 32 bits).
// Booleans are written as the integers 1 and 0, maps in insertion order,
// JSON binary values as byte strings. Null and floats throw
// std::invalid_argument "Unsupported CBOR type: <Python type name>";
// arguments of 2^32 or more throw std::out_of_range.
std::string encode_cbor(const WalletJson& value);
std::string encode_cbor_int(std::int64_t value);
std::string encode_cbor_bytes(std::string_view data);
std::string encode_cbor_text(std::string_view text);
std::string encode_cbor_array(const WalletJson& values);
std::string encode_cbor_map(const WalletJson& value);
// The head alone.
std::string encode_cbor_length(int major_type, std::uint64_t length);

// The 77-byte EC2 COSE key whose x and y are the halves of SHA-512 of the
// credential id, and {"x", "y"} as base64url without padding.
std::pair<std::string, WalletJson> build_cose_key(std::string_view credential_id);

}  // namespace virtual_wallet

class VirtualWalletProvider : public WalletProvider {
 public:
  // Where created_at times and new credential ids come from (defaults: the
  // system clock and core's UUID v4 bytes).
  struct Sources {
    const core::Clock* clock = nullptr;
    std::function<std::string()> credential_id;
  };
  VirtualWalletProvider();
  explicit VirtualWalletProvider(Sources sources);

  std::string class_name() const override { return "VirtualWalletProvider"; }

  WalletJson list_devices() override;
  WalletJson get_device(const std::string& device_id) override;
  WalletJson generate_key(const std::string& device_id, const std::string& slot, const std::string& algorithm,
                          const std::string& pin_policy = "default",
                          const std::string& touch_policy = "default") override;
  WalletJson create_csr(const std::string& device_id, const std::string& slot, const WalletJson& subject,
                        const WalletJson& san, const std::optional<std::string>& challenge_password = std::nullopt,
                        const std::optional<std::string>& public_key_pem = std::nullopt) override;
  WalletJson import_certificate(const std::string& device_id, const std::string& slot, const std::string& cert_pem,
                                const std::optional<std::vector<std::string>>& chain_pem = std::nullopt) override;
  WalletJson list_certificates(const std::string& device_id) override;
  WalletJson read_certificate(const std::string& device_id, const std::string& slot) override;
  void delete_certificate(const std::string& device_id, const std::string& slot) override;
  std::optional<std::string> sign_data_piv(const std::string& device_id, const std::string& slot,
                                           const std::string& data, const std::string& algorithm) override;
  WalletJson make_credential(const std::optional<std::string>& rp_id, const std::optional<std::string>& user_id,
                             const std::optional<std::string>& user_name, const std::string& challenge,
                             const WalletJson& algorithms, const MakeCredentialOptions& options = {}) override;
  WalletJson list_credentials() override;
  std::optional<bool> delete_credential(const std::string& credential_id) override;
  WalletJson get_assertion(const std::string& rp_id, const std::string& challenge,
                           const std::optional<WalletJson>& allow_credentials = std::nullopt,
                           const AssertionOptions& options = {}) override;

  // Passkey operations outside the interface.
  WalletJson get_credential(const std::string& credential_id);
  // 64 fresh random bytes, or none when no record has this id.
  std::optional<std::string> sign_data(const std::string& credential_id, const std::string& data);
  WalletJson get_public_key(const std::string& credential_id);

  // Registration authenticator data (132 + id length bytes) and the public
  // key's {"x", "y"}. std::out_of_range for flags outside a byte or an id of
  // 65536 bytes or more.
  std::pair<std::string, WalletJson> build_authenticator_data(std::string_view rp_id,
                                                              std::string_view credential_id,
                                                              int flags_value) const;

  const std::string& aaguid() const noexcept { return aaguid_; }
  // The slot ids that hold a record (any state), in slot order.
  std::vector<std::string> occupied_slots(const std::string& device_id);

 protected:
  // Held for each whole operation; a derived test fixture may take it to
  // reach the stored records.
  std::mutex mutex_;
  WalletJson credentials_ = WalletJson::object();

 private:
  struct SlotRecord {
    core::pkey::Key private_key;  // empty when an import made the record
    std::optional<std::string> public_key_pem;
    std::string algorithm;
    std::optional<std::string> pin_policy;
    std::optional<std::string> touch_policy;
    std::optional<std::string> certificate;
    WalletJson certificate_info;  // null when there is no certificate
  };
  using SlotMap = std::map<std::string, SlotRecord>;

  void create_mock_credentials();
  SlotMap& piv_slots_of(const std::string& device_id);
  std::string now_text() const;
  std::string draw_credential_id();

  Sources sources_;
  WalletJson devices_;
  std::string aaguid_;
  std::map<std::string, SlotMap> piv_slots_;
};

}  // namespace talvenor::durer
