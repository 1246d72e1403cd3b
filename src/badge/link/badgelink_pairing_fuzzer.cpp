// Settings sections of every JSON kind to `settings`, and ticket file bytes
// to `pairings`, `remembered_until`, `ticket_for` and `forget_ticket` with a
// fake sealer: the first byte picks the road. Each gives its answer or its
// error, never a crash, and reads nothing past an end.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_pairing.h"
#include "core/clock_fake.h"

namespace bp = talvenor::badge::badgelink_pairing;
using bp::Json;

namespace {

struct World {
  talvenor::core::FakeClock clock;
  talvenor::badge::badgelink_durer::Anchor anchor;
  Json section = Json::object();
  std::filesystem::path dir;
  std::optional<bp::ScopedSources> scope;

  World() {
    // The process id keeps fuzzers running side by side out of each other's ticket file.
    dir = std::filesystem::temp_directory_path() / ("badgelink-pairing-fuzz-" + std::to_string(::getpid()));
    bp::set_root(dir);
    bp::Sources s;
    s.effective_settings = [this] { return Json{{std::string(bp::SECTION), section}}; };
    s.getenv = [](const std::string&) { return std::optional<std::string>(); };
    s.anchor = &anchor;
    s.clock = &clock;
    s.protect = [](std::string_view p) { return std::string(p); };
    // Blobs of odd length refuse to open, so the input's lengths decide which tickets reach the
    // failing path and which are read on.
    s.unprotect = [](std::string_view b) {
      if (b.size() % 2) throw std::runtime_error("does not open");
      return std::string(b);
    };
    scope.emplace(std::move(s));
  }
};

// Built on first use and deliberately never destroyed, so the installed sources stay valid until
// the process ends.
World& world() {
  static World* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    if (data[0] % 2 == 0) {
      Json section = Json::parse(rest, nullptr, false);
      if (section.is_discarded()) return 0;
      w.section = section;
      const Json cfg = bp::settings();
      // A trap is needed to report a broken rule, because the catch below swallows exceptions.
      // Whatever the section holds, settings must give five keys and a max_days from 0 to
      // MAX_DAYS.
      if (cfg.size() != 5) __builtin_trap();
      const std::int64_t max_days = cfg["max_days"].get<std::int64_t>();
      if (max_days < 0 || max_days > bp::MAX_DAYS) __builtin_trap();
      (void)bp::enabled();
    } else {
      w.section = Json::object();
      std::filesystem::create_directories(w.dir);
      // The temporary stream closes at the end of this statement, so the whole file is on disk
      // before it is read. Truncation removes the previous input's bytes.
      std::ofstream(bp::_tickets_path(), std::ios::binary | std::ios::trunc) << rest;
      // Each call has its own try, so an error in one does not keep the next from running on the
      // same file.
      try {
        for (const Json& r : bp::pairings()) {
          if (r.size() != 6) __builtin_trap();
        }
      } catch (const std::exception&) {
      }
      const std::string mac = "00:11:22:33:44:55";
      try {
        (void)bp::remembered_until(mac);
      } catch (const std::exception&) {
      }
      try {
        (void)bp::ticket_for(mac);
      } catch (const std::exception&) {
      }
      try {
        (void)bp::forget_ticket(mac);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
