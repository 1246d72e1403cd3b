// Fuzzed issue_command arguments (op, counter, ttl or not_after, nonce, body)
// give a command that the decoder reads back with the same fields, or an
// invalid-argument refusal; fuzzed bytes to open_answer give a plaintext or
// a badge link error.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/console/qdm_ca.h"

using namespace talvenor::badgelink;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;

qdm_ca::OrgCA& ca() {
  static auto store = std::make_shared<InMemoryKeyStore>();
  static qdm_ca::OrgCA instance = [] {
    qdm_ca::OrgCAOptions o;
    o.clock = [] { return kNow; };
    return qdm_ca::OrgCA::create("fuzz-org", store, o);
  }();
  return instance;
}

const crypto::Bytes& owner() {
  static const crypto::Bytes point = crypto::public_bytes(crypto::generate_p256());
  return point;
}

std::uint64_t take_u64(const std::uint8_t*& data, std::size_t& size) {
  std::uint64_t v = 0;
  const std::size_t n = size < 8 ? size : 8;
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t mode = data[0];
  if (mode & 0x80) {
    // Bytes after the mode byte, split in two: command bytes and the sealed record.
    const std::size_t cut = data[1] % (size - 1);
    const crypto::ByteView command(data + 2, cut > size - 2 ? size - 2 : cut);
    const crypto::ByteView sealed(data + 2 + command.size(), size - 2 - command.size());
    try {
      (void)ca().open_answer(command, sealed);
    } catch (const BadgeLinkError&) {
    }
    return 0;
  }
  // op: one of the seven management operations, or a raw value.
  std::int64_t op = data[1];
  if (mode & 0x01) op = command::COMMAND_OPS[data[1] % command::COMMAND_OPS.size()];
  const std::size_t nonce_len = (mode >> 1) & 0x03 ? (mode >> 1 & 0x03) == 1 ? 16 : data[2] % 20 : 0;
  data += 3;
  size -= 3;
  const std::uint64_t counter = (mode & 0x08) ? take_u64(data, size) : (mode & 0x10 ? 1 : 0);
  qdm_ca::CommandOptions options;
  const std::int64_t when = static_cast<std::int64_t>(take_u64(data, size) % 1'300'000) - 100'000;
  if (mode & 0x20) options.ttl = when;
  if (mode & 0x40) options.not_after = static_cast<double>(kNow + when) + 0.5;
  const std::size_t n = nonce_len < size ? nonce_len : size;
  options.nonce.assign(data, data + n);
  const crypto::Bytes body(data + n, data + size);
  try {
    const auto cmd = ca().issue_command(owner(), counter, op, body, options);
    const auto back = command::SignedCommand::decode(cmd.encode());
    if (!(back == cmd) || back.op() != op || back.body() != body || back.counter() != counter ||
        back.nonce() != options.nonce || back.t_issue() != static_cast<std::uint64_t>(kNow) ||
        back.not_after() <= back.t_issue() || back.not_after() - back.t_issue() > command::MAX_COMMAND_WINDOW) {
      __builtin_trap();
    }
    back.verify(ca().anchor_pub());
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
