// Card answers from the input: the first byte picks the tag asked for, then
// each answer is one length byte and that many bytes. GET DATA must stop
// within 64 exchanges, the direct read must close every handle, and no walk
// may read past what the card sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/smartcard_fake.h"
#include "provider/smartcard_discovery.h"

namespace sc = talvenor::platform::smartcard;
namespace pv = talvenor::provider;

// The input is used twice: first as raw TLV data for FindTlv, then as the script of a fake card
// that the discovery methods talk to. A trap marks a broken rule, while a refused card is a normal
// outcome.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  for (std::uint32_t tag : {0x53u, 0x34u, 0x70u, 0x71u}) {
    if (const auto v = pv::FindTlv(input, tag)) {
      if (v->data() < data || v->data() + v->size() > data + size) __builtin_trap();
    }
  }
  if (size == 0) return 0;

  std::vector<std::vector<std::uint8_t>> answers;
  for (std::size_t i = 1; i < size;) {
    const std::size_t n = data[i++];
    // The length byte may promise more than is left, so the last answer is cut. Input 02 03 AA BB
    // picks tag 0x7E (2 % 4) and yields one answer, AA BB, since two of the three promised bytes
    // exist.
    const std::size_t take = std::min(n, size - i);
    answers.emplace_back(data + i, data + i + take);
    i += take;
  }
  std::size_t next = 0;
  int exchanges = 0;
  sc::FakeSmartCard pcsc;
  const std::string reader = "Talvenor Fuzz Reader";
  pcsc.add_reader(reader);
  pcsc.insert_card(reader, {0x3B, 0x00}, [&](std::span<const std::uint8_t>) {
    ++exchanges;
    if (answers.empty()) return std::vector<std::uint8_t>{0x6F, 0x00};
    // Answers repeat in a circle, so a card that announces more data can do so without end and the
    // read has to stop by its own limit.
    return answers[next++ % answers.size()];
  });

  pv::SmartcardDiscovery::Deps deps;
  deps.pcsc = &pcsc;
  // The clock stands still, so a duration measured with it is 0 ms.
  deps.tick_ms = [] { return std::uint64_t{1000}; };
  deps.sleep_ms = [](std::uint32_t) {};
  deps.card_name = [](std::span<const std::uint8_t>) { return std::u16string(u"Fuzz Card"); };
  pv::SmartcardDiscovery discovery(deps);

  sc::Context ctx = 0;
  sc::CardHandle card = 0;
  std::uint32_t protocol = 0;
  if (pcsc.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx) != 0) return 0;
  if (pcsc.connect(ctx, reader, sc::SCARD_SHARE_SHARED, 3, card, protocol) == 0) {
    std::vector<std::uint8_t> out;
    static constexpr std::uint32_t kTags[] = {0x5FC102, 0x5FC105, 0x7E, 0x5FC10A};
    // Restarts the count so that the limit below is held against GetPivData alone.
    exchanges = 0;
    discovery.GetPivData(card, protocol, kTags[data[0] % 4], out);
    if (exchanges > pv::PIV_MAX_EXCHANGES || out.size() > pv::PIV_MAX_EXCHANGES * pv::PIV_RECEIVE_BYTES) {
      __builtin_trap();
    }
    std::u16string reason;
    discovery.ProbeCard(card, protocol, reason);
    pv::SmartcardIdentity id;
    // Replays the answers from the first one, because the calls above have moved the position.
    next = 0;
    if (discovery.ReadPivIdentity(card, protocol, u"Talvenor Fuzz Reader", id) && id.upn.empty()) __builtin_trap();
    pcsc.disconnect(card, sc::SCARD_LEAVE_CARD);
  }
  pcsc.release_context(ctx);

  next = 0;
  pv::SmartcardIdentity direct;
  if (discovery.ReadCardDirect(u"Talvenor Fuzz Reader", direct) && !direct.Usable()) __builtin_trap();
  // The fake also counts the context and card opened by this function, so the check must follow
  // their release.
  if (pcsc.open_contexts() != 0 || pcsc.open_cards() != 0 || pcsc.open_transactions() != 0) __builtin_trap();
  return 0;
}
