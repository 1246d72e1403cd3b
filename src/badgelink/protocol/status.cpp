/*
 * Turns a badge's status TLV into a StatusRecord, renders the record as JSON, and wraps or opens
 * the signed form of the TLV. A signer signs the output of signing_bytes and gives TLV and
 * signature to encode_attested; open_attested rebuilds those bytes from the caller's nonce and
 * reaches parse_status once the signature holds. The nonce is not carried in the body, so the
 * caller must keep it until the body is opened.
 */
#include "badgelink/protocol/status.h"

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"

namespace talvenor::badgelink::status {

namespace m = messages;

nlohmann::ordered_json StatusRecord::to_json() const {
  nlohmann::ordered_json j;
  j["state"] = state;
  j["org_id"] = org_id;
  j["owner_epoch"] = owner_epoch;
  j["relay_endpoint_confirmed"] = relay_endpoint_confirmed;
  j["clock_now"] = clock_now;
  j["clock_epoch"] = clock_epoch;
  j["clock_flags"] = clock_flags;
  j["cmd_counter"] = cmd_counter;
  if (find) j["find"] = {{"outcome", find->outcome}, {"age_s", find->age_s}};
  if (message) {
    j["message"] = {{"msg_id", message->msg_id}, {"outcome", message->outcome}, {"age_s", message->age_s}};
  }
  return j;
}

StatusRecord parse_status(ByteView tlv) {
  const wire::TlvFields f = wire::decode_tlv(tlv);
  StatusRecord r;
  // The first missing required tag throws, so the order of these reads decides which refusal is
  // seen: without tags 1 and 2, tag 1 is named.
  r.state = wire::read_text(f.at(m::ST_STATE), "ascii");
  r.org_id = wire::read_text(f.at(m::ST_ORG));
  r.owner_epoch = wire::read_u32(f.at(m::ST_EPOCH));
  r.relay_endpoint_confirmed = wire::read_u8(f.at(m::ST_RELAY_ENDPOINT)) != 0;
  r.clock_now = wire::read_u64(f.at(m::ST_CLOCK_NOW));
  r.clock_epoch = wire::read_u32(f.at(m::ST_CLOCK_EPOCH));
  r.clock_flags = wire::read_u8(f.at(m::ST_CLOCK_FLAGS));
  // An absent counter leaves the default 0, which the record cannot tell from a counter sent as 0.
  if (const auto it = f.find(m::ST_CMD_COUNTER); it != f.end()) r.cmd_counter = wire::read_u64(it->second);
  if (const auto it = f.find(m::ST_FIND); it != f.end()) r.find = notify::find_status(it->second);
  if (const auto it = f.find(m::ST_MESSAGE); it != f.end()) r.message = notify::message_status(it->second);
  return r;
}

Bytes signing_bytes(ByteView nonce, ByteView status_tlv) {
  // Both hashes have a fixed width, so no length prefixes are needed: 28 context bytes + 32 + 32 =
  // 92.
  Bytes out = wire::bytes_of(STATUS_CONTEXT);
  const Bytes nonce_hash = crypto::sha256(nonce);
  const Bytes tlv_hash = crypto::sha256(status_tlv);
  out.insert(out.end(), nonce_hash.begin(), nonce_hash.end());
  out.insert(out.end(), tlv_hash.begin(), tlv_hash.end());
  return out;
}

Bytes encode_attested(ByteView status_tlv, ByteView signature) {
  return wire::encode_tlv({{R_STATUS, Bytes(status_tlv.begin(), status_tlv.end())},
                           {R_SIGNATURE, Bytes(signature.begin(), signature.end())}});
}

StatusRecord open_attested(ByteView owner_pub, ByteView nonce, ByteView body) {
  if (nonce.size() < NONCE_MIN || nonce.size() > NONCE_MAX) {
    throw CredentialError("status nonce of the wrong length");
  }
  const wire::TlvFields f = wire::decode_tlv(body);
  // The hash covers the TLV bytes as received, so tags that parse_status ignores are signed too.
  const Bytes& status_tlv = f.at(R_STATUS);
  const Bytes& signature = f.at(R_SIGNATURE);
  crypto::ecdsa_verify(owner_pub, signing_bytes(nonce, status_tlv), signature);
  return parse_status(status_tlv);
}

}  // namespace talvenor::badgelink::status
