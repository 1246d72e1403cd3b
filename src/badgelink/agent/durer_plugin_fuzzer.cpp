// The fuzzer holds the badge end of one established session and answers each
// management operation with its input, sealed as the reply record (or, for an
// odd second byte, handed over raw as the reply frame). Only badge link
// errors, invalid arguments and the outcome's out-of-range come out.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "badgelink/agent/durer_plugin.h"
#include "badgelink/agent/durer_session_fake.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/command.h"
#include "badgelink/protocol/messages.h"

using namespace talvenor::badgelink;
using namespace talvenor::badgelink::durer_plugin;

namespace {

constexpr std::uint64_t NOW = 1'700'000'000;

struct World {
  durer_session::TestOrg org;
  std::shared_ptr<DurerPlugin> plugin;
  durer_session::ScriptedBadge badge{org};
  std::unique_ptr<DurerSession> sess;
  Bytes command;

  World() {
    PluginOptions o;
    o.clock = [] { return NOW; };
    o.handshake = "custom";
    plugin = DurerPlugin::create(std::make_shared<InMemoryKeyStore>(), o);
    plugin->install_credential(org.issue(credential::CredType::DURER, plugin->public_key()), org.anchor_pub);
    plugin->set_clock_provider([this](const Bytes& n) { return org.clock_envelope(NOW, NOW + 60, n); });
    sess = plugin->open_session(badge.transport());
    const Bytes owner_pub = crypto::public_bytes(badge.owner);
    command = command::SignedCommand("acme", credential::kid_of(org.anchor_pub), credential::kid_of(owner_pub), 7,
                                     NOW, NOW + 60, messages::MGMT_FIND, Bytes{30, 1})
                  .sign_with(org.anchor)
                  .encode();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (size < 2) return 0;
  const int op = data[0] % 7;
  const bool raw = data[1] & 1;
  const Bytes answer(data + 2, data + size);
  int calls = 0;
  BadgeTransport transport = [&](const Bytes& request) -> std::optional<Bytes> {
    w.badge.session->open(request);
    ++calls;
    // correct_clock's challenge gets a good nonce, so the set-clock reply is the input.
    if (op == 6 && calls == 1) return w.badge.seal(Bytes{0x45, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    return raw ? answer : w.badge.seal(answer);
  };
  try {
    switch (op) {
      case 0: w.plugin->get_status(*w.sess, transport); break;
      case 1: w.plugin->ext_apdu(*w.sess, transport, Bytes{0, 0xA4}); break;
      case 2: w.plugin->vendor(*w.sess, transport, 0x10, Bytes{1}); break;
      case 3: w.plugin->command_challenge(*w.sess, transport); break;
      case 4: w.plugin->run_command(*w.sess, transport, w.command); break;
      case 5: w.plugin->attest_status(*w.sess, transport, Bytes(16, 9)); break;
      case 6: w.plugin->correct_clock(*w.sess, transport); break;
    }
  } catch (const BadgeLinkError&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
    if (op != 6) std::abort();
  }
  return 0;
}
