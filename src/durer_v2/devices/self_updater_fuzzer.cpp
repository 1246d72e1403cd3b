// libFuzzer target: any bytes as the install-attempt ledger file go through
// the launch decision and the attempt record; either answers, or fails with
// an error the check reports ("update_check_error"). Any text as the last
// launch time gives expired or not, never a throw.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock_fake.h"
#include "durer_v2/devices/self_updater.h"

namespace talvenor::durer_v2 {
// Silent here: the target runs a million times.
const core::structlog::Logger& self_updater_log() {
  static const auto logger = core::structlog::get_logger("fuzz.silent");
  return logger;
}
}  // namespace talvenor::durer_v2

namespace {

void use_scratch() {
  static const bool done = [] {
    auto d = std::filesystem::temp_directory_path() / ("self_updater_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    ::setenv("PROGRAMDATA", d.c_str(), 1);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor;
  use_scratch();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const std::string hash(64, 'a');
  static core::FakeClock clock;
  clock.set_time(1780000000.0);

  (void)durer_v2::parse_naive_iso(bytes);  // never throws

  std::filesystem::create_directories(durer_v2::_PERSISTENT_DIR());
  {
    std::ofstream out(durer_v2::_ATTEMPTS_FILE(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  durer_v2::SelfUpdaterService::Options o;
  o.clock = &clock;
  durer_v2::SelfUpdaterService svc(o);
  try {
    (void)svc._should_attempt_install(hash);
    svc._record_attempt(hash, "1.0");
  } catch (const std::exception&) {
    // The check's own error path.
  }
  // The same bytes as the last launch of a refused entry.
  nlohmann::ordered_json ledger = nlohmann::ordered_json::object();
  ledger[hash] = {{"attempts", 3}, {"last_attempt", std::string(bytes)}};
  durer_v2::SelfUpdaterService::_save_attempts(ledger);
  try {
    (void)svc._should_attempt_install(hash);
  } catch (const std::exception&) {
    std::abort();  // a well-formed entry never fails, whatever its time text
  }
  return 0;
}
