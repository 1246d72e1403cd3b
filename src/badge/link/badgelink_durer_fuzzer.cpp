// JSON of any kind into the console client: the first byte picks the road, the
// rest is parsed as JSON (dropped when it does not parse): a token response
// (over a fixed enrollment store), a console answer to fetch_commands,
// firmware_authorization_from_qdm, _clock_from_qdm and membership_from_qdm, a
// nudge payload with a scripted carriage, and a claim payload with a scripted
// transport and console. Each gives its record, value or error, never a crash.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "badge/link/badgelink_durer.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/console/qdm_ca.h"
#include "cloud/enrollment/enrollment_key_store.h"
#include "core/clock_fake.h"

namespace bd = talvenor::badge::badgelink_durer;
using bd::Bytes;
using bd::Json;

namespace {

struct World {
  talvenor::core::FakeClock clock;
  talvenor::core::FakeSleeper sleeper{clock};
  Json answer;  // what the console answers
  bd::EnrollmentStore store;
  Json block;
  std::unique_ptr<bd::Anchor> anchor;

  World() {
    const auto dir = std::filesystem::temp_directory_path() / ("badgelink-durer-fuzz-" + std::to_string(::getpid()));
    store = std::make_shared<talvenor::cloud::KeyStore>(dir, true);
    auto ca = talvenor::badgelink::qdm_ca::OrgCA::create("fuzz", std::make_shared<talvenor::badgelink::InMemoryKeyStore>());
    const Bytes pub = bd::MachineKeyStore(store).public_key(bd::DURER_HANDLE);
    block = Json{{"durer_credential", bd::_b64(ca.issue_durer(pub).encode())}, {"org_anchor", bd::_b64(ca.anchor_pub())}};
    bd::AnchorOptions o;
    o.clock = &clock;
    o.sleeper = &sleeper;
    o.post = [this](const std::string&, const Json&) { return answer; };
    o.silent_holds = [] { return std::vector<Bytes>{}; };
    o.badge_on_a_bridge = [](const Bytes&) { return true; };
    anchor = std::make_unique<bd::Anchor>(std::move(o));
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

class Scripted final : public bd::Transport {
 public:
  explicit Scripted(std::uint8_t mode) : mode_(mode) {}
  std::optional<Bytes> operator()(const Bytes& frame) override {
    switch (mode_ % 4) {
      case 0:
        return std::nullopt;
      case 1:
        return frame;
      case 2:
        throw talvenor::badge::badgelink_transport::BadgeTransportError("lost");
      default:
        throw talvenor::badge::badgelink_transport::BadgeNotCapable("no op");
    }
  }
  bool has_close() const override { return true; }

 private:
  std::uint8_t mode_;
};

void check_record(const Json& r) {
  if (!r.is_object() || !r.contains("status")) __builtin_trap();
  if (r["status"] != "ok" && r["status"] != "error") __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const std::uint8_t road = data[0];
  Json value = Json::parse(data + 1, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  const bd::ConsoleCalls& calls = w.anchor->console();
  w.answer = value;
  try {
    switch (road % 8) {
      case 0:
        w.anchor->apply_token_response(value, w.store);
        if (!w.anchor->qdm_answered()) __builtin_trap();
        break;
      case 1: {
        // The fixed good block with fuzzed members laid over it.
        Json b = w.block;
        if (value.is_object()) {
          for (const auto& [k, v] : value.items()) b[k] = v;
        }
        w.anchor->apply_token_response(Json{{"badgelink", b}}, w.store);
        break;
      }
      case 2: {
        const auto [list, nonce] = calls.fetch_commands(Bytes{4});
        for (const auto& [id, cmd] : list) {
          if (!bd::valid_identifier(id)) __builtin_trap();
        }
        break;
      }
      case 3:
        if (auto rec = calls.firmware_authorization_from_qdm(value)) {
          if (!bd::valid_identifier(rec->command_id)) __builtin_trap();
        }
        break;
      case 4:
        calls._clock_from_qdm(Bytes(16, 1));
        calls.membership_from_qdm(Bytes{4});
        break;
      case 5:
        check_record(w.anchor->handle_commands_nudge(value, [](const Json&) {}));
        break;
      case 6: {
        w.answer = Json::object();
        const std::uint8_t mode = static_cast<std::uint8_t>(road >> 3);
        check_record(w.anchor->handle_enroll_relay(value, [mode](const Bytes&, std::optional<double>) {
          return std::make_unique<Scripted>(mode);
        }));
        break;
      }
      default:
        (void)bd::Anchor::_claim_lifetime(value);
        break;
    }
  } catch (const std::exception&) {
    // The Parts' errors; the records above are checked where one comes back.
  }
  return 0;
}
