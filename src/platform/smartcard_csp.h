// Card keys the way the smart-card crypto provider hands them out.
//
// Windows reads a card's key containers through its base smart-card crypto
// provider; Linux has none, so this layer gives the same calls over the PIV
// card itself (PC/SC through platform/smartcard):
//
//   acquire_context("\\.\<reader>\")            the card, for enumeration
//   acquire_context("\\.\<reader>\<container>") one container
//   get_prov_param(PP_ENUMCONTAINERS, CRYPT_FIRST / CRYPT_NEXT)
//   get_user_key(AT_KEYEXCHANGE) -> get_key_param(KP_CERTIFICATE, size, then bytes)
//   destroy_key, release_context
//
// A container stands for each PIV certificate object present on the card
// (5FC105, 5FC10A, 5FC10B, 5FC101, in that order). Its name comes from the
// CHUID's card GUID: g3g2g1g0-g5g4-g7g6-g8g9-g10g11g12 in lower-case hex,
// then the object's tag ("...5fc105"). The certificate is the object's tag 70;
// one that tag 71 marks compressed is inflated (gzip), as the provider does,
// up to MAX_INFLATED_CERTIFICATE_BYTES: a larger, truncated or otherwise
// broken one answers NTE_BAD_DATA, with a line that says which.
//
// Results are status codes (0 for success) with the provider's numbers:
// NTE_BAD_KEYSET for a card without a PIV application or CHUID and for an
// unknown container, SCARD_E_NO_SUCH_CERTIFICATE for an absent object,
// ERROR_NO_MORE_ITEMS at the end of an enumeration, ERROR_MORE_DATA for a
// short buffer, else the PC/SC status. Every handle is released once; a
// second release or a stale handle answers ERROR_INVALID_HANDLE.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/smartcard.h"

namespace talvenor::platform::smartcard_csp {

using Status = std::uint32_t;
using ProvHandle = std::uint64_t;  // 0: none
using KeyHandle = std::uint64_t;   // 0: none

inline constexpr std::string_view CSP_NAME = "Microsoft Base Smart Card Crypto Provider";

inline constexpr Status S_OK = 0;
inline constexpr Status NTE_BAD_KEYSET = 0x80090016u;
inline constexpr Status NTE_BAD_DATA = 0x80090005u;
inline constexpr Status NTE_NO_KEY = 0x8009000Du;
inline constexpr Status NTE_BAD_FLAGS = 0x80090009u;
inline constexpr Status NTE_BAD_TYPE = 0x8009000Au;
inline constexpr Status NTE_BAD_PROV_TYPE = 0x80090014u;
inline constexpr Status NTE_KEYSET_NOT_DEF = 0x80090019u;
inline constexpr Status SCARD_E_NO_SUCH_CERTIFICATE = 0x8010002Cu;
inline constexpr Status ERROR_INVALID_HANDLE = 6;
inline constexpr Status ERROR_MORE_DATA = 234;
inline constexpr Status ERROR_NO_MORE_ITEMS = 259;

inline constexpr std::uint32_t PROV_RSA_FULL = 1;
inline constexpr std::uint32_t CRYPT_MACHINE_KEYSET = 32;
inline constexpr std::uint32_t CRYPT_SILENT = 64;
inline constexpr std::uint32_t PP_ENUMCONTAINERS = 2;
inline constexpr std::uint32_t CRYPT_FIRST = 1;
inline constexpr std::uint32_t CRYPT_NEXT = 2;
inline constexpr std::uint32_t AT_KEYEXCHANGE = 1;
inline constexpr std::uint32_t KP_CERTIFICATE = 26;

// The PIV objects that stand for containers, in enumeration order.
inline constexpr std::uint32_t PIV_CHUID_TAG = 0x5FC102;
inline constexpr std::uint32_t PIV_CONTAINER_TAGS[] = {0x5FC105, 0x5FC10A, 0x5FC10B, 0x5FC101};
// Longest container name with its NUL (36 characters).
inline constexpr std::uint32_t CONTAINER_NAME_BYTES = 37;
// GET DATA answers are chained at most this many times (61 xx).
inline constexpr int MAX_GET_DATA_EXCHANGES = 64;
// A GET DATA answer longer than this is refused as bad data.
inline constexpr std::size_t MAX_OBJECT_BYTES = 64 * 1024;
// A compressed certificate inflating past this is refused as bad data.
inline constexpr std::size_t MAX_INFLATED_CERTIFICATE_BYTES = 16 * 1024;

// One line about a refused card object (no line break).
using Note = std::function<void(std::string_view line)>;
// Where layers made without a note of their own (system_card_keys() among
// them) say a refused card object: a program points it at its log; unset,
// standard error.
void set_card_key_note(Note note);
// Refusal lines remembered as said (once each per layer); past it, forgotten.
inline constexpr std::size_t MAX_NOTED_REFUSALS = 64;

class CardKeyApi {
 public:
  virtual ~CardKeyApi() = default;
  virtual Status acquire_context(ProvHandle& out, std::string_view container, std::string_view provider,
                                 std::uint32_t prov_type, std::uint32_t flags) = 0;
  // `data` null: `length` receives the size needed. A buffer shorter than the
  // value answers ERROR_MORE_DATA with the size needed in `length`.
  virtual Status get_prov_param(ProvHandle prov, std::uint32_t param, std::uint8_t* data, std::uint32_t& length,
                                std::uint32_t flags) = 0;
  virtual Status get_user_key(ProvHandle prov, std::uint32_t key_spec, KeyHandle& out) = 0;
  virtual Status get_key_param(KeyHandle key, std::uint32_t param, std::uint8_t* data, std::uint32_t& length,
                               std::uint32_t flags) = 0;
  virtual Status destroy_key(KeyHandle key) = 0;
  virtual Status release_context(ProvHandle prov, std::uint32_t flags) = 0;
};

// The layer over PC/SC (pcsc-lite through platform/smartcard).
class PivCardKeys final : public CardKeyApi {
 public:
  // `note`: where a refused certificate object is said, once per container
  // and reason; empty: the process's note (set_card_key_note).
  explicit PivCardKeys(smartcard::SmartCardApi& pcsc, Note note = {});
  ~PivCardKeys() override;

  Status acquire_context(ProvHandle& out, std::string_view container, std::string_view provider,
                         std::uint32_t prov_type, std::uint32_t flags) override;
  Status get_prov_param(ProvHandle prov, std::uint32_t param, std::uint8_t* data, std::uint32_t& length,
                        std::uint32_t flags) override;
  Status get_user_key(ProvHandle prov, std::uint32_t key_spec, KeyHandle& out) override;
  Status get_key_param(KeyHandle key, std::uint32_t param, std::uint8_t* data, std::uint32_t& length,
                       std::uint32_t flags) override;
  Status destroy_key(KeyHandle key) override;
  Status release_context(ProvHandle prov, std::uint32_t flags) override;

  // Handles not yet released (tests).
  std::size_t open_providers();
  std::size_t open_keys();

 private:
  struct Provider {
    std::string reader;
    std::vector<std::string> containers;      // enumeration: names of present objects
    bool whole_card = true;                   // acquired for enumeration
    Status key_status = NTE_NO_KEY;           // a container: what get_user_key answers
    std::vector<std::uint8_t> certificate;    // a container: its certificate
    std::size_t next = 0;                     // enumeration position
  };
  struct Key {
    std::vector<std::uint8_t> certificate;
  };

  void note_once(const std::string& line);

  smartcard::SmartCardApi& pcsc_;
  Note note_;
  std::mutex mu_;  // guards the tables, the counter and noted_; never held across card I/O or a note
  std::set<std::string> noted_;
  std::map<ProvHandle, Provider> providers_;
  std::map<KeyHandle, Key> keys_;
  std::uint64_t next_handle_ = 0x5000;
};

// The process-wide layer over the system's PC/SC.
CardKeyApi& system_card_keys();

// ---- Pure helpers (exposed for tests and the fuzz target) -------------------

// Splits "\\.\<reader>\" or "\\.\<reader>\<container>"; nullopt otherwise.
struct ContainerSpec {
  std::string reader;
  std::string container;  // empty: the card as a whole
  bool operator==(const ContainerSpec&) const = default;
};
std::optional<ContainerSpec> parse_container_spec(std::string_view spec);
// The value of the first element tagged `tag` at one level of BER-TLV.
std::optional<std::span<const std::uint8_t>> find_tlv(std::span<const std::uint8_t> bytes, std::uint32_t tag);
// The card GUID of a CHUID answer (53 { ... 34 <16 bytes> ... }).
std::optional<std::vector<std::uint8_t>> chuid_guid(std::span<const std::uint8_t> chuid);
// A container name from a GUID and an object tag.
std::string container_name(std::span<const std::uint8_t> guid, std::uint32_t object_tag);
// The DER certificate of a certificate object answer (53 { 70 .. 71 .. }):
// S_OK with the bytes, SCARD_E_NO_SUCH_CERTIFICATE without tag 70 (or with an
// empty one), NTE_BAD_DATA for a compressed one.
Status certificate_of(std::span<const std::uint8_t> object, std::vector<std::uint8_t>& der);
// As certificate_of, a compressed certificate inflated: NTE_BAD_DATA, with
// the reason in `refusal`, when it inflates past `max_bytes`, is truncated,
// has bytes after its end or is no gzip stream.
Status inflated_certificate_of(std::span<const std::uint8_t> object, std::vector<std::uint8_t>& der,
                               std::string& refusal, std::size_t max_bytes = MAX_INFLATED_CERTIFICATE_BYTES);
// The provider's buffer rule: `data` null gives the size in `length`; a
// buffer shorter than `value` answers ERROR_MORE_DATA with the size needed;
// otherwise `value` is copied and `length` set to its size.
Status copy_out(std::span<const std::uint8_t> value, std::uint8_t* data, std::uint32_t& length);
// GET DATA of one object: the APDU.
std::vector<std::uint8_t> get_data_apdu(std::uint32_t tag);

}  // namespace talvenor::platform::smartcard_csp
