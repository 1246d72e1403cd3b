// libFuzzer target: any message the agent can send. The frame check never
// reads outside the message and accepts exactly the frames whose declared
// length matches; each agent frame type's handler takes any payload without
// crashing and keeps the telemetry level within 0..3.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "provider/cp_json.h"
#include "provider/durer_pipe_client.h"

namespace {

using namespace talvenor::provider;

constexpr std::uint16_t AGENT_TYPES[] = {DURER_HELLO_ACK,        DURER_HINTS,          DURER_HINTS_CHANGED,
                                         DURER_CP_DUMP_REQUEST,  DURER_CONNECT_PROGRESS, DURER_CONNECT_RESULT,
                                         DURER_CARD_REFRESH_RESULT, DURER_ERROR,       0x8104};

struct Knobs {
  bool armed = false;
  std::uint32_t hold = 0;
  std::optional<std::uint64_t> idle;
};
Knobs g_knobs;

DurerPipeClient& Client() {
  static DurerPipeClient* client = [] {
    auto hooks = std::make_shared<DurerPipeHooks>();
    hooks->log = [](const std::string& line) {
      if (line.empty()) std::abort();
    };
    hooks->fido_logon_armed = [] { return g_knobs.armed; };
    hooks->typing_hold_ms = [] { return g_knobs.hold; };
    hooks->idle_ms = [] { return g_knobs.idle; };
    hooks->event = [](int tier, std::string_view kind, const std::u16string&, const CpJson& data) {
      if (tier < 1 || tier > 3 || kind.empty() || !data.IsObject()) std::abort();
    };
    DurerPipeOptions o;
    o.hooks = hooks;
    return new DurerPipeClient(o);  // lives for the whole run
  }();
  return *client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> rest(data + 1, size - 1);

  // The frame check on the raw message.
  DurerFrameHeader header;
  std::span<const std::uint8_t> payload;
  const DurerFrameCheck check = CheckDurerFrame(rest, header, payload);
  if (check == DurerFrameCheck::Ok) {
    if (payload.size() != header.length || payload.size() + DURER_HEADER_SIZE != rest.size()) std::abort();
    if (BuildDurerFrame(header.type, header.seq, payload) !=
        std::vector<std::uint8_t>(rest.begin(), rest.end())) {
      std::abort();
    }
  } else if (check == DurerFrameCheck::Runt && rest.size() >= DURER_HEADER_SIZE) {
    std::abort();
  }

  // The handler of one agent frame type, with the payload as it came.
  g_knobs.armed = mode & 0x10;
  g_knobs.hold = (mode & 0x20) ? 3000 : 0;
  g_knobs.idle = (mode & 0x40) ? std::optional<std::uint64_t>(100) : std::nullopt;
  DurerFrameHeader h;
  h.type = AGENT_TYPES[(mode & 0x0F) % std::size(AGENT_TYPES)];
  h.length = static_cast<std::uint32_t>(rest.size());
  DurerPipeClient& client = Client();
  client.HandleFrame(h, rest);
  if (client.CpEventLevel() < 0 || client.CpEventLevel() > 3) std::abort();
  (void)client.ConnectState();
  (void)client.CardRefreshState();
  return 0;
}
