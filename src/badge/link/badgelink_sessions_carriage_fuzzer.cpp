// Outside input into the carriage: the first byte picks the road. A console
// reply to an attested status (JSON) read by clock_finding; APDU bytes reduced
// to their instruction byte; and a scripted sequence of badge answers driven
// through a run of signed commands over fakes. Each ends in a result or the
// reply's error, never a crash, a held lock or a count past the commands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "badge/link/badgelink_sessions_carriage.h"
#include "badge/link/badgelink_sessions_carriage_fake.h"
#include "badgelink/agent/durer_plugin.h"

namespace bs = talvenor::badge::badgelink_sessions;
namespace bt = talvenor::badge::badgelink_transport;
namespace bl = talvenor::badgelink;

namespace {

struct Scripted {
  bs::fake::World w;
  bs::Carriage c{w.st, w.deps(), &w.clock, &w.sleeper};
  const std::uint8_t* script = nullptr;
  std::size_t left = 0;

  Scripted() {
    w.route_on(2);
    w.run = [this](const bs::Bytes& cmd) -> std::pair<bs::Bytes, bs::Bytes> {
      switch (next() % 6) {
        case 0:
          return {bs::Bytes{0x01}, cmd};
        case 1:
          throw bl::durer_plugin::CommandRefused(0x6a80);
        case 2:
          throw bt::BadgeBusy("prompt");
        case 3:
          throw bl::CryptoError("bad tag");
        case 4:
          throw std::runtime_error("odd");
        default:
          return {bs::Bytes{bs::MGMT_RELEASE_CODE}, cmd};
      }
    };
    w.sign = [this](const std::string& id, const bs::Bytes& nonce) -> bs::Bytes {
      if (next() & 1) throw std::runtime_error("not signed");
      bs::Bytes out(id.begin(), id.end());
      out.insert(out.end(), nonce.begin(), nonce.end());
      return out;
    };
    w.status_reply = bs::Json{{"anomalies", {"clock"}}, {"clock_flags", 2}};
  }
  std::uint8_t next() {
    if (!left) return 0;
    --left;
    return *script++;
  }
};

void run_script(const std::uint8_t* data, std::size_t size) {
  static Scripted* s = new Scripted();  // one plug-in key for every run
  if (size < 1) return;
  const std::size_t commands = data[0] & 7;
  s->w.queue.clear();
  for (std::size_t i = 0; i < commands; ++i) {
    const bool critical = (data[0] >> 3) & (1u << (i % 4));
    s->w.queue.emplace_back("c" + std::to_string(i),
                            critical ? std::nullopt : std::optional<bs::Bytes>(bs::Bytes{std::uint8_t('a' + i)}));
  }
  s->w.status_nonce = (data[0] & 0x80) ? bs::Bytes{0x01} : bs::Bytes{};
  s->w.results.clear();
  s->w.calls.clear();
  s->script = data + 1;
  s->left = size - 1;
  s->w.st.forget_all();
  bs::LivePtr live = s->w.relayed();
  s->w.st._put(bs::fake::KEY, live);
  const std::int64_t ran = s->c.run_commands(s->w.machine, bs::fake::KEY, live);
  if (ran < 0 || static_cast<std::size_t>(ran) > commands) std::abort();
  if (s->w.results.size() > commands) std::abort();
  if (!live->lock.try_lock()) std::abort();
  live->lock.unlock();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t road = data[0] % 3;
  ++data;
  --size;
  if (road == 0) {
    const bs::Json reply = bs::Json::parse(data, data + size, nullptr, false);
    if (reply.is_discarded()) return 0;
    try {
      const bs::ClockRead r = bs::clock_finding(reply, 1.7e9 + 0.5);
      if (!r.finding.is_object() || !r.finding.contains("anomalies")) std::abort();
    } catch (const std::invalid_argument&) {
    }
  } else if (road == 1) {
    const int ins = bs::instruction_byte(bs::Bytes(data, data + size));
    if (ins < 0 || ins > 255 || (size < 2 && ins != 0)) std::abort();
  } else {
    run_script(data, size);
  }
  return 0;
}
