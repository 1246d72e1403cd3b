// libFuzzer target: hostile bytes through the value decoder, the frame parser,
// the stream state and the reassembler. Only the codec's own errors may come
// out; an accepted value encodes back to itself; a failed apply changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/adv_stream_codec.h"
#include "bridge/adv_stream_codec_detail.h"

using namespace talvenor::bridge::adv_stream_codec;

namespace {

// What a failed apply must leave alone: the records themselves (by identity),
// the device list, the connections and the header fields.
struct Snapshot {
  std::vector<const Device*> table;
  std::vector<std::size_t> present;
  std::string connections;
  bool synced;
  std::optional<std::uint64_t> seq;
  std::uint64_t t_ms;
  std::size_t samples;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const StreamState& st) {
  Snapshot s{{}, st.present, encode_value(st.connections), st.synced, st.seq, st.t_ms, st.frame_samples.size()};
  for (const auto& d : st.table) s.table.push_back(d.get());
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  try {
    const Value v = decode_value(input);
    const std::string again = encode_value(v);
    if (!(decode_value(again) == v)) std::abort();
  } catch (const AdvStreamError&) {
  }

  // The input as a run of frames separated by the byte sequence "\xFE\xFE".
  std::vector<std::string_view> frames;
  std::size_t start = 0;
  while (start <= input.size()) {
    const std::size_t cut = input.find("\xFE\xFE", start);
    const std::size_t end = cut == std::string_view::npos ? input.size() : cut;
    frames.push_back(input.substr(start, end - start));
    if (cut == std::string_view::npos) break;
    start = cut + 2;
  }

  StreamState st;
  for (const auto& f : frames) {
    try {
      (void)peek_header(f);
    } catch (const AdvStreamError&) {
    }
    Frame parsed;
    try {
      parsed = parse_frame(f);
    } catch (const AdvStreamError&) {
      continue;
    }
    if (parsed.rows.size() > f.size()) std::abort();
    const Snapshot before = snapshot(st);
    try {
      st.apply(parsed);
    } catch (const AdvStreamError&) {
      if (!(snapshot(st) == before)) std::abort();
    }
  }

  // Every applied frame builds a whole summary message: a few frames suffice.
  if (frames.size() > 4) frames.resize(4);
  AdvStreamReassembler re(std::nullopt, [] { return 0.0; });
  double now = 0.0;
  for (const auto& f : frames) {
    (void)re.feed("m", f, now);
    now += 0.5;
    (void)re.tick(now);
  }
  const auto s = re.stats();
  if (s.frames != frames.size() ||
      s.applied + s.duplicates + s.out_of_sync + s.malformed + s.unsupported != s.frames)
    std::abort();
  return 0;
}
