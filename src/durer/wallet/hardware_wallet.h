#pragma once

// The hardware wallet: passkeys on the maker's FIDO2 authenticators (over
// CTAP2 on the FIDO HID transport) and PIV certificates on smart cards.
//
//   durer::HardwareWalletProvider wallet;             // settings and HID backend of the process
//   WalletJson devices = wallet.list_devices();       // opens nothing
//   WalletJson a = wallet.get_assertion("example.invalid", challenge);
//
// Every operation runs on the caller's thread, opens the devices it needs and
// closes them before it returns. The two caches are guarded by one mutex;
// no lock is held across device I/O.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/clock.h"
#include "core/secret_bytes.h"
#include "devices/protocol/ctap2_client.h"
#include "devices/protocol/ctap2_credman.h"
#include "devices/protocol/ctap2_pin.h"
#include "devices/protocol/fido_hid.h"
#include "durer/config.h"
#include "durer/wallet/wallet_provider.h"
#include "platform/hid.h"
#include "platform/smartcard.h"

namespace talvenor::durer {

namespace hw {

inline constexpr const char* LOGGER = "durer.providers.hardware_wallet";

// base64url without padding.
std::string b64url_encode(std::string_view data);
// base64url with the padding restored, decoded leniently (unknown characters
// skipped); std::invalid_argument when it does not decode.
std::string b64url_decode(std::string_view value);
// b64url_decode, or the text's own bytes when that fails.
std::string try_b64url_decode(std::string_view value);
// A user handle as text: bytes in base64url, null empty, text as it is,
// numbers in decimal.
std::string encode_user_id(const core::cbor::Value& value);
// UTC "YYYY-MM-DDTHH:MM:SS[.ffffff]Z" (the fraction only when not zero).
std::string utcnow_iso(const core::Clock& clock);
// The first non-empty of displayName, name, nickname, rp_name, "Passkey".
WalletJson friendly_name(const WalletJson& user, const std::string& rp_name);

// One element of the key-storage backup record: tag, two-byte length, value.
// std::out_of_range for a tag over 255 or a value over 65535 bytes.
std::string tlv_pack(int tag, std::string_view value);

// The complete elements of `data`, lazily; a cut element ends the range.
class TlvRange {
 public:
  struct Element {
    std::uint8_t tag;
    std::string_view value;
    bool operator==(const Element&) const = default;
  };
  class iterator {
   public:
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(std::string_view data, std::size_t offset) : data_(data), offset_(offset) { advance(); }
    const Element& operator*() const { return current_; }
    const Element* operator->() const { return &current_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      advance();
      return old;
    }
    bool operator==(const iterator& other) const { return done_ == other.done_ && (done_ || offset_ == other.offset_); }

   private:
    void advance();
    std::string_view data_;
    std::size_t offset_ = 0;
    Element current_{0, {}};
    bool done_ = true;
  };
  explicit TlvRange(std::string_view data) : data_(data) {}
  iterator begin() const { return iterator(data_, 0); }
  iterator end() const { return iterator(); }

 private:
  std::string_view data_;
};
inline TlvRange tlv_iter(std::string_view data) { return TlvRange(data); }

// The user-verification summary of an authenticator's getInfo options (a map,
// or null; std::invalid_argument for another kind).
WalletJson describe_user_verification(const core::cbor::Value* options);

// The vendor information record from a 0xC9 reply map:
// {"device_id", "fw_version", "hw_version_int"}; std::invalid_argument when the
// reply is no map or a value does not convert.
WalletJson talvenor_info_from_reply(const core::cbor::Value& reply);

// The assertion result from one reply: credential id (falling back to the
// first allow-list id, else empty), authenticator data, signature, user
// handle or null, client data.
WalletJson assertion_result(const devices::AssertionResponse& reply, const core::cbor::Array& allow_list,
                            std::string_view client_data);

// The compact client data of a get ceremony.
std::string assertion_client_data(const std::string& rp_id, const std::string& challenge);

// WebAuthn exclude list to its CTAP2 form; null when nothing is left.
std::optional<core::cbor::Array> convert_exclude_list(const std::optional<WalletJson>& exclude_credentials);

// A WebAuthn JSON value in CBOR: texts, numbers, booleans, null, lists, maps.
core::cbor::Value json_to_cbor_value(const WalletJson& j);

// The allow list of get_assertion; std::invalid_argument for an entry that is
// not an object.
core::cbor::Array convert_allow_list(const WalletJson& allow_credentials);

// The spaced client data of a create ceremony (", " and ": ", ASCII escapes).
std::string creation_client_data(const std::string& rp_id, const std::string& challenge);

// ---------------------------------------------------------------- key-storage vault

inline constexpr const char* COFFERON_RP_ID = "talvenor-cofferon";
inline constexpr int COFFERON_BACKUP_CMD = 0xA1;
inline constexpr int COFFERON_RESTORE_CMD = 0xA2;
// The "r" and "i" elements hold one byte.
inline constexpr std::size_t COFFERON_MAX_CREDENTIALS = 255;
// The most a vault answer may carry: what an APDU's Le allows.
inline constexpr std::size_t COFFERON_MAX_ANSWER_BYTES = 65536;
// What a vault answer beyond that bound reports.
CofferonBackupIncompleteError answer_too_large();

// One passkey record of a backup.
struct CofferonCredential {
  std::int64_t index = 0;
  std::string credential_id;
  std::string user_id;
  std::string user_name;
  std::string display_name;
  std::string icon;
  std::string rp_id;
  // Tag character to value: "i" and every "C", "I", "N", "D", "O", "R" met.
  std::map<char, std::string> raw;
};

struct CofferonMetadata {
  core::SecretBytes master_secret;  // wiped when the dataset goes
  std::string counter;
  std::string serial;
  std::optional<std::int64_t> resident_count;
  // Unknown elements in record order; nullopt when none was met.
  std::optional<std::vector<std::pair<std::uint8_t, std::string>>> extra;
  std::string status_word;
  // The answer ended in 90 00 right after its last whole element.
  bool complete = false;
};

struct CofferonDataset {
  std::optional<CofferonMetadata> metadata;
  std::vector<CofferonCredential> credentials;
};

// The vendor APDU; std::invalid_argument "Cofferon APDU payload too large"
// over 65535 payload bytes.
std::string build_cofferon_apdu(int command, std::string_view payload = {});
// A backup answer as a dataset; never fails on content.
CofferonDataset parse_cofferon_backup(std::string_view raw);
// The restore data of a dataset, setting its "resident_count" (and an empty
// metadata when it has none). Runtime error without a master secret;
// std::invalid_argument over 255 credentials or an index outside 0..255;
// std::out_of_range for an element that cannot be packed.
std::string cofferon_restore_payload(CofferonDataset& dataset);
// CofferonBackupIncompleteError unless the answer ended in 90 00 after whole elements.
void require_complete_backup(const CofferonDataset& dataset);
// Python's repr of a record, for the sample log line.
std::string cofferon_record_text(const CofferonCredential& c);
// The metadata without its secret, as a Python dict text.
std::string cofferon_metadata_text(const CofferonMetadata& m);
// UTF-8 with undecodable bytes dropped and trailing NULs removed.
std::string decode_padded_text(std::string_view value);

namespace detail {
// Log lines of the module (hardware_wallet_log.cpp).
bool debug_enabled();
void log_debug(const std::string& message);
void log_info(const std::string& message);
void log_warning(const std::string& message);
void log_error(const std::string& message);
}  // namespace detail

}  // namespace hw

// The FIDO2 facilities the wallet runs on, bound together. The program's
// record is complete; tests take pieces away.
struct Fido2Facilities {
  bool ctap2 = true;
  bool client_pin = true;
  bool credential_management = true;
  bool pin_protocol_v1 = true;
  bool ctap_error = true;
  bool device_type = true;      // CtapHidDevice
  bool list_descriptors = true; // per-descriptor listing
  bool open_device = true;      // the opener; absent: whole listing

  bool complete() const noexcept {
    return ctap2 && client_pin && credential_management && pin_protocol_v1 && ctap_error && device_type &&
           list_descriptors;
  }
};

using OpenedDevice = std::unique_ptr<devices::fido_hid::CtapHidDevice>;

// A device paired with its description.
struct DeviceEntry {
  devices::fido_hid::CtapHidDevice* device;
  WalletJson info;
};

class PcscPivConnection;

class HardwareWalletProvider : public WalletProvider, public KeyAndCsrGenerator {
 public:
  static constexpr std::uint8_t GET_TALVENOR_INFO_CMD = 0xC9;
  static constexpr int TALVENOR_INFO_KEY_SERIAL = 1;
  static constexpr int TALVENOR_INFO_KEY_FW_VERSION = 2;
  static constexpr int TALVENOR_INFO_KEY_HW_VERSION_NUM = 4;

  // Null settings: get_settings(). Null backend: the process's Linux HID
  // backend. Throws DeviceError when `facilities` is incomplete. Null PC/SC
  // layer and sleeper: pcsc-lite and the real sleeper (card-reset pauses).
  explicit HardwareWalletProvider(std::shared_ptr<const Settings> settings = nullptr,
                                  platform::hid::HidBackend* backend = nullptr,
                                  Fido2Facilities facilities = {},
                                  const core::Clock& clock = core::system_clock(),
                                  platform::smartcard::SmartCardApi* pcsc = nullptr,
                                  core::Sleeper* sleeper = nullptr);
  ~HardwareWalletProvider() override;

  std::string class_name() const override { return "HardwareWalletProvider"; }

  WalletJson list_devices() override;
  WalletJson get_device(const std::string& device_id) override;
  WalletJson get_assertion(const std::string& rp_id, const std::string& challenge,
                           const std::optional<WalletJson>& allow_credentials = std::nullopt,
                           const AssertionOptions& options = {}) override;

  // Passkeys.
  WalletJson make_credential(const std::optional<std::string>& rp_id, const std::optional<std::string>& user_id,
                             const std::optional<std::string>& user_name, const std::string& challenge,
                             const WalletJson& algorithms, const MakeCredentialOptions& options = {}) override;
  WalletJson list_credentials() override;
  std::optional<bool> delete_credential(const std::string& credential_id) override;

  // PIN and UV authorisation.
  std::unique_ptr<devices::PinTokenClient> create_client_pin(devices::Ctap2& ctap, const devices::Info* info,
                                                             const WalletJson& device_info);
  std::optional<std::string> get_pin() const;
  std::string obtain_pin_token(devices::PinTokenClient& client_pin);
  std::string obtain_uv_token(devices::PinTokenClient& client_pin, std::optional<std::uint8_t> permission);
  static std::runtime_error map_pin_error(const devices::CtapError& exc);
  static std::runtime_error translate_ctap_error(const devices::CtapError& exc);

  // Credential enumeration.
  WalletJson list_hardware_credentials();
  static bool ensure_credential_management_support(const devices::Info& info);
  std::unique_ptr<devices::CredentialManagement> build_credential_manager(devices::Ctap2& ctap,
                                                                          const WalletJson& device_info,
                                                                          const devices::Info* info = nullptr);
  WalletJson collect_credentials(devices::CredentialManagement& credential_manager, const WalletJson& device_info);

  // The key-storage vault.
  WalletJson list_cofferon_credentials(devices::Ctap2& ctap, const WalletJson& device_info);
  hw::CofferonDataset cofferon_backup(devices::Ctap2& ctap);
  void cofferon_restore(devices::Ctap2& ctap, hw::CofferonDataset& dataset);
  bool cofferon_delete_credential(devices::Ctap2& ctap, const WalletJson& device_info,
                                  const std::string& credential_id,
                                  const std::optional<std::string>& credential_id_str = std::nullopt);
  std::string cofferon_send_apdu(devices::Ctap2& ctap, const std::string& apdu,
                                 const std::string& rp_id = hw::COFFERON_RP_ID, bool require_uv = true);

  // Randomness of client data hashes and PIN protocol 2 IVs.
  void set_random_source(devices::RandomSource random) { random_ = std::move(random); }
  // Snapshots of the two caches.
  std::map<std::string, WalletJson> credentials_snapshot() const;
  std::map<std::string, std::string> credential_device_snapshot() const;
  // PIV keys, requests, certificates and signing (hardware_wallet_piv.cpp).
  // Each operation opens its own connection and holds the reader's lock for
  // its whole card sequence.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> PIV_ALGO_MAP = {{
      {"RSA2048", "RSA2048"}, {"RSA", "RSA2048"}, {"RSA4096", "RSA4096"}, {"ECCP256", "ECCP256"},
      {"ECC", "ECCP256"},     {"EC", "ECCP256"},  {"ECCP384", "ECCP384"}}};
  static constexpr std::array<std::pair<std::string_view, int>, 5> PIV_SIGN_ALGO_MAP = {{
      {"RS256", 7}, {"RS384", 7}, {"RS512", 7}, {"ES256", 17}, {"ES384", 20}}};

  WalletJson generate_key(const std::string& device_id, const std::string& slot, const std::string& algorithm,
                          const std::string& pin_policy = "default",
                          const std::string& touch_policy = "default") override;
  WalletJson create_csr(const std::string& device_id, const std::string& slot, const WalletJson& subject,
                        const WalletJson& san, const std::optional<std::string>& challenge_password = std::nullopt,
                        const std::optional<std::string>& public_key_pem = std::nullopt) override;
  WalletJson generate_key_and_csr(const std::string& device_id, const std::string& slot,
                                  const std::string& algorithm, const WalletJson& subject, const WalletJson& san,
                                  const std::string& pin_policy, const std::string& touch_policy,
                                  const std::optional<std::string>& challenge_password) override;
  WalletJson import_certificate(const std::string& device_id, const std::string& slot, const std::string& cert_pem,
                                const std::optional<std::vector<std::string>>& chain_pem = std::nullopt) override;
  WalletJson list_certificates(const std::string& device_id) override;
  WalletJson read_certificate(const std::string& device_id, const std::string& slot) override;
  void delete_certificate(const std::string& device_id, const std::string& slot) override;
  std::optional<std::string> sign_data_piv(const std::string& device_id, const std::string& slot,
                                           const std::string& data, const std::string& algorithm) override;

  std::string get_mgm_key() const;
  std::optional<std::string> get_piv_pin() const;
  static std::string reader_pattern_for_device(const std::string& device_id);
  // A connected connection; its destructor disconnects.
  // `claim` as PcscPivConnection::connect takes it.
  std::unique_ptr<PcscPivConnection> open_piv(const std::string& device_id,
                                              const std::function<void(const std::string&)>& claim = {});

  // The device ordering puts this identifier first; tests set it.
  void set_preferred_device_id(std::optional<std::string> id) { preferred_device_id_ = std::move(id); }

  // Discovery: descriptors never fail (empty on error); devices are opened
  // one by one, a device that cannot be opened is skipped.
  std::vector<devices::fido_hid::HidDescriptor> safe_list_descriptors();
  std::vector<OpenedDevice> safe_list_devices();
  std::vector<DeviceEntry> prioritize_devices(const std::vector<OpenedDevice>& devices);
  // The key-storage device by its names (record name, product name, path).
  static bool looks_like_cofferon(devices::Ctap2& ctap, const WalletJson& device_info);

  // Device descriptions.
  static WalletJson describe_user_verification(const core::cbor::Value* options) {
    return hw::describe_user_verification(options);
  }
  static std::optional<WalletJson> get_talvenor_info(devices::Ctap2& ctap);
  WalletJson describe_device(const devices::fido_hid::HidDescriptor& descriptor) const;
  WalletJson describe_device(devices::fido_hid::CtapHidDevice& device) const;

  const std::shared_ptr<const Settings>& settings() const noexcept { return settings_; }
  const core::Clock& clock() const noexcept { return clock_; }
  std::size_t cached_credentials() const;
  std::size_t cached_credential_devices() const;

 private:
  std::shared_ptr<const Settings> settings_;
  platform::hid::HidBackend& backend_;
  Fido2Facilities facilities_;
  const core::Clock& clock_;
  std::optional<std::string> preferred_device_id_;
  devices::RandomSource random_ = devices::system_random();
  platform::smartcard::SmartCardApi& pcsc_;
  core::Sleeper& sleeper_;

  // The last listing: a device's record follows from its descriptor alone,
  // so the same descriptors give the same records.
  struct Listing {
    std::vector<devices::fido_hid::HidDescriptor> descriptors;
    WalletJson records;
  };
  std::mutex listing_mu_;  // guards listing_
  std::optional<Listing> listing_;

  mutable std::mutex cache_mu_;  // guards the two maps
  // In insertion order: listing walks the agent cache as it was filled.
  std::vector<std::pair<std::string, WalletJson>> credentials_;
  std::map<std::string, std::string> credential_device_;
};

}  // namespace talvenor::durer
