/*
 * Seals and opens the numbered AES-CCM frames of one end of a link. seal looks up the channel's
 * key, spends the next send number, derives the nonce from direction, channel and number, and
 * writes the frame. _open reads those fields back, rebuilds the nonce with the opposite direction
 * and compares the number with the receive mark before it decrypts. export_relay moves the relay
 * key out together with its counters, so that relay_only can go on from the same numbers.
 */
#include "badgelink/protocol/session.h"

#include <array>
#include <string>

#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"

namespace talvenor::badgelink::session {

namespace {

wire::FrameView session_frame(ByteView frame_bytes) {
  const wire::FrameView frame = wire::FrameView::decode(frame_bytes);
  if (frame.msg_type() != messages::SESSION_DATA) throw StateError("not a session data frame");
  return frame;
}

using Nonce = std::array<std::uint8_t, crypto::CCM_NONCE_LEN>;

// _nonce without the allocation, refusing the same sequence numbers.
Nonce nonce_of(std::int64_t direction, std::int64_t channel, std::int64_t seq) {
  // Checked before the shifts below, which keep only 32 bits: 4294967296 would otherwise yield the
  // nonce of 0 again.
  if (seq < 0 || seq > 0xFFFFFFFFLL) throw WireFormatError("u32 range");
  Nonce nonce{};
  nonce[0] = static_cast<std::uint8_t>(direction);
  nonce[1] = static_cast<std::uint8_t>(channel);
  // Big-endian into bytes 2 to 5. The bytes after them stay zero from the initialisation.
  for (int i = 0; i < 4; ++i) nonce[2 + i] = static_cast<std::uint8_t>(seq >> (8 * (3 - i)));
  return nonce;
}

// Writes three bytes at the given place. The length has to fit 16 bits, which seal ensures
// beforehand; 300 is written as 0x01, 0x2C.
void put_header(std::uint8_t* at, std::int64_t tag, std::size_t length) {
  at[0] = static_cast<std::uint8_t>(tag);
  at[1] = static_cast<std::uint8_t>(length >> 8);
  at[2] = static_cast<std::uint8_t>(length);
}

}  // namespace

Bytes _nonce(std::int64_t direction, std::int64_t channel, std::int64_t seq) {
  Bytes nonce;
  nonce.reserve(crypto::CCM_NONCE_LEN);
  nonce.push_back(static_cast<std::uint8_t>(direction));
  nonce.push_back(static_cast<std::uint8_t>(channel));
  const Bytes seq_bytes = wire::u32(seq);
  nonce.insert(nonce.end(), seq_bytes.begin(), seq_bytes.end());
  nonce.resize(crypto::CCM_NONCE_LEN, 0);
  return nonce;
}

std::int64_t peek_channel(ByteView frame_bytes) {
  return wire::read_u8(session_frame(frame_bytes).get(messages::S_CHANNEL));
}

SecureSession::SecureSession(std::optional<SecretBytes> k_relay, std::optional<SecretBytes> k_mgmt,
                             std::string_view role, const SeqMap& send_seq, const SeqMap& recv_seq) {
  if (role != "badge" && role != "durer") throw StateError("role must be 'badge' or 'durer'");
  keys_.emplace(CH_RELAY, std::move(k_relay));
  keys_.emplace(CH_MGMT, std::move(k_mgmt));
  role_ = role;
  // Both ends hold the same key for a channel, so the direction byte is what keeps their nonces
  // apart when they reach the same number.
  send_dir_ = role == "badge" ? 0 : 1;
  recv_dir_ = 1 - send_dir_;
  for (const std::int64_t channel : _CHANNELS) {
    // The send entry is the next number to use and the receive entry the highest accepted, so −1
    // lets number 0 through.
    send_seq_[channel] = 0;
    recv_seq_[channel] = -1;
  }
  for (const auto& [channel, seq] : send_seq) send_seq_[channel] = seq;
  for (const auto& [channel, seq] : recv_seq) recv_seq_[channel] = seq;
}

SecureSession SecureSession::relay_only(const RelayKeyMaterial& material) {
  // The role has to stay "durer": the badge opens with direction 1, and frames sealed in direction
  // 0 would fail its tag check.
  return SecureSession(material.k_relay, std::nullopt, "durer", {{CH_RELAY, material.send_seq}},
                       {{CH_RELAY, material.recv_seq}});
}

bool SecureSession::has_channel(std::int64_t channel) const noexcept {
  const auto it = keys_.find(channel);
  return it != keys_.end() && it->second.has_value();
}

const SecretBytes& SecureSession::_key(std::int64_t channel) const {
  const auto it = keys_.find(channel);
  if (it == keys_.end()) throw StateError("unknown channel " + std::to_string(channel));
  if (!it->second) {
    throw StateError("channel " + std::to_string(channel) + " is not available on this endpoint");
  }
  return *it->second;
}

RelayKeyMaterial SecureSession::export_relay() {
  if (role_ != "durer") throw StateError("only the host side hands the relay channel away");
  auto& key = keys_.at(CH_RELAY);
  if (!key) throw StateError("relay channel already handed off");
  RelayKeyMaterial material{std::move(*key), send_seq_.at(CH_RELAY), recv_seq_.at(CH_RELAY)};
  // A moved-from optional still holds a value, so the reset is what makes has_channel false and
  // later uses of the channel fail.
  key.reset();
  return material;
}

Bytes SecureSession::seal(ByteView plaintext, std::int64_t channel) {
  // Comes first because it throws for an unknown channel, before the lookup below could insert a
  // counter for it.
  const SecretBytes& key = _key(channel);
  std::int64_t& counter = send_seq_[channel];
  const std::int64_t seq = counter;
  // The last number sealed is 4294967294. The counter then rests at the limit and does not wrap,
  // which would repeat nonces under the same key.
  if (seq >= SEQ_LIMIT) throw StateError("sequence space exhausted: start a new session");
  counter = seq + 1;
  const std::uint8_t aad[1] = {static_cast<std::uint8_t>(channel)};
  const Nonce nonce = nonce_of(send_dir_, channel, seq);
  crypto::_check_ccm(key, nonce);
  const std::size_t ct_len = plaintext.size() + crypto::CCM_TAG_LEN;
  // With the 8-byte tag, 65527 bytes of plaintext give 65535, the largest length a field can
  // state.
  if (ct_len > wire::MAX_VALUE) {
    // Too long for a frame: the general encoder gives the refusal its text.
    wire::Fields fields;
    fields.emplace(messages::S_CIPHERTEXT, crypto::ccm_encrypt(key, nonce, aad, plaintext));
    fields.emplace(messages::S_SEQ, wire::u32(seq));
    fields.emplace(messages::S_CHANNEL, wire::u8(channel));
    return wire::Frame(messages::SESSION_DATA, std::move(fields)).encode();
  }
  // The frame written in place, fields in tag order (ciphertext, seq,
  // channel), the ciphertext sealed straight into it.
  Bytes out(2 + 3 + ct_len + 3 + 4 + 3 + 1);
  // Sixteen bytes surround the ciphertext, so 5 bytes of plaintext make 13 of ciphertext and a
  // frame of 29.
  std::uint8_t* at = out.data();
  at[0] = static_cast<std::uint8_t>(wire::PROFILE);
  at[1] = static_cast<std::uint8_t>(messages::SESSION_DATA);
  put_header(at + 2, messages::S_CIPHERTEXT, ct_len);
  ccm_.encrypt(key, nonce, aad, plaintext, at + 5);
  at += 5 + ct_len;
  put_header(at, messages::S_SEQ, 4);
  for (int i = 0; i < 4; ++i) at[3 + i] = static_cast<std::uint8_t>(seq >> (8 * (3 - i)));
  at += 7;
  put_header(at, messages::S_CHANNEL, 1);
  at[3] = static_cast<std::uint8_t>(channel);
  return out;
}

std::pair<std::int64_t, Bytes> SecureSession::_open(ByteView frame_bytes, bool commit) {
  const wire::FrameView frame = session_frame(frame_bytes);
  const std::int64_t channel = wire::read_u8(frame.get(messages::S_CHANNEL));
  const SecretBytes& key = _key(channel);
  const std::int64_t seq = wire::read_u32(frame.get(messages::S_SEQ));
  std::int64_t& mark = recv_seq_[channel];
  // Gaps are allowed: with the mark at 0, number 5 opens, and number 3 is stale from then on.
  if (seq <= mark) {
    throw ReplayError("stale seq " + std::to_string(seq) + " on channel " + std::to_string(channel));
  }
  const std::uint8_t aad[1] = {static_cast<std::uint8_t>(channel)};
  const Nonce nonce = nonce_of(recv_dir_, channel, seq);
  const ByteView ct = frame.get(messages::S_CIPHERTEXT);
  crypto::_check_ccm(key, nonce);
  // A ciphertext shorter than the tag gets an empty buffer, since the subtraction would wrap to a
  // huge size. The decryption below then refuses it.
  Bytes pt(ct.size() < crypto::CCM_TAG_LEN ? 0 : ct.size() - crypto::CCM_TAG_LEN);
  if (!ccm_.decrypt(key, nonce, aad, ct, pt.data())) throw CryptoError("AES-CCM tag mismatch");
  // Moved only now because the number is unproven until the tag verifies. Otherwise a forged frame
  // numbered 100 would shut out the genuine ones up to 100.
  if (commit) mark = seq;
  return {channel, std::move(pt)};
}

std::pair<std::int64_t, Bytes> SecureSession::open(ByteView frame_bytes) { return _open(frame_bytes, true); }

std::pair<std::int64_t, Bytes> SecureSession::peek(ByteView frame_bytes) { return _open(frame_bytes, false); }

}  // namespace talvenor::badgelink::session
