// Local badge pairing's ticket memory and audit beside the bare operations
// they are built on, in the same run, over a tickets.json of 100 entries on
// tmpfs, the real settings cache, the DPAPI stand-in with a machine key in the
// scratch folder and a loopback journal socket:
//   remembers_any against one read and parse of tickets.json by core's parser;
//   remember (seal, rewrite, fsync) against atomic_write of the same bytes,
//     with its seal and sorted dump alone;
//   plugin_for of a remembered badge against one settings read, the file read
//     and parse, one DPAPI unseal and one pairing-key load;
//   _audit against one sendmsg of the same datagram on an open socket.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_pairing.h"
#include "badgelink/protocol/pairing.h"
#include "cloud/enrollment/enrollment_key_store.h"
#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "platform/event_log.h"
#include "platform/registry_fake.h"
#include "settings/local_overrides.h"
#include "settings/registry_settings.h"
#include "settings/settings_cache.h"
#include "tests/fixtures/scratch.h"

namespace talvenor {
namespace {

namespace pairing = badge::badgelink_pairing;
using pairing::Bytes;
using pairing::Json;

constexpr int TICKETS = 100;
constexpr std::int64_t DAY = 86400;

Bytes mac_of(int i) {
  return Bytes{0xAA, 0xBB, 0xCC, 0x10, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
}

Bytes ticket_bytes(double now) {
  badgelink::pairing::Ticket t;
  t.badge_kid = Bytes(8, 1);
  t.durer_kid = Bytes(8, 2);
  t.not_before = 1;
  t.not_after = static_cast<std::uint64_t>(now + 60 * DAY);
  return t.encode();
}

// A journal stand-in: a bound datagram socket whose reader drains every entry.
class JournalSink {
 public:
  explicit JournalSink(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) throw std::runtime_error("bind");
    reader_ = std::thread([this] {
      char buf[4096];
      while (::recv(fd_, buf, sizeof(buf), 0) > 0) {
      }
    });
  }
  ~JournalSink() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the reader's recv
    reader_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread reader_;
};

class Fixture {
 public:
  Fixture() {
    core::logging::root_logger().set_level(core::logging::ERROR);
    ::setenv("TMPDIR", "/dev/shm", 1);  // tmpfs for the ticket file
    dir_.emplace("pairing-bench");
    ::setenv("PROGRAMDATA", dir_->path().c_str(), 1);
    ::setenv("TALVENOR_DPAPI_KEY", (dir_->path() / "dpapi" / "machine.key").c_str(), 1);
    ::unsetenv("TALVENOR_LOCAL_PAIRING");
    ::unsetenv("TALVENOR_TIME_URL");
    registry_.emplace(true);
    settings::registry_settings::reset_for_tests();
    settings::local_overrides::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    settings::settings_cache::set_effective_settings(Json::parse(R"({
      "bridge_settings": {"fido_bridge_enabled": true, "rssi_connect_threshold": -60},
      "badgelink_pairing": {"mode": "remember", "logon_screen": true, "max_days": 60}})"));
    pairing::set_root(dir_->path() / "badgelink_pairing");
    pairing::Sources s;
    s.anchor = &anchor_;  // an unenrolled PC: no console credential
    sources_.emplace(std::move(s));
    journal_.emplace((dir_->path() / "journal.sock").string());
    ::setenv(std::string(platform::event_log::JOURNAL_SOCKET_ENV).c_str(), journal_->path().c_str(), 1);
    // Throws when the journal stand-in cannot take an entry (_audit would only log it).
    platform::event_log::report(pairing::EVENT_SOURCE, pairing::EVENT_ID,
                                platform::event_log::ReportType::Information, "bench start");

    now = core::system_clock().time();
    ticket = ticket_bytes(now);
    for (int i = 0; i < TICKETS; ++i) {
      if (!pairing::remember(mac_of(i), ticket, Bytes(16, static_cast<std::uint8_t>(i)))) {
        throw std::runtime_error("the ticket key was not sealed");
      }
    }
    pairing::machine_key();  // the pairing key exists, as after the first pairing
    file = core::read_file(pairing::_tickets_path());
  }
  ~Fixture() {
    ::unsetenv(std::string(platform::event_log::JOURNAL_SOCKET_ENV).c_str());
    journal_.reset();
    sources_.reset();
    pairing::set_root(std::nullopt);
    settings::settings_cache::reset_for_tests();
  }

  double now = 0;
  Bytes ticket;
  std::string file;

 private:
  std::optional<testing::TempDir> dir_;
  std::optional<platform::TempRegistry> registry_;
  badge::badgelink_durer::Anchor anchor_;
  std::optional<pairing::ScopedSources> sources_;
  std::optional<JournalSink> journal_;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RemembersAny(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    if (!pairing::remembers_any()) state.SkipWithError("no active ticket");
  }
  state.counters["tickets"] = TICKETS;
}
BENCHMARK(BM_RemembersAny);

void BM_BareReadParseTickets(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    const std::optional<std::string> text = core::read_file_if_exists(pairing::_tickets_path());
    std::optional<Json> parsed = core::json::try_parse(*text);
    if (!parsed || parsed->size() != TICKETS) state.SkipWithError("tickets.json did not parse");
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["file_bytes"] = static_cast<double>(f.file.size());
}
BENCHMARK(BM_BareReadParseTickets);

// Rewrites the entry of one badge: the file keeps its 100 entries.
void BM_Remember(benchmark::State& state) {
  const Fixture& f = fixture();
  const Bytes k_ticket(16, 0x42);
  for (auto _ : state) {
    if (!pairing::remember(mac_of(7), f.ticket, k_ticket)) state.SkipWithError("not remembered");
  }
  state.counters["file_bytes"] = static_cast<double>(core::read_file(pairing::_tickets_path()).size());
}
BENCHMARK(BM_Remember);

void BM_BareAtomicWriteSameBytes(benchmark::State& state) {
  fixture();
  const std::string bytes = core::read_file(pairing::_tickets_path());
  for (auto _ : state) core::atomic_write(pairing::_tickets_path(), bytes, core::PRIVATE_FILE_MODE);
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_BareAtomicWriteSameBytes);

// Where remember's time goes beyond the write: the seal and the sorted dump
// (the read and parse is BM_BareReadParseTickets).
void BM_RememberStepSeal(benchmark::State& state) {
  fixture();
  const Bytes k_ticket(16, 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(pairing::_seal(k_ticket));
}
BENCHMARK(BM_RememberStepSeal);

void BM_RememberStepDumps(benchmark::State& state) {
  fixture();
  const Json d = pairing::_load();
  core::pytext::DumpOptions o;
  o.sort_keys = true;
  o.indent = 1;
  for (auto _ : state) benchmark::DoNotOptimize(core::pytext::dumps(d, o));
}
BENCHMARK(BM_RememberStepDumps);

void BM_PluginFor(benchmark::State& state) {
  fixture();
  const Bytes mac = mac_of(42);
  for (auto _ : state) {
    auto plugin = pairing::plugin_for(mac);
    if (!plugin) state.SkipWithError("no plug-in for a remembered badge");
    benchmark::DoNotOptimize(plugin);
  }
}
BENCHMARK(BM_PluginFor);

void BM_BarePluginSteps(benchmark::State& state) {
  fixture();
  const std::string key = pairing::_key(mac_of(42));
  const std::filesystem::path key_root = pairing::root() / "key";
  for (auto _ : state) {
    benchmark::DoNotOptimize(settings::settings_cache::get_effective_settings_json());
    const std::optional<std::string> text = core::read_file_if_exists(pairing::_tickets_path());
    const std::optional<Json> d = core::json::try_parse(*text);
    const std::string sealed = (*d)[key]["k_ticket"].get<std::string>();
    const std::optional<std::string> blob = core::base64_decode(std::string_view(sealed).substr(6));
    const platform::dpapi::SecretBytes k_ticket = cloud::_dpapi_unprotect(*blob);
    if (k_ticket.size() != 16) state.SkipWithError("the ticket key did not open");
    const cloud::KeyStore store(key_root);
    benchmark::DoNotOptimize(store.load_or_create_keypair());
  }
}
BENCHMARK(BM_BarePluginSteps);

const std::string AUDIT_TEXT = "badge AA:BB:CC:10:00:07 paired with this PC, remembered until 2027-02-18 UTC";

void BM_Audit(benchmark::State& state) {
  fixture();
  for (auto _ : state) pairing::_audit(AUDIT_TEXT);
}
BENCHMARK(BM_Audit);

void BM_BareSendmsgSameDatagram(benchmark::State& state) {
  fixture();
  const std::string datagram =
      platform::event_log::journal_datagram(pairing::EVENT_SOURCE, pairing::EVENT_ID,
                                            platform::event_log::ReportType::Information,
                                            std::string(pairing::AUDIT_PREFIX) + AUDIT_TEXT);
  const char* path = std::getenv(std::string(platform::event_log::JOURNAL_SOCKET_ENV).c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  iovec iov{const_cast<char*>(datagram.data()), datagram.size()};
  msghdr msg{};
  msg.msg_name = &addr;
  msg.msg_namelen = sizeof(addr);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (auto _ : state) {
    if (::sendmsg(fd, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(datagram.size())) {
      state.SkipWithError("sendmsg failed");
      break;
    }
  }
  ::close(fd);
  state.counters["datagram_bytes"] = static_cast<double>(datagram.size());
}
BENCHMARK(BM_BareSendmsgSameDatagram);

}  // namespace
}  // namespace talvenor
