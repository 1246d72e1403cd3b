// The legacy bridge client's reply decoders on arbitrary bytes: a message
// is taken only when its payload lies inside it, and each payload decoder
// reads only inside the payload.
#include <cstdint>
#include <vector>

#include "provider/provider_bridge_client.h"

using namespace talvenor::provider;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so ASan sees any read past the received bytes.
  const std::vector<std::uint8_t> bytes(data, data + size);
  const auto message = DecodeBridgeMessage(bytes);
  if (message) {
    const auto& p = message->payload;
    if (p.size() != message->header.length || p.data() != bytes.data() + BRIDGE_HEADER_BYTES) __builtin_trap();
    if (p.size() > BRIDGE_MESSAGE_MAX_BYTES - BRIDGE_HEADER_BYTES) __builtin_trap();
  }
  // Each payload decoder on the whole input as a payload.
  std::int32_t count = 0;
  const auto users = DecodeUserList(bytes, &count);
  if (users.size() > bytes.size() / BRIDGE_USER_ENTRY_BYTES) __builtin_trap();
  if (count <= 0 && !users.empty()) __builtin_trap();
  for (const BridgeUser& u : users) {
    if (u.sid.size() > BRIDGE_SID_CHARS || u.user_name.size() > BRIDGE_USER_NAME_CHARS) __builtin_trap();
  }
  const BridgeAuthResult result = DecodeAuthResult(bytes);
  if (result.success && bytes.size() < BRIDGE_RESULT_MIN_BYTES) __builtin_trap();
  if (result.password.view().size() > BRIDGE_RESULT_FIELD_CHARS) __builtin_trap();
  const BridgeAuthResult error = DecodeAuthError(bytes);
  if (error.success || error.message.size() > BRIDGE_MESSAGE_CHARS) __builtin_trap();
  if (const auto progress = DecodeProgress(bytes); progress && progress->message.size() > BRIDGE_MESSAGE_CHARS) {
    __builtin_trap();
  }
  return 0;
}
