// The PC/SC pieces the device monitors share: one process-wide shared context,
// the reader listing with its recovery rules, and the card steps of a probe
// (connect, ATR, one APDU exchange, disconnect).
//
// Everything runs on the caller's thread; the shared context is swapped
// atomically, and a context is released when its last user lets go of it.
// A card is always left powered: a probe never resets or unpowers a card that
// other programs may hold in shared mode.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cbor.h"
#include "platform/smartcard.h"

namespace talvenor::monitors::pcsc_cards {

namespace sc = platform::smartcard;

// A PC/SC call failed with `status`.
class PcscError : public std::runtime_error {
 public:
  PcscError(std::string_view call, sc::Status status);
  sc::Status status() const { return status_; }

 private:
  sc::Status status_;
};

// Listing the readers failed with a status the library does not cure itself.
class ListReadersError : public PcscError {
 public:
  using PcscError::PcscError;
};

// The reader holds no card (or the card was just pulled).
class NoCardError : public PcscError {
 public:
  using PcscError::PcscError;
};

// The card's answer was too short to carry SW1 and SW2.
class ExchangeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An established resource-manager context, released when the last holder lets go.
class SharedContext {
 public:
  SharedContext(sc::SmartCardApi& api, sc::Context ctx) : api_(api), ctx_(ctx) {}
  ~SharedContext();
  SharedContext(const SharedContext&) = delete;
  SharedContext& operator=(const SharedContext&) = delete;
  sc::Context handle() const { return ctx_; }
  sc::SmartCardApi& api() const { return api_; }

 private:
  sc::SmartCardApi& api_;
  sc::Context ctx_;
};

// A reader is its name.
using Reader = std::string;

// The shared context and the listing over one PC/SC implementation.
class Library {
 public:
  explicit Library(sc::SmartCardApi& api) : api_(api) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The shared context, established on first use. Throws PcscError when the
  // establish fails.
  std::shared_ptr<SharedContext> context();
  // Discards the shared context; the next use establishes a new one. Holders
  // of the old one keep it until they let go.
  void reset_context();
  // Readers in the service's order; empty when none is attached. A stopped or
  // absent service renews the context and lists once more. Throws
  // ListReadersError for any other listing status, PcscError when a renewal
  // cannot establish a context.
  std::vector<Reader> list_readers();

  sc::SmartCardApi& api() const { return api_; }

 private:
  std::shared_ptr<SharedContext> establish();

  sc::SmartCardApi& api_;
  std::atomic<std::shared_ptr<SharedContext>> shared_;
};

// The process's library over pcsc-lite.
Library& system_library();

// The card's answer to one APDU.
struct Answer {
  std::vector<std::uint8_t> data;
  std::uint8_t sw1 = 0;
  std::uint8_t sw2 = 0;
};

// Splits a raw answer into data, SW1 and SW2; ExchangeError for fewer than
// two bytes.
Answer split_answer(std::span<const std::uint8_t> raw);

// The answer buffer the card's data is decoded from: data, then SW1 and SW2.
std::vector<std::uint8_t> answer_buffer(const Answer& answer);

// A shared T=0|T=1 connection to the card in one reader; disconnected, leaving
// the card powered, when destroyed.
class Card {
 public:
  // Throws NoCardError when the reader holds no card, PcscError otherwise.
  Card(std::shared_ptr<SharedContext> ctx, const Reader& reader);
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  // The ATR of the card (SCardStatus). Throws PcscError.
  std::vector<std::uint8_t> atr();
  // Sends `apdu`; throws PcscError when the transmit fails, ExchangeError
  // when the answer is too short.
  Answer transmit(std::span<const std::uint8_t> apdu);

 private:
  std::shared_ptr<SharedContext> ctx_;
  sc::CardHandle card_ = 0;
  sc::Protocol protocol_ = sc::Protocol::T1;
};

// The maker's vendor-information command.
inline constexpr std::uint8_t VENDOR_INFO_APDU[] = {0xAC, 0xC9, 0x00, 0x00, 0x00};

// "AC C9 00 00 00": upper-case two-digit hex separated by single blanks.
std::string to_hex_spaced(std::span<const std::uint8_t> bytes);
// "3BF895...": upper-case hex without separators.
std::string to_hex_compact(std::span<const std::uint8_t> bytes);
// The reverse of to_hex_spaced (blanks optional, either case); none when the
// text is not hexadecimal.
std::optional<std::vector<std::uint8_t>> from_hex_spaced(std::string_view text);

// The first CBOR item of `data` (trailing bytes ignored). Throws
// core::cbor::DecodeError.
core::cbor::Value decode_first_item(std::span<const std::uint8_t> data);

// What a device's answer can make of a record, so that it stays a small
// multiple of the answer's size: levels of nesting, and bytes of one text.
inline constexpr std::size_t RECORD_DEPTH_MAX = 16;
inline constexpr std::size_t RECORD_TEXT_MAX_BYTES = 4096;

// A CBOR value as record JSON: a byte string becomes its text when it is
// valid UTF-8, else lower-case hex; tags give their item; undefined is null.
// Records hold no byte strings. A map key takes its text form, but a key that
// is an array or a map is "(array of <n>)" or "(map of <n>)". A non-empty
// array or map below RECORD_DEPTH_MAX levels becomes "(too deep: <n> items
// cut)"; a text longer than RECORD_TEXT_MAX_BYTES keeps that many bytes
// (whole characters) and "... (<n> bytes cut)".
nlohmann::ordered_json to_record_json(const core::cbor::Value& value);

// The decoded device information did not give a PIV record.
class PivParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The PIV information record of a device-information map: `reader_name`,
// then `device_id`, `fw_version`, `hw_version` (keys 1-3, UTF-8 byte strings),
// `hw_version_integer`, `pin_set` (key 5 equals 1), `fingerprint_templates`,
// `battery_voltage_mv`, `battery_level`, `battery_level_full` (keys 4, 6-9
// as sent, null when absent). Throws PivParseError.
nlohmann::ordered_json piv_info_record(const core::cbor::Value& info, const std::string& reader_name);

}  // namespace talvenor::monitors::pcsc_cards
