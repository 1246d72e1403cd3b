#pragma once

// The badge link vocabulary: message types, tag numbers per message family,
// channel record kinds, signed-command status words, badge status tags and the
// context labels that tie each derivation, transcript and signature to its
// purpose. Constants only. Tags are scoped to the body that carries them, so
// families overlap; message types and record kinds are separate spaces.

#include <cstdint>
#include <string_view>

namespace talvenor::badgelink::messages {

// Message types: the second byte of every frame.
inline constexpr std::int64_t ENROLL_HELLO = 0x20;
inline constexpr std::int64_t ENROLL_ID = 0x21;
inline constexpr std::int64_t ENROLL_RESULT = 0x22;
inline constexpr std::int64_t ENROLL_RECEIPT = 0x23;
inline constexpr std::int64_t RELEASE_RECEIPT = 0x24;
inline constexpr std::int64_t SESSION_MSG1 = 0x30;
inline constexpr std::int64_t SESSION_MSG2 = 0x31;
inline constexpr std::int64_t SESSION_MSG3 = 0x32;
inline constexpr std::int64_t SESSION_DATA = 0x33;
inline constexpr std::int64_t EDHOC_MSG1 = 0x34;  // defined only: nothing sends or expects it
inline constexpr std::int64_t EDHOC_MSG2 = 0x35;
inline constexpr std::int64_t EDHOC_MSG3 = 0x36;  // defined only: nothing sends or expects it
inline constexpr std::int64_t EDHOC_MSG4 = 0x37;
inline constexpr std::int64_t BRIDGE_KEY_INSTALL = 0x40;
inline constexpr std::int64_t PAIR_HELLO = 0x50;
inline constexpr std::int64_t PAIR_KEY = 0x51;
inline constexpr std::int64_t PAIR_REVEAL = 0x52;
inline constexpr std::int64_t PAIR_DONE = 0x53;
inline constexpr std::int64_t PAIR_SESSION = 0x54;

// RELEASE_RECEIPT: the badge's reply to a release.
inline constexpr std::int64_t RR_REPLY = 1;

// Enrollment messages and their nested bodies.
inline constexpr std::int64_t E_EPHEMERAL = 1;
inline constexpr std::int64_t E_NONCE = 2;
inline constexpr std::int64_t E_CIPHERTEXT = 3;
inline constexpr std::int64_t E_OWNER_PUB = 4;
inline constexpr std::int64_t E_DEVICE_PUB = 5;
inline constexpr std::int64_t E_POP_OWNER = 6;
inline constexpr std::int64_t E_POP_DEVICE = 7;
inline constexpr std::int64_t E_ORG = 8;
inline constexpr std::int64_t E_ROOT_PUB = 9;
inline constexpr std::int64_t E_MEMBERSHIP = 10;
inline constexpr std::int64_t E_POLICY = 11;
inline constexpr std::int64_t E_ADVERT_KEYS = 12;
inline constexpr std::int64_t E_RECEIPT_SIG = 13;
inline constexpr std::int64_t E_RESULT_HASH = 14;
inline constexpr std::int64_t E_CLOCK = 15;
inline constexpr std::int64_t E_ORG_NAME = 16;
inline constexpr std::int64_t E_ATTEST_REF = 17;
inline constexpr std::int64_t E_ATTEST_SIG = 18;

// Session handshake, ticket-session messages and SESSION_DATA.
inline constexpr std::int64_t S_EPHEMERAL = 1;
inline constexpr std::int64_t S_CIPHERTEXT = 2;
inline constexpr std::int64_t S_CRED = 3;
inline constexpr std::int64_t S_SIG = 4;
inline constexpr std::int64_t S_SEQ = 5;
inline constexpr std::int64_t S_CHANNEL = 6;
inline constexpr std::int64_t S_TIME_NONCE = 7;
inline constexpr std::int64_t S_CLOCK_STATE = 8;
inline constexpr std::int64_t S_CLOCK = 9;
inline constexpr std::int64_t S_TICKET = 10;
inline constexpr std::int64_t S_SUBJECT = 11;
inline constexpr std::int64_t S_MAC = 12;
inline constexpr std::int64_t S_DURER_TIME = 13;

// Pairing messages: numbers repeat across messages, never within one.
inline constexpr std::int64_t P_MACHINE_PUB = 1;  // PAIR_HELLO
inline constexpr std::int64_t P_COMMIT = 2;       // PAIR_HELLO
inline constexpr std::int64_t P_NAME = 3;         // PAIR_HELLO
inline constexpr std::int64_t P_TIME = 4;         // PAIR_HELLO
inline constexpr std::int64_t P_EPHEMERAL = 1;    // PAIR_KEY, PAIR_REVEAL
inline constexpr std::int64_t P_NONCE = 2;        // PAIR_KEY, PAIR_REVEAL
inline constexpr std::int64_t P_ALLOWS = 3;       // PAIR_KEY
inline constexpr std::int64_t P_SIG = 3;          // PAIR_REVEAL
inline constexpr std::int64_t P_CLOCK = 4;        // PAIR_REVEAL
inline constexpr std::int64_t P_CIPHERTEXT = 1;   // PAIR_DONE

// The body sealed inside PAIR_DONE's P_CIPHERTEXT.
inline constexpr std::int64_t D_DAYS = 1;
inline constexpr std::int64_t D_TICKET = 2;
inline constexpr std::int64_t D_K_TICKET = 3;
inline constexpr std::int64_t D_ENDED = 4;

// BRIDGE_KEY_INSTALL frame, then the body sealed inside B_CIPHERTEXT.
inline constexpr std::int64_t B_EPHEMERAL = 1;
inline constexpr std::int64_t B_SESSION_ID = 2;
inline constexpr std::int64_t B_ROUTE = 3;
inline constexpr std::int64_t B_CIPHERTEXT = 4;
inline constexpr std::int64_t B_K_RELAY = 1;
inline constexpr std::int64_t B_SEND_SEQ = 2;
inline constexpr std::int64_t B_RECV_SEQ = 3;

// Channel record kinds: relay kinds and management kinds share one space.
inline constexpr std::int64_t RELAY_CTAP = 0x01;
inline constexpr std::int64_t RELAY_CCID = 0x02;
inline constexpr std::int64_t RELAY_CONFIRM = 0x0F;
inline constexpr std::int64_t RELAY_ERROR = 0x7F;
inline constexpr std::int64_t MGMT_GET_STATUS = 0x41;
inline constexpr std::int64_t MGMT_EXT_APDU = 0x42;
inline constexpr std::int64_t MGMT_VENDOR = 0x43;
inline constexpr std::int64_t MGMT_INSTALL_MEMBERSHIP = 0x44;
inline constexpr std::int64_t MGMT_CLOCK_CHALLENGE = 0x45;
inline constexpr std::int64_t MGMT_SET_CLOCK = 0x46;
inline constexpr std::int64_t MGMT_SIGNED_CMD = 0x47;
inline constexpr std::int64_t MGMT_RELEASE = 0x48;
inline constexpr std::int64_t MGMT_CMD_CHALLENGE = 0x49;
inline constexpr std::int64_t MGMT_SEALED_ANSWER = 0x4A;
inline constexpr std::int64_t MGMT_ATTEST_STATUS = 0x4B;
inline constexpr std::int64_t MGMT_SET_POLICY = 0x4C;
inline constexpr std::int64_t MGMT_PROPOSE_TIME = 0x4D;
inline constexpr std::int64_t MGMT_DENY_DURER = 0x4E;
inline constexpr std::int64_t MGMT_FIND = 0x4F;
inline constexpr std::int64_t MGMT_SHOW_MESSAGE = 0x50;
inline constexpr std::int64_t MGMT_ERROR = 0x7E;

// Status words of the signed-command path.
inline constexpr std::uint16_t SW_CMD_REFUSED = 0x6A80;
inline constexpr std::uint16_t SW_CMD_SIGNATURE = 0x6982;
inline constexpr std::uint16_t SW_CMD_TIME = 0x6985;
inline constexpr std::uint16_t SW_CMD_STALE = 0x6986;
inline constexpr std::uint16_t SW_CMD_NO_HANDLER = 0x6D00;
inline constexpr std::uint16_t SW_CMD_NOT_STORED = 0x6581;
inline constexpr std::uint16_t SW_CMD_NONCE = 0x6984;

// The badge status record.
inline constexpr std::int64_t ST_STATE = 1;
inline constexpr std::int64_t ST_ORG = 2;
inline constexpr std::int64_t ST_EPOCH = 3;
inline constexpr std::int64_t ST_RELAY_ENDPOINT = 4;
inline constexpr std::int64_t ST_CLOCK_NOW = 5;
inline constexpr std::int64_t ST_CLOCK_EPOCH = 6;
inline constexpr std::int64_t ST_CLOCK_FLAGS = 7;
inline constexpr std::int64_t ST_CMD_COUNTER = 8;
inline constexpr std::int64_t ST_FIND = 9;
inline constexpr std::int64_t ST_MESSAGE = 10;

// Context labels: exactly these ASCII bytes, no terminator, joined to what
// they label by plain concatenation.
inline constexpr std::string_view ENROLL_TRANSCRIPT = "talvenor/badgelink/enroll/v1";
inline constexpr std::string_view ENROLL_KEY_INFO = "enroll-channel";
inline constexpr std::string_view SESSION_TRANSCRIPT = "talvenor/badgelink/session/v1";
inline constexpr std::string_view SESSION_HS_INFO = "session-handshake";
inline constexpr std::string_view SESSION_RELAY_INFO = "relay-channel";
inline constexpr std::string_view SESSION_MGMT_INFO = "mgmt-channel";
inline constexpr std::string_view POP_OWNER_CONTEXT = "talvenor/badgelink/pop-owner/v1";
inline constexpr std::string_view POP_DEVICE_CONTEXT = "talvenor/badgelink/pop-device/v1";
inline constexpr std::string_view SESSION_SIG_CONTEXT = "talvenor/badgelink/session-auth/v1";
inline constexpr std::string_view RECEIPT_CONTEXT = "talvenor/badgelink/receipt/v1";
inline constexpr std::string_view CLAIM_CODE_CONTEXT = "talvenor/badgelink/claim-code/v1";
inline constexpr std::string_view BRIDGE_INSTALL_INFO = "talvenor/badgelink/bridge-key-install/v1";

}  // namespace talvenor::badgelink::messages
