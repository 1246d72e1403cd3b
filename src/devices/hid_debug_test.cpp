#include "devices/hid_debug.h"

#include <gtest/gtest.h>

#include <set>

namespace talvenor::devices {
namespace {

// Every instruction code, and the ranges the firmware leaves outside the set.
constexpr std::uint8_t kInstructions[] = {
    INS::ECHO, INS::GET_DISPLAY_BUFFER, INS::NAVIGATION_UP, INS::NAVIGATION_DOWN, INS::NAVIGATION_LEFT,
    INS::NAVIGATION_RIGHT, INS::DOUBLETAP, INS::FINGER_SCAN_START, INS::GET_FPIMAGE_BUFFER,
    INS::SET_FPIMAGE_BUFFER, INS::BUTTON_PRESSED, INS::BUTTON_RELEASED, INS::GET_DISPLAY_TEXT, INS::GET_INFO,
    INS::UNLOCK, INS::LOCK, INS::CANCEL_USER_PRESENCE, INS::CANCEL_USER_VERIFICATION, INS::SC1_DISABLE,
    INS::SC1_ENABLE, INS::SC1_LOW_POWER, INS::SC1_ENTER_BOOTLOADER, INS::SC1_DEEP_SLEEP, INS::NVIC_RESET,
    INS::FACTORY_RESET, INS::CTAP_INFO_GET, INS::GET_SETTINGS, INS::SET_SETTINGS, INS::SET_NAME,
    INS::ADV_RING_INFO, INS::ADV_RING_READ, INS::ADV_RING_RESET, INS::BRIDGE_CONN_INFO,
    INS::BRIDGE_FORCE_CONNECT, INS::CARD_IDENTITY, INS::CBOR_REQUEST, INS::CBOR_CONT, INS::CBOR_RESPONSE,
    INS::CBOR_FETCH};

bool outside_the_set(int code) {
  return (code >= 18 && code <= 50) || (code >= 58 && code <= 99) || (code >= 104 && code <= 109) ||
         (code >= 115 && code <= 117) || code == 119 || code >= 124;
}

TEST(HidDebugInstructions, CodesAreDistinctAndNoneFallsInTheUnusedRanges) {
  std::set<int> seen;
  for (std::uint8_t code : kInstructions) {
    EXPECT_TRUE(seen.insert(code).second) << "duplicate code " << int(code);
    EXPECT_FALSE(outside_the_set(code)) << int(code);
  }
  // The codes in use fill exactly the ranges between the gaps.
  int members = 0;
  for (int code = 0; code < 256; ++code) members += outside_the_set(code) ? 0 : 1;
  EXPECT_EQ(members, static_cast<int>(seen.size()));
}

TEST(HidDebugInstructions, UnsolicitedReportsAreNeverReplies) {
  EXPECT_TRUE(outside_the_set(ADV_STREAM_DATA_INS));
  EXPECT_FALSE(is_mgmt_hid_v2_ins(ADV_STREAM_DATA_INS));
  struct Case {
    int byte0;
    bool v2;
  };
  for (const Case c : {Case{129, false}, Case{130, true}, Case{133, true}, Case{137, true}, Case{138, false},
                       Case{0, false}, Case{255, false}}) {
    EXPECT_EQ(is_mgmt_hid_v2_ins(static_cast<std::uint8_t>(c.byte0)), c.v2) << c.byte0;
  }
}

TEST(HidDebugInstructions, BigCborChunksFillOneInstructionReport) {
  EXPECT_EQ(4 + BIG_CBOR_INIT_PAYLOAD, CTAP_HID_REPORT_SIZE);
  EXPECT_EQ(2 + BIG_CBOR_CONT_PAYLOAD, CTAP_HID_REPORT_SIZE);
}

}  // namespace
}  // namespace talvenor::devices
