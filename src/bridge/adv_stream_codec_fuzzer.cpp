// libFuzzer target: hostile bytes through the value decoder, the frame parser,
// the stream state and the reassembler. Only the codec's own errors may come
// out; an accepted value encodes back to itself; a failed apply changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/adv_stream_codec.h"
#include "bridge/adv_stream_codec_detail.h"

using namespace talvenor::bridge::adv_stream_codec;

namespace {

std::string fingerprint(const StreamState& st) {
  std::string s = encode_value(st.summary(true));
  s += std::to_string(st.synced) + "/" + std::to_string(st.seq.value_or(0)) + "/" + std::to_string(st.t_ms);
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
    const std::string before = fingerprint(st);
    try {
      st.apply(parsed);
    } catch (const AdvStreamError&) {
      if (fingerprint(st) != before) std::abort();
    }
  }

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
