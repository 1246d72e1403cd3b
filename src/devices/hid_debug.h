#pragma once

// Bridge debug HID channel, version 1: the instruction set. A request is one report
// whose byte 0 is the instruction code, its payload from byte 1 and zeros after; a
// reply carries its request's code in byte 0. Long byte strings travel in the big
// CBOR framing. Every value here is fixed by the bridge firmware.

#include <cstddef>
#include <cstdint>

#include "devices/api_features.h"
#include "devices/mgmt_hid_frame.h"

namespace talvenor::devices {

// Instruction codes (byte 0 of a request and of its reply). Plain integers, not an
// enumeration: codes are compared with report bytes and nothing maps them back.
namespace INS {
inline constexpr std::uint8_t ECHO = 0;
inline constexpr std::uint8_t GET_DISPLAY_BUFFER = 1;
inline constexpr std::uint8_t NAVIGATION_UP = 2;
inline constexpr std::uint8_t NAVIGATION_DOWN = 3;
inline constexpr std::uint8_t NAVIGATION_LEFT = 4;
inline constexpr std::uint8_t NAVIGATION_RIGHT = 5;
inline constexpr std::uint8_t DOUBLETAP = 6;
inline constexpr std::uint8_t FINGER_SCAN_START = 7;
inline constexpr std::uint8_t GET_FPIMAGE_BUFFER = 8;
inline constexpr std::uint8_t SET_FPIMAGE_BUFFER = 9;
inline constexpr std::uint8_t BUTTON_PRESSED = 10;
inline constexpr std::uint8_t BUTTON_RELEASED = 11;
inline constexpr std::uint8_t GET_DISPLAY_TEXT = 12;
inline constexpr std::uint8_t GET_INFO = 13;
inline constexpr std::uint8_t UNLOCK = 14;  // payload: one UNLOCK_LEVEL byte
inline constexpr std::uint8_t LOCK = 15;    // payload: one UNLOCK_LEVEL byte
inline constexpr std::uint8_t CANCEL_USER_PRESENCE = 16;
inline constexpr std::uint8_t CANCEL_USER_VERIFICATION = 17;
inline constexpr std::uint8_t SC1_DISABLE = 51;
inline constexpr std::uint8_t SC1_ENABLE = 52;
inline constexpr std::uint8_t SC1_LOW_POWER = 53;
inline constexpr std::uint8_t SC1_ENTER_BOOTLOADER = 54;  // no reply
inline constexpr std::uint8_t SC1_DEEP_SLEEP = 55;
inline constexpr std::uint8_t NVIC_RESET = 56;  // no reply
inline constexpr std::uint8_t FACTORY_RESET = 57;
inline constexpr std::uint8_t CTAP_INFO_GET = 100;  // CBOR from byte 2 of the reply
inline constexpr std::uint8_t GET_SETTINGS = 101;
inline constexpr std::uint8_t SET_SETTINGS = 102;
inline constexpr std::uint8_t SET_NAME = 103;
inline constexpr std::uint8_t ADV_RING_INFO = 110;
inline constexpr std::uint8_t ADV_RING_READ = 111;
inline constexpr std::uint8_t ADV_RING_RESET = 112;
inline constexpr std::uint8_t BRIDGE_CONN_INFO = 113;
inline constexpr std::uint8_t BRIDGE_FORCE_CONNECT = 114;
inline constexpr std::uint8_t CARD_IDENTITY = 118;
inline constexpr std::uint8_t CBOR_REQUEST = 120;
inline constexpr std::uint8_t CBOR_CONT = 121;  // both directions
inline constexpr std::uint8_t CBOR_RESPONSE = 122;
inline constexpr std::uint8_t CBOR_FETCH = 123;
}  // namespace INS

// Levels carried by UNLOCK and LOCK.
namespace UNLOCK_LEVEL {
inline constexpr std::uint8_t HOME_SCREEN = 0;  // default of lock
inline constexpr std::uint8_t BASIC_MENU = 1;
inline constexpr std::uint8_t FULL_MENU = 2;  // default of unlock
}  // namespace UNLOCK_LEVEL

// Big CBOR sub-commands (the sub-command byte of a big CBOR request).
inline constexpr std::uint8_t SUBCMD_CRASH_READ = 1;
inline constexpr std::uint8_t SUBCMD_CRASH_CLEAR = 2;
inline constexpr std::uint8_t SUBCMD_CRASH_INJECT = 3;
inline constexpr std::uint8_t SUBCMD_CRASH_REAL = 4;  // a real firmware crash, ending in a reset
inline constexpr std::uint8_t SUBCMD_REBOOT = 5;      // clean reboot
inline constexpr std::uint8_t SUBCMD_ECHO = 0x10;

// Byte 0 values a waiting exchange meets besides replies.
// An unsolicited advertisement-stream packet: handed to the stream handler or skipped,
// never a reply and never counted as stale.
inline constexpr std::uint8_t ADV_STREAM_DATA_INS = 117;
// Version 2 management frames share the interface; they are skipped while waiting.
inline constexpr std::uint8_t MGMT_HID_V2_INS_LO = INS_V2_REQ_INIT;
inline constexpr std::uint8_t MGMT_HID_V2_INS_HI = INS_V2_PUSH;
constexpr bool is_mgmt_hid_v2_ins(std::uint8_t byte0) noexcept {
  return byte0 >= MGMT_HID_V2_INS_LO && byte0 <= MGMT_HID_V2_INS_HI;
}

// Stale replies (another instruction's code) one exchange drains before it fails.
inline constexpr int MAX_STALE = 4;
// Byte 2 of a CARD_IDENTITY reply that carries a card identity.
inline constexpr std::uint8_t CARD_IDENTITY_MARKER = 0xC1;

// Cap on the report a single-report instruction is written in; big CBOR chunks use
// the device's declared output report size instead.
inline constexpr std::size_t CTAP_HID_REPORT_SIZE = 64;
// Big CBOR payload per chunk: the first behind a 4-byte header (instruction,
// sub-command, 16-bit big-endian total), each continuation behind 2 (instruction, seq).
inline constexpr std::size_t BIG_CBOR_INIT_PAYLOAD = 60;
inline constexpr std::size_t BIG_CBOR_CONT_PAYLOAD = 62;
// Fingerprint image buffer moved by GET_/SET_FPIMAGE_BUFFER (no service operation uses it).
inline constexpr std::size_t SAM_REQUIRED_IMAGE_BUFFER_SIZE = 0x8440;

}  // namespace talvenor::devices
