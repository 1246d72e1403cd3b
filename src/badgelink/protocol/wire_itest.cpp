// The frame codec against an independent encoder and decoder written with
// python3's struct module: byte-equal encodings over random field maps, and
// the same verdict (accepted, or the same refusal) over mutated frames.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/wire.h"
#include "core/bytes.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::badgelink::wire {
namespace {

// The decoder here makes its checks in the same order and with the same texts as the C++ one,
// because verdicts are compared as strings: a changed refusal text or check order must be changed
// in both. It prints one line for each input line. The script must not contain a closing
// parenthesis directly followed by a double quote, which would end the raw string.
constexpr const char* kOracle = R"(import struct, sys
def encode(msg_type, fields):
    out = struct.pack(">BB", 0xCB, msg_type)
    for tag in sorted(fields):
        out += struct.pack(">BH", tag, len(fields[tag])) + fields[tag]
    return out
def decode(data):
    if len(data) < 2: return "frame too short"
    if data[0] != 0xCB: return "bad profile byte 0x%02x" % data[0]
    off, last, seen = 2, -1, set()
    while off < len(data):
        if off + 3 > len(data): return "truncated TLV header"
        tag, length = struct.unpack(">BH", data[off:off + 3])
        off += 3
        if off + length > len(data): return "truncated value for tag %d" % tag
        if tag in seen: return "duplicate tag %d" % tag
        if tag <= last: return "non-canonical tag order at %d" % tag
        seen.add(tag); last = tag; off += length
    return "ok"
mode = sys.argv[1]
for line in open(sys.argv[2]):
    line = line.strip()
    if mode == "encode":
        head, _, rest = line.partition(";")
        fields = {}
        for item in filter(None, rest.split(",")):
            tag, _, value = item.partition(":")
            fields[int(tag)] = bytes.fromhex(value)
        print(encode(int(head), fields).hex())
    else:
        print(decode(bytes.fromhex(line)))
)";

std::string hex_of(const Bytes& b) { return core::hex_encode(std::span<const std::uint8_t>(b)); }

// Answers the script's output line by line, so that line i belongs to input line i. The directory
// object stays in scope while the command runs, since the script and its data lie in it.
std::vector<std::string> oracle(const std::string& mode, const std::string& input) {
  testing::TempDir dir("badgelink-wire");
  const auto script = dir.write("oracle.py", kOracle);
  const auto data = dir.write("input.txt", input);
  std::istringstream out(testing::shell_output("/usr/bin/python3 " + testing::shell_quote(script.string()) + " " +
                                               mode + " " + testing::shell_quote(data.string())));
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

// Gives 0 to 6 fields; a tag drawn twice replaces the earlier value, so there may be fewer than
// count.
Fields random_fields(std::mt19937& rng) {
  Fields fields;
  const int count = std::uniform_int_distribution<int>(0, 6)(rng);
  for (int i = 0; i < count; ++i) {
    const auto tag = std::uniform_int_distribution<int>(0, 255)(rng);
    // Mostly short values, now and then one past the one-byte length.
    const auto length = std::uniform_int_distribution<int>(0, 9)(rng) == 0
                            ? std::uniform_int_distribution<int>(256, 700)(rng)
                            : std::uniform_int_distribution<int>(0, 12)(rng);
    Bytes value(static_cast<std::size_t>(length));
    for (auto& b : value) b = static_cast<std::uint8_t>(rng());
    fields[tag] = std::move(value);
  }
  return fields;
}

TEST(WirePeer, StructPackEncodesEveryRandomFrameByteForByte) {
  if (!testing::python3_available()) GTEST_SKIP() << "python3 is not installed";
  // The fixed seed repeats the same frames on each run with a given standard library, so a
  // reported frame number can be found again.
  std::mt19937 rng(20261218);
  std::string input;
  std::vector<std::string> ours;
  for (int i = 0; i < 1000; ++i) {
    const int type = std::uniform_int_distribution<int>(0, 255)(rng);
    const Fields fields = random_fields(rng);
    input += std::to_string(type) + ";";
    // A line looks like 7;1:0a,2:, where tag 2 has an empty value. The script skips the empty item
    // after the last comma.
    for (const auto& [tag, value] : fields) input += std::to_string(tag) + ":" + hex_of(value) + ",";
    input += "\n";
    ours.push_back(hex_of(Frame(type, fields).encode()));
  }
  const auto theirs = oracle("encode", input);
  // Stops here if the script failed or lost a line, before the loop indexes both lists.
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], theirs[i]) << "frame " << i;
}

TEST(WirePeer, StructDecoderGivesTheSameVerdictOnMutatedFrames) {
  if (!testing::python3_available()) GTEST_SKIP() << "python3 is not installed";
  std::mt19937 rng(777);
  std::string input;
  std::vector<std::string> ours;
  std::vector<Bytes> frames;
  for (int i = 0; i < 1000; ++i) {
    Bytes b = Frame(std::uniform_int_distribution<int>(0, 255)(rng), random_fields(rng)).encode();
    switch (rng() % 5) {
      case 0:  // cut anywhere
        // The new length runs from 0 to the full size, so a frame may also stay whole or lose its
        // header.
        b.resize(rng() % (b.size() + 1));
        break;
      case 1:  // a stray byte or two
        // The bound is drawn anew at each test: the first byte is always added, the second in
        // about half the cases, and a third never, as 2 exceeds both possible bounds.
        for (unsigned k = 0; k <= rng() % 2; ++k) b.push_back(static_cast<std::uint8_t>(rng()));
        break;
      case 2:  // one byte changed, perhaps a tag or a length
        if (!b.empty()) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 3: {  // a record repeated or moved in front
        // The frame is still intact here, so decoding the part after the two header bytes cannot
        // throw.
        const auto fields = decode_tlv(ByteView(b).subspan(2));
        if (!fields.empty()) {
          const auto& [tag, value] = *fields.begin();
          Bytes rec = encode_tlv({{tag, value}});
          if (rng() % 2) {
            // The smallest tag comes back at the end: tags 3, 9 become 3, 9, 3, a duplicate.
            b.insert(b.end(), rec.begin(), rec.end());
          } else {
            // Offset 2 puts the copy right after the profile and type bytes: tags 3, 9 become 3,
            // 3, 9, also a duplicate.
            b.insert(b.begin() + 2, rec.begin(), rec.end());
          }
        }
        break;
      }
      default:  // left as it is
        break;
    }
    // A frame cut to nothing gives an empty line, which the script still answers, with "frame too
    // short", so the lists stay aligned.
    input += hex_of(b) + "\n";
    // Must equal the script's word for an accepted frame. The text for a differing re-encoding
    // matches none of its answers, so that case fails the comparison.
    std::string verdict = "ok";
    try {
      const Frame f = Frame::decode(b);
      // What is accepted re-encodes to exactly its bytes.
      if (f.encode() != b) verdict = "re-encoding differs";
    } catch (const WireFormatError& e) {
      verdict = e.what();
    }
    ours.push_back(verdict);
  }
  const auto theirs = oracle("decode", input);
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], theirs[i]) << "input " << i;
}

}  // namespace
}  // namespace talvenor::badgelink::wire
