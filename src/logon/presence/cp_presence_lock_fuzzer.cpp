// Fuzzes what reaches the presence lock from outside: state files of any
// bytes (load, the usability check, a restore decision) and reader name lists
// (the multi-string split, the auxiliary-reader test, the served-reader pick).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/clock_fake.h"
#include "logon/presence/cp_presence_lock.h"
#include "platform/smartcard.h"

namespace cpl = talvenor::logon::cp_presence_lock;

namespace {

const std::filesystem::path& state_file() {
  static const std::filesystem::path p =
      std::filesystem::temp_directory_path() / ("presence-fuzz-" + std::to_string(::getpid())) / "presence_lock.json";
  return p;
}

}  // namespace

// The fuzz target carries no log facility.
void cpl::detail::log_line(int, bool, std::string_view, std::span<const talvenor::core::pytext::PyValue>) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // State file contents: parsed and judged as a restore judges them.
  const cpl::Json parsed = cpl::Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (parsed.is_object()) (void)cpl::usable_record(parsed);

  // One input in sixteen also goes through a real file, the store and a
  // restore decision (the file system is the slow part of a run).
  if (size > 0 && data[0] % 16 == 0) {
    std::filesystem::create_directories(state_file().parent_path());
    {
      std::ofstream out(state_file(), std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    auto store = std::make_shared<cpl::PresenceLockStore>(state_file());
    if (const std::optional<cpl::Json> rec = store->load()) (void)cpl::usable_record(*rec);
    talvenor::core::FakeClock clock;
    cpl::PresenceLockInputs in;
    in.config = [] { return std::optional<cpl::Json>("log"); };
    in.connected = [] { return std::optional<cpl::Json>(cpl::Json::object()); };
    in.console = [] {
      talvenor::machine::ConsoleState c;
      c.session_id = 2;
      c.state = "unlocked";
      return std::optional<talvenor::machine::ConsoleState>(c);
    };
    in.locker = [](cpl::SessionId) { return false; };
    in.clock = &clock;
    in.store = store;
    in.logon_time = [](cpl::SessionId) { return std::optional<std::int64_t>(77); };
    in.signed_in_by_us = [](cpl::SessionId) { return std::optional<bool>(true); };
    auto lock = cpl::PresenceLock::create(std::move(in));
    lock->tick();
    lock->tick();
    (void)lock->snapshot();
  }

  // Reader names as the service lists them; every other name carries a serial.
  std::vector<cpl::Candidate> candidates;
  bool with_serial = false;
  for (const std::string& name : talvenor::platform::smartcard::split_multi_string(bytes)) {
    (void)cpl::is_aux_reader(name);
    candidates.emplace_back(name, with_serial ? std::optional<std::string>(name.substr(0, 12)) : std::nullopt);
    with_serial = !with_serial;
  }
  (void)cpl::pick_served_reader(candidates, std::nullopt);
  if (!candidates.empty()) (void)cpl::pick_served_reader(candidates, candidates.front().first);
  return 0;
}
