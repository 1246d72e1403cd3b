/*
 * Pins the protocol's constants, so that an edit which would change the wire format fails here
 * first. Numbers are checked for collisions within the space where they are read, and some
 * families also for running from 1 without gaps. Selected values and the context labels are then
 * compared with literals written out separately. The lists are kept by hand: a constant added to
 * the header is not covered until it is entered here too.
 */
#include "badgelink/protocol/messages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "badgelink/protocol/version.h"

namespace talvenor::badgelink::messages {
namespace {

// The set drops repeats, so a size below the vector's means that two entries share a value. An
// empty list counts as different.
template <class T>
bool all_different(const std::vector<T>& values) {
  return std::set<T>(values.begin(), values.end()).size() == values.size();
}

TEST(BadgeLinkVocabulary, NumberSpacesHaveNoCollisions) {
  const std::vector<std::int64_t> types = {ENROLL_HELLO, ENROLL_ID,   ENROLL_RESULT, ENROLL_RECEIPT, RELEASE_RECEIPT,
                                           SESSION_MSG1, SESSION_MSG2, SESSION_MSG3, SESSION_DATA,   EDHOC_MSG1,
                                           EDHOC_MSG2,   EDHOC_MSG3,   EDHOC_MSG4,   BRIDGE_KEY_INSTALL,
                                           PAIR_HELLO,   PAIR_KEY,     PAIR_REVEAL,  PAIR_DONE,      PAIR_SESSION};
  // Guards the list itself: an entry dropped by mistake would otherwise just weaken the collision
  // check below.
  EXPECT_EQ(types.size(), 19u);
  EXPECT_TRUE(all_different(types));
  const std::vector<std::int64_t> relay = {RELAY_CTAP, RELAY_CCID, RELAY_CONFIRM, RELAY_ERROR};
  const std::vector<std::int64_t> mgmt = {
      MGMT_GET_STATUS,    MGMT_EXT_APDU,     MGMT_VENDOR,       MGMT_INSTALL_MEMBERSHIP, MGMT_CLOCK_CHALLENGE,
      MGMT_SET_CLOCK,     MGMT_SIGNED_CMD,   MGMT_RELEASE,      MGMT_CMD_CHALLENGE,      MGMT_SEALED_ANSWER,
      MGMT_ATTEST_STATUS, MGMT_SET_POLICY,   MGMT_PROPOSE_TIME, MGMT_DENY_DURER,         MGMT_FIND,
      MGMT_SHOW_MESSAGE,  MGMT_ERROR};
  // Relay and management kinds are merged before the check because a record carries either in the
  // same place, so a clash between the two groups matters as much as one inside a group.
  std::vector<std::int64_t> kinds = relay;
  kinds.insert(kinds.end(), mgmt.begin(), mgmt.end());
  EXPECT_EQ(kinds.size(), 21u);
  EXPECT_TRUE(all_different(kinds));
  // 65 to 80 is 0x41 to 0x50, and 126 is 0x7E. That allows 17 numbers for 17 distinct kinds, so
  // the range is full: a new management kind needs this bound widened.
  for (const auto k : mgmt) EXPECT_TRUE((k >= 65 && k <= 80) || k == 126) << k;
  EXPECT_TRUE(all_different(std::vector<std::uint16_t>{SW_CMD_REFUSED, SW_CMD_SIGNATURE, SW_CMD_TIME, SW_CMD_STALE,
                                                       SW_CMD_NO_HANDLER, SW_CMD_NOT_STORED, SW_CMD_NONCE}));
  // Families that must run 1..n without gaps or repeats.
  const std::vector<std::vector<std::int64_t>> families = {
      {E_EPHEMERAL, E_NONCE, E_CIPHERTEXT, E_OWNER_PUB, E_DEVICE_PUB, E_POP_OWNER, E_POP_DEVICE, E_ORG, E_ROOT_PUB,
       E_MEMBERSHIP, E_POLICY, E_ADVERT_KEYS, E_RECEIPT_SIG, E_RESULT_HASH, E_CLOCK, E_ORG_NAME, E_ATTEST_REF,
       E_ATTEST_SIG},
      {S_EPHEMERAL, S_CIPHERTEXT, S_CRED, S_SIG, S_SEQ, S_CHANNEL, S_TIME_NONCE, S_CLOCK_STATE, S_CLOCK, S_TICKET,
       S_SUBJECT, S_MAC, S_DURER_TIME},
      {D_DAYS, D_TICKET, D_K_TICKET, D_ENDED},
      {ST_STATE, ST_ORG, ST_EPOCH, ST_RELAY_ENDPOINT, ST_CLOCK_NOW, ST_CLOCK_EPOCH, ST_CLOCK_FLAGS, ST_CMD_COUNTER,
       ST_FIND, ST_MESSAGE}};
  for (const auto& family : families) {
    // Order in the list counts as well as the value: E_ATTEST_SIG sits at index 17 and must be 18.
    // Append new tags at the end, since inserting one in the middle shifts those after it.
    for (std::size_t i = 0; i < family.size(); ++i) EXPECT_EQ(family[i], static_cast<std::int64_t>(i + 1));
  }
  // Within one pairing message or key-install body no tag repeats.
  EXPECT_TRUE(all_different(std::vector<std::int64_t>{P_MACHINE_PUB, P_COMMIT, P_NAME, P_TIME}));
  // Checked message by message, because P_ALLOWS and P_SIG are both 3 and a single list of pairing
  // tags would fail.
  EXPECT_TRUE(all_different(std::vector<std::int64_t>{P_EPHEMERAL, P_NONCE, P_ALLOWS}));
  EXPECT_TRUE(all_different(std::vector<std::int64_t>{P_EPHEMERAL, P_NONCE, P_SIG, P_CLOCK}));
  // The outer frame and the sealed body both count from 1, so B_EPHEMERAL equals B_K_RELAY. They
  // are decoded separately and need separate lists.
  EXPECT_TRUE(all_different(std::vector<std::int64_t>{B_EPHEMERAL, B_SESSION_ID, B_ROUTE, B_CIPHERTEXT}));
  EXPECT_TRUE(all_different(std::vector<std::int64_t>{B_K_RELAY, B_SEND_SEQ, B_RECV_SEQ}));
}

// Decimal literals here against hex in the header, so a slip in one notation is not copied into
// the other: 0x6581 is 0x65 * 256 + 0x81 = 25856 + 129 = 25985.
TEST(BadgeLinkVocabulary, ValuesReviewersCheck) {
  EXPECT_EQ(RELAY_CONFIRM, 15);
  EXPECT_EQ(RELAY_ERROR, 127);
  EXPECT_EQ(MGMT_ERROR, 126);
  EXPECT_EQ(MGMT_DENY_DURER, 78);
  EXPECT_EQ(MGMT_FIND, 79);
  EXPECT_EQ(MGMT_SHOW_MESSAGE, 80);
  // Both are 0x50. The equality is intended, as one is a frame's type byte and the other a record
  // kind inside a channel.
  EXPECT_EQ(PAIR_HELLO, MGMT_SHOW_MESSAGE);  // separate spaces
  EXPECT_EQ(P_ALLOWS, 3);
  EXPECT_EQ(P_SIG, 3);
  EXPECT_EQ(SW_CMD_NOT_STORED, 25985);
  EXPECT_EQ(SW_CMD_NO_HANDLER, 27904);
  // Raising the version means changing this literal too.
  EXPECT_EQ(std::string(VERSION), "0.1.0");
}

// Labels feed key derivations, transcripts and signatures, so one changed byte makes the two ends
// disagree, and it would surface as a failed tag or signature with no hint of the label.
TEST(BadgeLinkVocabulary, LabelsAreTheirExactBytes) {
  const struct {
    std::string_view label;
    std::size_t length;
  } labels[] = {{ENROLL_TRANSCRIPT, 28},   {ENROLL_KEY_INFO, 14},     {SESSION_TRANSCRIPT, 29},
                {SESSION_HS_INFO, 17},     {SESSION_RELAY_INFO, 13},  {SESSION_MGMT_INFO, 12},
                {POP_OWNER_CONTEXT, 31},   {POP_DEVICE_CONTEXT, 32},  {SESSION_SIG_CONTEXT, 34},
                {RECEIPT_CONTEXT, 29},     {CLAIM_CODE_CONTEXT, 32},  {BRIDGE_INSTALL_INFO, 40}};
  for (const auto& l : labels) {
    EXPECT_EQ(l.label.size(), l.length) << l.label;
    // Printable ASCII without the space: the bounds leave out 0x20 and 0x7F themselves.
    for (const char c : l.label) EXPECT_TRUE(c > 0x20 && c < 0x7F) << l.label;
    // Labels without a slash carry no version suffix.
    if (l.label.find('/') == std::string_view::npos) {
      // The rule is tested in one direction: "relay-channel" must not end in v1, while a label
      // with a slash is not required here to have a suffix.
      EXPECT_FALSE(l.label.ends_with("v1")) << l.label;
    }
  }
  // The length check alone would let a swapped letter through, so this label is compared in full.
  // The Python peer in the integration test spells out the same bytes.
  EXPECT_EQ(BRIDGE_INSTALL_INFO, "talvenor/badgelink/bridge-key-install/v1");
  EXPECT_EQ(SESSION_MGMT_INFO, "mgmt-channel");
}

}  // namespace
}  // namespace talvenor::badgelink::messages
