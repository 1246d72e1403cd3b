#pragma once

// The vendor CTAP2 vocabulary of the maker's authenticators: standard command
// codes, the vendor command bytes 0xC7..0xCB, their sub-commands, status and
// state codes, the device-information keys and the CTAP status codes.
//
// Every enumeration is a byte-sized enum class whose members also carry their
// names. value() gives the number for the wire, name() the member name for log
// and error texts, from_int<E>() converts a device byte and throws
// std::invalid_argument for a value that is no member:
//
//   auto status = commands::from_int<commands::FwUpdateStatus>(answer[0]);
//   log.info("status %s", commands::name(status));        // "BUSY"
//   ctap.send_cbor(commands::value(CTAP_CRASH_MANAGE), commands::value(CTAP_CRASH_P1_READ));
//
// Where two names share a value (CtapCommand::VENDOR_FIRST, CtapError::OK) the
// later one is an alias: converting the value and name() give the earlier
// member, and members<E>() does not list the alias.
//
// The namespace keeps CtapError apart from the CTAP2 client's exception of the
// same name.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "devices/api_features.h"

namespace talvenor::devices::commands {

enum class CtapCommand : std::uint8_t {
  MAKE_CREDENTIAL = 0x01,
  GET_ASSERTION = 0x02,
  GET_INFO = 0x04,
  CLIENT_PIN = 0x06,
  RESET = 0x07,
  GET_NEXT_ASSERTION = 0x08,
  BIO_ENROLLMENT = 0x09,
  CREDENTIAL_MANAGEMENT = 0x0A,
  SELECTION = 0x0B,
  CONFIG = 0x0D,
  BIO_ENROLLMENT_PREVIEW = 0x40,
  CREDENTIAL_MANAGEMENT_PREVIEW = 0x41,
  VENDOR_FIRST = 0x40,  // alias of BIO_ENROLLMENT_PREVIEW
  VENDOR_LAST = 0xBF,
};

enum class TalvenorCommand : std::uint8_t {
  FACTORY_SCREEN_SC1 = 0xC7,
  GET_PUK = 0xC8,
  GET_TALVENOR_INFO = 0xC9,
  CRASH_MANAGE = 0xCA,
  FW_UPDATE = 0xCB,
};

// Sub-commands of FACTORY_SCREEN_SC1; 5 is deliberately no member.
enum class Sc1SubCommand : std::uint8_t {
  DISABLE = 0,
  ENABLE = 1,
  LOW_POWER = 2,
  ENTER_BOOTLOADER = 3,
  DEEP_SLEEP = 4,
  FACTORY_RESET = 6,
};

enum class CrashSubCommand : std::uint8_t { READ = 1, CLEAR = 2, INJECT = 3 };

enum class FwUpdateSubCommand : std::uint8_t { INIT = 1, WRITE = 2, FINALIZE = 3, STATUS = 4, ABORT = 5, APPLY = 6 };

// First byte of a FW_UPDATE answer.
enum class FwUpdateStatus : std::uint8_t {
  OK = 0,
  BUSY = 1,
  ERROR = 2,
  BAD_STATE = 3,
  BAD_HASH = 4,
  BAD_SIZE = 5,
  RETRY_AFTER = 6,
};

// The device's firmware-update state (second byte of the STATUS answer).
enum class FwUpdateState : std::uint8_t {
  IDLE = 0,
  ERASING = 1,
  RECEIVING = 2,
  FINALIZING = 3,
  READY = 4,
  ERROR = 5,
  WAITING_DISCONNECT = 6,
};

// Keys of the device-information map.
enum class TalvenorInfoKey : std::uint8_t {
  SERIAL = 1,
  FW_VERSION = 2,
  HW_VERSION_STR = 3,
  HW_VERSION_NUM = 4,
  PIN_SET = 5,
  FP_TEMPLATES = 6,
  BATTERY_VOLTAGE_MV = 7,
  BATTERY_LEVEL = 8,
  BATTERY_LEVEL_FULL = 9,
  BL_VERSION = 10,
  MS_ASSERTION = 11,
  CRASH_AVAILABLE = 12,
  API_VERSION = 13,
  API_FEATURES = 14,
  BL_PK_PREFIX = 15,
  BATTERY_CHARGING = 16,
};

// CTAP status codes (first byte of every CTAP2 answer).
enum class CtapError : std::uint8_t {
  SUCCESS = 0x00,
  OK = 0x00,  // alias of SUCCESS
  INVALID_COMMAND = 0x01,
  INVALID_PARAMETER = 0x02,
  INVALID_LENGTH = 0x03,
  INVALID_SEQ = 0x04,
  TIMEOUT = 0x05,
  CHANNEL_BUSY = 0x06,
  LOCK_REQUIRED = 0x0A,
  INVALID_CHANNEL = 0x0B,
  CBOR_UNEXPECTED_TYPE = 0x11,
  INVALID_CBOR = 0x12,
  MISSING_PARAMETER = 0x14,
  LIMIT_EXCEEDED = 0x15,
  UNSUPPORTED_EXTENSION = 0x16,
  CREDENTIAL_EXCLUDED = 0x19,
  PROCESSING = 0x21,
  INVALID_CREDENTIAL = 0x22,
  USER_ACTION_PENDING = 0x23,
  OPERATION_PENDING = 0x24,
  NO_OPERATIONS = 0x25,
  UNSUPPORTED_ALGORITHM = 0x26,
  OPERATION_DENIED = 0x27,
  KEY_STORE_FULL = 0x28,
  NO_OPERATION_PENDING = 0x2A,
  UNSUPPORTED_OPTION = 0x2B,
  INVALID_OPTION = 0x2C,
  KEEPALIVE_CANCEL = 0x2D,
  NO_CREDENTIALS = 0x2E,
  USER_ACTION_TIMEOUT = 0x2F,
  NOT_ALLOWED = 0x30,
  PIN_INVALID = 0x31,
  PIN_BLOCKED = 0x32,
  PIN_AUTH_INVALID = 0x33,
  PIN_AUTH_BLOCKED = 0x34,
  PIN_NOT_SET = 0x35,
  PIN_REQUIRED = 0x36,
  PIN_POLICY_VIOLATION = 0x37,
  PIN_TOKEN_EXPIRED = 0x38,
  REQUEST_TOO_LARGE = 0x39,
  ACTION_TIMEOUT = 0x3A,
  UP_REQUIRED = 0x3B,
  UV_BLOCKED = 0x3C,
  OTHER = 0x7F,
  SPEC_LAST = 0xDF,
  EXTENSION_FIRST = 0xE0,
  EXTENSION_LAST = 0xEF,
  VENDOR_FIRST = 0xF0,
  VENDOR_LAST = 0xFF,
};

// ---------------------------------------------------------------- members and names

template <class E>
struct Member {
  E value;
  std::string_view name;
};

// The members of each enumeration in declaration order, aliases left out.
template <class E>
struct EnumTable;

#define TALVENOR_ENUM_TABLE(E, N)                          \
  template <>                                              \
  struct EnumTable<E> {                                    \
    static constexpr std::string_view type_name = #E;      \
    static const std::array<Member<E>, N> members;         \
  };
TALVENOR_ENUM_TABLE(CtapCommand, 13)
TALVENOR_ENUM_TABLE(TalvenorCommand, 5)
TALVENOR_ENUM_TABLE(Sc1SubCommand, 6)
TALVENOR_ENUM_TABLE(CrashSubCommand, 3)
TALVENOR_ENUM_TABLE(FwUpdateSubCommand, 6)
TALVENOR_ENUM_TABLE(FwUpdateStatus, 7)
TALVENOR_ENUM_TABLE(FwUpdateState, 7)
TALVENOR_ENUM_TABLE(TalvenorInfoKey, 16)
TALVENOR_ENUM_TABLE(CtapError, 48)
#undef TALVENOR_ENUM_TABLE

template <class E>
std::span<const Member<E>> members() noexcept {
  return EnumTable<E>::members;
}

// The number a member stands for, as it travels.
template <class E>
constexpr std::uint8_t value(E e) noexcept {
  return static_cast<std::uint8_t>(e);
}

// The member, or nullopt when `v` is no member's value.
template <class E>
std::optional<E> try_from_int(long long v) noexcept {
  for (const auto& m : members<E>()) {
    if (static_cast<long long>(m.value) == v) return m.value;
  }
  return std::nullopt;
}

// The member; std::invalid_argument "7 is not a valid FwUpdateStatus" for any other value.
template <class E>
E from_int(long long v) {
  if (auto e = try_from_int<E>(v)) return *e;
  throw std::invalid_argument(std::to_string(v) + " is not a valid " + std::string(EnumTable<E>::type_name));
}

// The member's name (for an alias, the name of the member it aliases). A value
// forced into the type without being a member gives its decimal digits.
template <class E>
std::string name(E e) {
  for (const auto& m : members<E>()) {
    if (m.value == e) return std::string(m.name);
  }
  return std::to_string(static_cast<unsigned>(value(e)));
}

// ---------------------------------------------------------------- flat names

inline constexpr TalvenorCommand CTAP_FACTORY_SCREEN_SC1 = TalvenorCommand::FACTORY_SCREEN_SC1;
inline constexpr TalvenorCommand CTAP_GET_PUK = TalvenorCommand::GET_PUK;
inline constexpr TalvenorCommand CTAP_GET_TALVENOR_INFO = TalvenorCommand::GET_TALVENOR_INFO;
inline constexpr TalvenorCommand CTAP_CRASH_MANAGE = TalvenorCommand::CRASH_MANAGE;
inline constexpr TalvenorCommand CTAP_FW_UPDATE = TalvenorCommand::FW_UPDATE;

inline constexpr Sc1SubCommand CTAP_SC1_DISABLE = Sc1SubCommand::DISABLE;
inline constexpr Sc1SubCommand CTAP_SC1_ENABLE = Sc1SubCommand::ENABLE;
inline constexpr Sc1SubCommand CTAP_SC1_LOW_POWER = Sc1SubCommand::LOW_POWER;
inline constexpr Sc1SubCommand CTAP_SC1_ENTER_BOOTLOADER = Sc1SubCommand::ENTER_BOOTLOADER;
inline constexpr Sc1SubCommand CTAP_SC1_DEEP_SLEEP = Sc1SubCommand::DEEP_SLEEP;
inline constexpr Sc1SubCommand CTAP_SC1_FACTORY_RESET = Sc1SubCommand::FACTORY_RESET;

inline constexpr CrashSubCommand CTAP_CRASH_P1_READ = CrashSubCommand::READ;
inline constexpr CrashSubCommand CTAP_CRASH_P1_CLEAR = CrashSubCommand::CLEAR;
inline constexpr CrashSubCommand CTAP_CRASH_P1_INJECT = CrashSubCommand::INJECT;

inline constexpr FwUpdateSubCommand FW_UPDATE_SUBCMD_INIT = FwUpdateSubCommand::INIT;
inline constexpr FwUpdateSubCommand FW_UPDATE_SUBCMD_WRITE = FwUpdateSubCommand::WRITE;
inline constexpr FwUpdateSubCommand FW_UPDATE_SUBCMD_FINALIZE = FwUpdateSubCommand::FINALIZE;
inline constexpr FwUpdateSubCommand FW_UPDATE_SUBCMD_STATUS = FwUpdateSubCommand::STATUS;
inline constexpr FwUpdateSubCommand FW_UPDATE_SUBCMD_ABORT = FwUpdateSubCommand::ABORT;
inline constexpr FwUpdateSubCommand FW_UPDATE_SUBCMD_APPLY = FwUpdateSubCommand::APPLY;

inline constexpr FwUpdateStatus FW_UPDATE_STATUS_OK = FwUpdateStatus::OK;
inline constexpr FwUpdateStatus FW_UPDATE_STATUS_BUSY = FwUpdateStatus::BUSY;
inline constexpr FwUpdateStatus FW_UPDATE_STATUS_ERROR = FwUpdateStatus::ERROR;
inline constexpr FwUpdateStatus FW_UPDATE_STATUS_BAD_STATE = FwUpdateStatus::BAD_STATE;
inline constexpr FwUpdateStatus FW_UPDATE_STATUS_BAD_HASH = FwUpdateStatus::BAD_HASH;
inline constexpr FwUpdateStatus FW_UPDATE_STATUS_BAD_SIZE = FwUpdateStatus::BAD_SIZE;
inline constexpr FwUpdateStatus FW_UPDATE_STATUS_RETRY_AFTER = FwUpdateStatus::RETRY_AFTER;

inline constexpr TalvenorInfoKey INFO_KEY_SERIAL = TalvenorInfoKey::SERIAL;
inline constexpr TalvenorInfoKey INFO_KEY_FW_VERSION = TalvenorInfoKey::FW_VERSION;
inline constexpr TalvenorInfoKey INFO_KEY_HW_VERSION_STR = TalvenorInfoKey::HW_VERSION_STR;
inline constexpr TalvenorInfoKey INFO_KEY_HW_VERSION_NUM = TalvenorInfoKey::HW_VERSION_NUM;
inline constexpr TalvenorInfoKey INFO_KEY_PIN_SET = TalvenorInfoKey::PIN_SET;
inline constexpr TalvenorInfoKey INFO_KEY_FP_TEMPLATES = TalvenorInfoKey::FP_TEMPLATES;
inline constexpr TalvenorInfoKey INFO_KEY_BL_VERSION = TalvenorInfoKey::BL_VERSION;
inline constexpr TalvenorInfoKey INFO_KEY_MS_ASSERTION = TalvenorInfoKey::MS_ASSERTION;
inline constexpr TalvenorInfoKey INFO_KEY_CRASH_AVAILABLE = TalvenorInfoKey::CRASH_AVAILABLE;
inline constexpr TalvenorInfoKey INFO_KEY_API_VERSION = TalvenorInfoKey::API_VERSION;
inline constexpr TalvenorInfoKey INFO_KEY_API_FEATURES = TalvenorInfoKey::API_FEATURES;
inline constexpr TalvenorInfoKey INFO_KEY_BL_PK_PREFIX = TalvenorInfoKey::BL_PK_PREFIX;
inline constexpr TalvenorInfoKey INFO_KEY_BATTERY_VOLTAGE_MV = TalvenorInfoKey::BATTERY_VOLTAGE_MV;
inline constexpr TalvenorInfoKey INFO_KEY_BATTERY_LEVEL = TalvenorInfoKey::BATTERY_LEVEL;
inline constexpr TalvenorInfoKey INFO_KEY_BATTERY_LEVEL_FULL = TalvenorInfoKey::BATTERY_LEVEL_FULL;
inline constexpr TalvenorInfoKey INFO_KEY_BATTERY_CHARGING = TalvenorInfoKey::BATTERY_CHARGING;

// The API feature bits belong to the same vocabulary; one definition serves both.
using devices::API_FEATURE_ADV_RING;
using devices::API_FEATURE_BATTERY_INFO;
using devices::API_FEATURE_BIG_CBOR;
using devices::API_FEATURE_BIG_CBOR_ECHO;
using devices::API_FEATURE_BRIDGE_SETTINGS;
using devices::API_FEATURE_CRASH_REPORT;
using devices::API_FEATURE_FW_PUSH;
using devices::has_api_feature;

}  // namespace talvenor::devices::commands
