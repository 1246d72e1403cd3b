// libFuzzer target: the packet decoder and every reply parser take any bytes without
// crashing or reading past an end; refusals are std::invalid_argument only, and what
// parses re-encodes to the same bytes where an encoder exists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "devices/protocol/mgmt_hid_frame.h"

namespace {

using namespace talvenor::devices;

template <typename F>
void refusal_only(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument&) {
    // a refused reply is a valid outcome
  }
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (const auto f = decode(in)) {
    check(f->payload.size() <= f->total_len);
    check(f->payload.size() + HDR_SIZE <= size);
    check(f->payload == in.substr(HDR_SIZE, f->payload.size()));
    const V2Frame copy = *f;
    check(copy.payload == f->payload);
  } else {
    check(size < HDR_SIZE || data[0] < INS_V2_REQ_INIT || data[0] > INS_V2_PUSH);
  }

  refusal_only([&] { parse_adv_info(in); });
  refusal_only([&] {
    const auto r = parse_adv_read(in);
    check(r.summaries.size() == r.n_entries);
  });
  refusal_only([&] { AdvSummary::decode(in); });
  refusal_only([&] {
    const auto t = parse_tunnel_forward_response(in);
    // Re-encoding as a forward request carries the same blob.
    const std::string req = encode_tunnel_forward_request(0x100, t.blob);
    check(std::string_view(req).substr(10) == t.blob);
  });
  refusal_only([&] {
    const auto s = parse_tunnel_sub_response(in);
    check(s.payload.size() + TUNNEL_SUB_HDR_SIZE == size);
  });
  refusal_only([&] { parse_slots_status(in); });
  refusal_only([&] {
    const auto list = parse_slot_list(in);
    for (const auto& s : list.slots) {
      // Every parsed record is writable, and reads back the same (names come back
      // already repaired, so they stay as they are unless longer than 255 bytes).
      const std::string rec = encode_slot_record(s);
      if (s.name.size() <= 255) {
        const auto back = parse_slot_list(std::string("\x01\x00\x01\x00", 4) + rec);
        check(back.slots.size() == 1 && back.slots[0] == s);
      }
    }
  });
  const auto routes = parse_route_list(in);
  check(routes.size() <= (size == 0 ? 0 : data[0]));
  const auto rows = parse_status_payload(in);
  check(rows.size() * 7 + 1 <= size + (size == 0 ? 1 : 0));

  // The fragments of any payload reassemble it, for a report size the input picks.
  const std::int64_t report = 9 + (size == 0 ? 55 : data[0]);
  std::string joined;
  std::size_t chunks = 0;
  for (const Fragment fr : fragment_payload(in, report)) {
    joined.append(fr.chunk);
    ++chunks;
    check(fr.chunk.size() <= static_cast<std::size_t>(report) - HDR_SIZE);
    check(fr.is_last == (joined.size() == size));
  }
  check(joined == in && chunks >= 1);
  return 0;
}
