// Bytes as an installer database (both choosers), as an attempts file (load,
// save, and the saved file loads again) or as an installer entry (the
// signature check over a fixed key and file). Nothing may throw but the
// missing-key error, which cannot happen here.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.h"
#include "core/logging.h"
#include "core/pkey.h"
#include "platform/std_streams.h"
#include "update/update_checker.h"

namespace fs = std::filesystem;
using talvenor::update::UpdateChecker;
using talvenor::update::UpdateCheckerOptions;

namespace {

struct World {
  fs::path dir;
  std::string key_pem;
  fs::path installer;
  World() {
    // tmpfs: the ledger's fsync costs nothing there.
    char tmpl[] = "/dev/shm/update-checker-fuzz-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    char fallback[] = "/tmp/update-checker-fuzz-XXXXXX";
    dir = made ? made : ::mkdtemp(fallback);
    key_pem = talvenor::core::pkey::public_pem(talvenor::core::pkey::generate_ec());
    installer = dir / "i.msi";
    std::ofstream(installer) << "installer";
    talvenor::platform::set_std_stream(talvenor::platform::StdStreamName::Stdout, nullptr);
    talvenor::core::logging::get_logger(talvenor::update::UPDATE_CHECKER_LOGGER).set_level(100);
  }
};

UpdateCheckerOptions options(const World& w) {
  UpdateCheckerOptions o;
  o.install_attempts_file = (w.dir / "attempts.json").string();
  o.public_key_pem = w.key_pem;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();
  // One checker per role for the whole run, as a service keeps its own.
  static UpdateChecker* chooser = new UpdateChecker(options(*world));
  static UpdateChecker* ledger = new UpdateChecker(options(*world));
  static UpdateChecker* reader = new UpdateChecker(options(*world));
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 3) {
      case 0:
        chooser->database = talvenor::core::json::try_parse(text);
        chooser->check_for_update("1.0.692", "x64");
        chooser->get_best_version("x86");
        break;
      case 1:
        std::ofstream(world->dir / "attempts.json", std::ios::binary | std::ios::trunc) << text;
        ledger->load_install_attempts();
        if (!ledger->save_install_attempts()) __builtin_trap();
        if (!reader->load_install_attempts()) __builtin_trap();
        break;
      default: {
        const auto entry = talvenor::core::json::try_parse(text);
        if (chooser->verify_signature(entry.value_or(nullptr), world->installer.string())) __builtin_trap();
        break;
      }
    }
  } catch (...) {
    __builtin_trap();
  }
  return 0;
}
