// A release listing of any shape (first line: the version asked for): the
// install is refused, or its download and installer stay inside the private
// folder. JSON type errors would be faults of ours, not refusals.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/job_context_fake.h"
#include "core/json.h"
#include "update/durer_install.h"
#include "update/update_marker_fake.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Runs the real install_durer with operations that touch neither network nor installer. Refusals
// are fine; a path outside the folder or a JSON exception traps, which the fuzzer reports as a
// crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Made once per process and shared by all inputs. "upd-0" itself is not created, since the
  // checks compare path text only.
  static const fs::path folder = [] {
    char tmpl[] = "/tmp/durer-install-fuzz-XXXXXX";
    return fs::path(::mkdtemp(tmpl)) / "upd-0";
  }();
  static auto* marker = new talvenor::update::update_marker::ScopedMemoryStore();
  (void)marker;
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Without a line break the whole input is the version and the listing is null.
  const auto cut = input.find('\n');
  talvenor::update::InstallArgs args;
  args.channel = "STABLE";
  args.version = input.substr(0, cut);
  args.current_version = "1.0.1";
  args.wait_pid = nullptr;
  const ordered_json listing =
      cut == std::string::npos ? ordered_json() : talvenor::core::json::try_parse(input.substr(cut + 1)).value_or(nullptr);

  talvenor::update::InstallOps ops;
  ops.list_releases = [&](auto, auto) { return listing; };
  // Accepts any signature, so that odd rows get as far as the path checks.
  ops.verify = [](const std::string&, std::optional<std::string>) { return true; };
  ops.prepare_dir = [](const fs::path&) { return folder; };
  ops.download = [](const std::string&, const fs::path& dest, const std::string&, std::optional<std::uint64_t>,
                    const talvenor::update::Progress& progress) {
    if (fs::absolute(dest).lexically_normal().parent_path() != folder) __builtin_trap();
    if (progress) progress(1, 2);
    return dest;
  };
  // Captured by reference and filled in below, before the install runs.
  std::string digest;
  ops.hash_file = [&](const fs::path&) { return digest; };
  ops.launch = [](const std::vector<std::string>& argv) -> std::int64_t {
    // Places 2 and 6 hold the installer and the log.
    if (argv.size() != 7 || fs::path(argv[2]).parent_path() != folder || fs::path(argv[6]).parent_path() != folder)
      __builtin_trap();
    return 1;
  };
  ops.pid_alive = [](std::int64_t) { return false; };
  ops.sleep = [](double) {};
  // The second digest check compares with the chosen row's digest: answer it.
  if (listing.is_object() && listing.contains("releases") && listing["releases"].is_array()) {
    // Takes the first digest that is text. If the install picks a row with another digest, the run
    // ends as a refusal.
    for (const auto& row : listing["releases"]) {
      if (row.is_object() && row.contains("sha256") && row["sha256"].is_string()) {
        digest = row["sha256"].get<std::string>();
        break;
      }
    }
  }
  talvenor::core::RecordingJob job;
  try {
    const auto result = talvenor::update::install_durer(job, args, ops);
    // The JSON handler must come first, because its type also derives from std::exception.
    if (fs::path(result["msi"].get<std::string>()).parent_path() != folder) __builtin_trap();
  } catch (const nlohmann::json::exception&) {
    __builtin_trap();
  } catch (const std::exception&) {
    // A refusal.
  }
  return 0;
}
