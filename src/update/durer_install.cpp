/*
 * Takes one chosen release from listing to running installer on the calling thread. It finds the
 * row for the version, checks the row's signature, downloads the file, waits for a given window to
 * close, hashes the file again and starts msiexec. Each step relies on the one before: the
 * signature vouches for the digest, and the digest vouches for the bytes on disk. Refusals throw
 * before the update marker is begun, so they leave it untouched; a launch that fails later closes
 * it as failed. The outside steps go through InstallOps, whose empty members are filled in first.
 */
#include "update/durer_install.h"

#include <cmath>
#include <stdexcept>

#include "core/json.h"
#include "core/process.h"
#include "core/pytext.h"
#include "platform/processes.h"
#include "platform/program_data.h"
#include "update/private_download.h"
#include "update/update_marker.h"

namespace talvenor::update {

namespace fs = std::filesystem;
using core::pytext::format;
using nlohmann::ordered_json;

namespace {

// int(value) as Python computes it; ValueError and TypeError texts as Python's.
std::int64_t python_int(const ordered_json& v) {
  // Booleans are numbers to Python, so true gives 1 and false gives 0.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) throw std::overflow_error("process id out of range");
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) throw std::invalid_argument("cannot convert float NaN to integer");
    if (std::isinf(d)) throw std::overflow_error("cannot convert float infinity to integer");
    // The bound lies just under 2^63 (about 9.223e18), which keeps the cast below defined. The
    // cast drops the fraction toward zero: 77.9 gives 77 and -1.5 gives -1.
    if (std::fabs(d) >= 9.2e18) throw std::overflow_error("process id out of range");
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (auto n = core::pytext::parse_int(s)) return *n;
    throw std::invalid_argument("invalid literal for int() with base 10: " + core::pytext::repr_str(s));
  }
  throw std::invalid_argument("int() argument must be a string, a bytes-like object or a real number, not '" +
                              std::string(core::json::python_type_name(v)) + "'");
}

// A missing key and a JSON null both come back empty. Values that are not text are put into
// Python's str() form, so a listing with a bare number as a version can still be compared.
std::optional<std::string> text_member(const ordered_json& row, std::string_view key) {
  const auto* v = core::json::member(row, key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  return core::pytext::str(core::pytext::PyValue(*v));
}

// What follows the last forward slash or backslash.
std::string last_component(std::string_view path) {
  // Both separators count on every platform. "C:\x\win.msi" gives "win.msi", "dir/" gives an empty
  // name and "a\." gives "."; the caller has to refuse the last two.
  const auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// A path written with a trailing separator keeps an empty last part after normalising. It is
// dropped here, except at the root, because otherwise "a/b/" would not equal the parent of
// "a/b/file".
fs::path normal_absolute(const fs::path& p) {
  fs::path out = fs::absolute(p).lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

// True when `file` lies directly in `folder` (both made absolute and normal).
bool directly_inside(const fs::path& file, const fs::path& folder) {
  // Works on path text alone, so neither path has to exist yet. A file one folder deeper fails
  // too, since its parent is then the subfolder.
  return normal_absolute(file).parent_path() == normal_absolute(folder);
}

}  // namespace

bool _pid_alive(std::int64_t pid) { return platform::process_running(pid); }

std::int64_t _launch_detached(const std::vector<std::string>& argv) { return core::launch_detached(argv); }

// The base folder plays no part here; the parameter is there to fit InstallOps::prepare_dir.
fs::path _fresh_private_dir(const fs::path&) { return new_private_dir(); }

ordered_json install_durer(core::JobContext& ctx, const InstallArgs& args, InstallOps ops) {
  const core::Clock& clock = ops.clock ? *ops.clock : core::system_clock();
  // ops came by value, so filling the gaps does not change the caller's copy.
  if (!ops.prepare_dir) ops.prepare_dir = _fresh_private_dir;
  if (!ops.verify)
    ops.verify = [](const std::string& sha, std::optional<std::string> sig) { return verify_msi_signature(sha, sig); };
  if (!ops.pid_alive) ops.pid_alive = _pid_alive;
  if (!ops.launch) ops.launch = _launch_detached;
  if (!ops.sleep)
    ops.sleep = [](double s) { core::system_sleeper().sleep_for(std::chrono::duration<double>(s)); };
  if (!ops.hash_file) ops.hash_file = [](const fs::path& p) { return sha256_of(p); };
  if (!ops.list_releases) {
    ops.list_releases = [](std::optional<std::string> channel, std::optional<std::string> url) {
      ListingRequest request;
      request.url = std::move(url);
      return list_durer_releases(channel, request);
    };
  }

  const ChannelSource source = channel_source(KIND_DURER, args.channel, args.channel_url);
  // Filled after the other operations because it needs the channel source. The getter is captured
  // by value, so the function does not depend on the life of source.
  if (!ops.download) {
    // The installer comes under the same host rules as the listing.
    ops.download = [get = source.http_get()](const std::string& url, const fs::path& dest, const std::string& sha,
                                             std::optional<std::uint64_t> size, const Progress& progress) {
      return download_verified(url, dest, sha, size, progress, get);
    };
  }

  ordered_json listing;
  if (source.custom) {
    ctx.progress(2.0, format("Reading the agent releases at %s", source.name));
    listing = ops.list_releases(std::nullopt, source.name);
  } else {
    ctx.progress(2.0, format("Reading the %s agent releases", source.name));
    listing = ops.list_releases(args.channel, std::nullopt);
  }

  // Points into listing, which must stay unchanged for as long as entry is used.
  const ordered_json* entry = nullptr;
  if (const auto* releases = core::json::member(listing, "releases"); releases && releases->is_array()) {
    for (const auto& row : *releases) {
      if (!row.is_object()) continue;
      const auto v = text_member(row, "version");
      if (v && compare_versions(*v, args.version) == 0) {
        entry = &row;
        break;
      }
    }
  }
  // The message names the channel as the listing spells it: a request for "beta" is answered with
  // "BETA".
  const std::string listing_channel = text_member(listing, "channel").value_or("");
  if (!entry) {
    const std::string where =
        source.custom ? format("channel at %s", source.name) : format("%s channel", listing_channel);
    throw std::runtime_error(format("Durer %s is not on the %s.", args.version, where));
  }
  // An equal version is refused as well. An empty current version skips this check.
  if (!args.current_version.empty() && compare_versions(args.version, args.current_version) <= 0) {
    throw std::runtime_error(format(
        "Durer %s is not newer than the running %s. The installer refuses downgrades; uninstall the agent first to "
        "go back.",
        args.version, args.current_version));
  }
  // The signature is checked against the digest and needs no file, so a bad row is refused before
  // anything is downloaded. A missing digest is passed on as empty text, a missing signature as no
  // value.
  const std::string sha256 = text_member(*entry, "sha256").value_or("");
  if (!ops.verify(sha256, text_member(*entry, "signature"))) {
    throw std::runtime_error(format(
        "The release database's signature for %s does not verify against the key built into this agent. Not "
        "installing it.",
        args.version));
  }
  const std::string filepath = text_member(*entry, "filepath").value_or("");
  ctx.log(format("Signature of %s verified (release key, ECDSA P-256)", filepath));

  std::string address;
  std::string name;
  if (source.custom) {
    std::tie(address, name) = source.installer(filepath);
  } else {
    // The address keeps the whole filepath, while the local name is only its last part.
    address = file_url(text_member(listing, "url").value_or(""), filepath);
    name = last_component(filepath);
  }

  const fs::path updates = ops.prepare_dir(cache_dir({"updates"}));
  // Joining with "/" drops the folder when the name is itself an absolute path, so the joined
  // result is what gets checked.
  const fs::path destination = updates / name;
  // Named channels too: a row such as "x/.." or "dir/" must not put the
  // download on or beside the private folder.
  if (name.empty() || name == "." || name == ".." || !directly_inside(destination, updates)) {
    throw std::runtime_error(format(
        "The installer's name %r would leave the private update folder. Not downloading it.", name));
  }

  // A size that is missing, negative or not an integer stays empty and is passed on as unknown.
  std::optional<std::uint64_t> size;
  if (const auto* s = core::json::member(*entry, "size"); s && s->is_number_integer() && s->get<std::int64_t>() >= 0)
    size = s->get<std::uint64_t>();
  // Spreads the download over 5 to 80 percent: 1 of 2 bytes gives 42.5. An unknown or zero total
  // reports nothing, which also avoids dividing by zero. The shift by 20 turns bytes into whole
  // MB, rounded down.
  const Progress progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    if (!total || *total == 0) return;
    const double percent = 5.0 + 75.0 * static_cast<double>(done) / static_cast<double>(*total);
    ctx.progress(percent, format("Downloading %s (%d of %d MB)", args.version, done >> 20, *total >> 20));
  };
  const fs::path path = ops.download(address, destination, sha256, size, progress);
  ctx.log(format("Downloaded and verified %s", path.string()));

  // Null and 0 mean there is no window to wait for.
  if (core::json::truthy(args.wait_pid)) {
    ctx.progress(82.0, "Waiting for the settings window to close");
    // At most 90 s in pauses of 0.5 s. Running out of time does not stop the install; one more
    // check after the loop only decides whether the log mentions the open window.
    const auto deadline = clock.monotonic() + core::to_clock_duration(std::chrono::duration<double>(WAIT_FOR_WINDOW_SEC));
    while (ops.pid_alive(python_int(args.wait_pid)) && clock.monotonic() < deadline) ops.sleep(WAIT_POLL_SEC);
    if (ops.pid_alive(python_int(args.wait_pid)))
      ctx.log("The settings window is still open; installing anyway (a restart may be needed to finish).");
  }

  // Done after the wait, during which the file may have lain on disk for 90 s. Lower case on both
  // sides lets a listing write its hex digits either way.
  if (core::pytext::lower(ops.hash_file(path)) != core::pytext::lower(sha256)) {
    throw std::runtime_error(
        format("%s changed on disk after it was verified; not installing it.", path.filename().string()));
  }

  // Uses the version as requested, not as the row spells it. "1.0.a/b" would put the log into a
  // subfolder, and a NUL would cut the path short where it is read as a C string.
  const fs::path log = updates / format("install_%s.log", args.version);
  // The version names the log file the installer writes: it must not reach
  // outside the private folder either.
  if (!directly_inside(log, updates) || args.version.find('\0') != std::string::npos) {
    throw std::runtime_error(format(
        "The installer's log name %r would leave the private update folder. Not installing it.",
        log.filename().string()));
  }
  // The full System32 path keeps the program search path out of the choice.
  const std::vector<std::string> command = {platform::system32_program_path(MSIEXEC_PROGRAM).string(),
                                            "/i",
                                            path.string(),
                                            "/qn",
                                            "/norestart",
                                            "/L*vx",
                                            log.string()};
  ctx.progress(90.0, "Starting the installer");
  // Written before the launch because the installer restarts the agent, and a marker left for
  // later might not get written.
  update_marker::begin(args.version, args.current_version, clock);
  std::int64_t pid = 0;
  try {
    pid = ops.launch(command);
  } catch (const std::exception& e) {
    // Closes the marker that was just begun, then rethrows the same exception, so the caller still
    // sees its original type.
    update_marker::finish(update_marker::FAILED, format("msiexec did not start: %s", std::string(e.what())), clock);
    throw;
  }
  ctx.log(format("msiexec started (pid %s), log %s", pid, log.string()));
  ctx.progress(95.0, format("Installing %s - the agent restarts in a minute", args.version));

  return ordered_json{{"version", args.version},        {"from", args.current_version}, {"msi", path.string()},
                      {"log", log.string()},            {"installer_pid", pid},
                      {"channel", listing.contains("channel") ? listing["channel"] : ordered_json(nullptr)}};
}

}  // namespace talvenor::update
