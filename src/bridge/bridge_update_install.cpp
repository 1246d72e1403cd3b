/*
 * Installs one chosen firmware version on one connected bridge, as a job that reports progress and
 * log lines through its context. Control runs in a fixed order: read the channel's package list,
 * find the bridge, refuse unsuitable requests, download and hash the package and its flashing
 * tool, restart the bridge into its bootloader, flash, then wait for it to return. Each refusal is
 * an InstallError thrown before the bridge is touched, so the checks have to stay ahead of the
 * bootloader step. The outside effects go through hooks in InstallOptions, and hooks left empty
 * mostly get defaults built from the update and bridge helpers.
 */
#include "bridge/bridge_update_install.h"

#include <sys/stat.h>

#include <cmath>
#include <regex>

#include "bridge/bridge_fw_trust.h"
#include "bridge/windows_notifications.h"
#include "core/pytext.h"
#include "update/update_database.h"

namespace talvenor::bridge {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The fields each database row is given; a field the channel's list doesn't carry becomes null
// instead of being absent.
const char* const kInfoKeys[] = {"filepath", "nrf_util_path", "sd_version", "app_version", "commit_hash", "hw_version",
                                 "bl_version", "bl_downgradable", "sha256_digest", "size", "root_package_name",
                                 "nrf_util_sha256_digest"};

// Strings come back without quotes; any other JSON value, null included, goes through
// update::literal, so messages and paths can be built whatever type the list holds.
std::string text(const json& v) { return v.is_string() ? v.get<std::string>() : update::literal(v); }

std::string lower(std::string s) { return core::pytext::lower(s); }

}  // namespace

// Tolerates a malformed list: anything but an array yields no rows, and array elements that aren't
// objects are skipped. Keys outside kInfoKeys are dropped before from_dict sees the row.
update::FirmwareDatabase _database_from_entries(const json& entries, const std::string& root) {
  json rows = json::array();
  if (entries.is_array()) {
    for (const auto& e : entries) {
      if (!e.is_object()) continue;
      json row = json::object();
      for (const char* k : kInfoKeys) row[k] = e.contains(k) ? e[k] : json(nullptr);
      rows.push_back(row);
    }
  }
  auto db = update::FirmwareDatabase::from_dict(rows);
  db.remote_root_endpoint = root;
  return db;
}

// Returns the device id, old and new version, channel and package on success, and throws
// otherwise. The options are taken by value because missing hooks are filled in on this copy; the
// default lambdas refer back to it, so they must not outlive the call.
nlohmann::ordered_json install_bridge_firmware(JobContext& ctx, const std::string& device_id, const std::optional<std::string>& channel,
                             const std::string& version, InstallOptions o) {
  // Noted up front because the default fetch and download need the channel's HTTP getter, which
  // exists only once the source has been resolved inside the try block.
  const bool fetch_given = static_cast<bool>(o.fetch), download_given = static_cast<bool>(o.download);
  if (!o.wait_return)
    o.wait_return = [&o](const std::string& id, const std::string& v, const BridgeRecords& r, double t) {
      // Turns the polled JSON into an optional: null, meaning the version was never seen, or any
      // other non-string becomes none.
      auto seen = _wait_for_bridge_version(id, v, r, t, o.dfu.clock ? *o.dfu.clock : core::system_clock(), o.dfu.sleeper);
      return seen.is_string() ? std::optional<std::string>(seen.get<std::string>()) : std::nullopt;
    };
  if (!o.flash) o.flash = [&o](const std::vector<std::string>& cmd, const OnLine& on_line) { _flash(cmd, on_line, o.dfu.run_tool); };
  if (!o.prepare_dir) o.prepare_dir = [](const std::string& f) { return update::ensure_private_dir(f).string(); };
  if (!o.hash_file) o.hash_file = [](const std::string& p) { return update::sha256_of(p); };

  // An identifier with no letter or digit would match any bridge whose
  // serial reads the same after normalisation: refuse it.
  if (_norm_serial(device_id).empty()) throw InstallError("Bridge " + device_id + " is not a bridge identifier.");

  // Waits at most 5 seconds, then holds the lock until the function returns, including the wait
  // for the bridge to come back. The mutex isn't recursive, so no hook may take DFU_LOCK itself.
  std::unique_lock lock(DFU_LOCK(), std::chrono::seconds(5));
  if (!lock.owns_lock())
    throw InstallError("A bridge firmware update is already running on this machine. Wait for it to finish.");

  std::optional<std::string> current_for_report;
  std::optional<FoundBridge> bridge;
  // Can run twice, once before flashing and again from the failure path: the callback is cleared
  // after its first use, even if it threw. Only the callback goes; the bridge's info stays
  // readable.
  auto close_bridge = [&] {
    if (bridge && bridge->close) {
      try {
        bridge->close();
      } catch (...) {
        // Closing quietly: the device is gone either way.
      }
      bridge->close = {};
    }
  };
  // Failures from here on are sent to the report hook. The identifier and lock refusals above are
  // thrown earlier and are not reported.
  try {
    auto source = update::channel_source(update::KIND_BRIDGE, channel, o.channel_url);
    auto getter = source.http_get();
    // The list and the files share one getter, so they are fetched the same way; a hook supplied
    // by the caller is left as it is.
    if (!fetch_given) o.fetch = [getter](const std::string& url) { return update::fetch_json(url, getter); };
    if (!download_given)
      o.download = [getter](const std::string& url, const std::string& dest, const std::string& sha,
                            std::optional<std::uint64_t> size, const update::Progress& progress) {
        return update::download_verified(url, dest, sha, size, progress, getter).string();
      };
    const std::string phrase = source.custom ? "channel at " + source.name : source.name + " channel";
    ctx.progress(2, source.custom ? "Reading the firmware list at " + source.name
                                  : "Reading the " + source.name + " firmware list");
    auto db = _database_from_entries(o.fetch(source.database_url()), source.root);
    ctx.progress(5, "Looking for bridge " + device_id);
    if (!o.find_bridge) throw InstallError("Bridge " + device_id + " is not connected to this machine.");
    bridge = o.find_bridge(device_id);
    if (!bridge) throw InstallError("Bridge " + device_id + " is not connected to this machine.");
    const BridgeCtapInfo& info = bridge->info;
    const std::string current = info.fw_version && !info.fw_version->empty() ? *info.fw_version : "?";
    current_for_report = current;
    // A missing or zero hardware number is treated as 200, and that value then selects the
    // package.
    const std::int64_t hw = info.hw_version_integer && *info.hw_version_integer != 0 ? *info.hw_version_integer : 200;
    const std::string bl = info.bl_version ? std::to_string(*info.bl_version) : "None";
    ctx.log("Bridge " + device_id + ": firmware " + current + ", hardware " + std::to_string(hw) + ", bootloader " + bl);
    if (auto r = update::firmware_line_refusal(version, info.fw_version)) throw InstallError(*r);
    if (!update::version_string_to_tuple(json(version)))
      throw InstallError(core::pytext::repr_str(version) + " is not a bridge firmware version.");
    // An unknown bootloader version is refused just like one below 4: version 3 reads "v3" in the
    // message, a missing one "v?". This path never flashes a bootloader, so it can't raise the
    // version itself.
    if (!info.bl_version || *info.bl_version < 4)
      throw InstallError("This bridge's bootloader (v" + (info.bl_version ? bl : std::string("?")) +
                         ") must be updated first, which only the automatic update does. Set the bridge firmware "
                         "policy to 'latest' once, then install from here.");
    // Compares the requested version with the running one: equal is refused, and older needs
    // allow_downgrade.
    int direction = update::compare_versions(version, current);
    if (direction == 0) throw InstallError("Bridge " + device_id + " already runs " + version + ".");
    if (direction < 0 && !o.allow_downgrade)
      throw InstallError(version + " is older than the " + current + " on the bridge. Confirm the downgrade to install it.");
    update::FirmwareSearch s;
    s.hw_version = hw;
    s.exact_app_version = version;
    s.sd_version = "0.0.0";
    s.no_bl = true;
    auto pkg = db.search_best_firmware(s);
    if (!pkg)
      throw InstallError("The " + phrase + " has no " + version + " package for bridge hardware " + std::to_string(hw) + ".");
    const std::string pkg_version = text(pkg->app_version);
    // The search result is not taken on faith: the package's own version must compare equal to the
    // requested one, and it then goes through the firmware line check again, since that version is
    // what ends up on the bridge.
    if (update::compare_versions(pkg_version, version) != 0)
      throw InstallError("The " + phrase + " answered " + version + " with package " + text(pkg->filepath) + " (" +
                         pkg_version + "). Not flashing.");
    if (auto r = update::firmware_line_refusal(pkg_version, info.fw_version)) throw InstallError(*r);
    ctx.log("Package " + text(pkg->filepath));
    // Done before any download, so a tool digest that isn't accepted costs no traffic; a digest
    // that isn't a string is passed on as none.
    require_pinned_nrfutil(pkg->nrf_util_sha256_digest.is_string()
                               ? std::optional<std::string_view>(pkg->nrf_util_sha256_digest.get_ref<const std::string&>())
                               : std::nullopt);
    const std::string cache = o.prepare_dir(update::cache_dir({".firmware_cache"}).string());
    auto rel = [](const json& v) {
      return v.is_string() ? std::optional<std::string_view>(v.get_ref<const std::string&>()) : std::nullopt;
    };
    // Both relative paths come from the fetched list, so they go through confined_path instead of
    // being joined to the cache folder directly.
    const fs::path pkg_dest = confined_path(cache, rel(pkg->filepath));
    const fs::path tool_dest = confined_path(cache, rel(pkg->nrf_util_path));
    std::optional<std::uint64_t> size;
    // Only a positive integer counts as a size; null, zero or a negative number leaves the
    // download without an expected size.
    if (pkg->size.is_number_integer() && pkg->size.get<std::int64_t>() > 0) size = pkg->size.get<std::uint64_t>();
    // Maps the package download onto 8 to 22 percent of the job: 512 of 1024 KB gives 8 + 14 * 0.5
    // = 15. An unknown or zero total is skipped, which also avoids dividing by zero.
    auto dl_progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
      if (!total || *total == 0) return;
      ctx.progress(8 + 14.0 * static_cast<double>(done) / static_cast<double>(*total),
                   "Downloading " + version + " (" + std::to_string(done / 1024) + " of " + std::to_string(*total / 1024) + " KB)");
    };
    const std::string pkg_path = o.download(source.file_url(text(pkg->filepath)), pkg_dest.string(),
                                            text(pkg->sha256_digest), size, dl_progress);
    ctx.progress(23, "Downloading the flashing tool");
    const std::string tool_path = o.download(source.file_url(text(pkg->nrf_util_path)), tool_dest.string(),
                                             text(pkg->nrf_util_sha256_digest), std::nullopt, {});
    ctx.log("Downloaded and verified (SHA-256) " + text(pkg->filepath) + " and nrfutil");
    // Hashes the files again as they now lie on disk. Both sides are lowercased, so "AB12" matches
    // "ab12". A mismatch stops here, while the bridge still runs its application.
    const std::pair<std::string, json> checks[] = {{pkg_path, pkg->sha256_digest}, {tool_path, pkg->nrf_util_sha256_digest}};
    for (const auto& [path, digest] : checks) {
      std::string want = digest.is_string() ? lower(digest.get<std::string>()) : std::string();
      if (lower(o.hash_file(path)) != want)
        throw InstallError(fs::path(path).filename().string() + " changed on disk after it was verified; not flashing.");
    }
    ::chmod(tool_path.c_str(), 0700);
    ctx.progress(28, "Restarting the bridge into its bootloader");
    std::optional<std::string> port;
    // The hook replaces the whole sequence in the other branch: noting the ports, the toast, the
    // restart and the wait for a new port.
    if (o.enter_dfu) {
      port = o.enter_dfu(*bridge, device_id);
    } else {
      // Ports present now belong to something else.
      std::set<std::string> known = dfu_ports_now(o.dfu);
      try {
        if (o.dfu.warn) {
          o.dfu.warn(device_id, 60);
        } else {
          show_bootloader_warning(device_id, 60);
        }
      } catch (...) {
        // The toast is a courtesy; the install goes on without it.
      }
      // Must come after the known ports were noted; otherwise the bridge's own DFU port could land
      // in that set and the wait would ignore it.
      if (bridge->enter_bootloader) bridge->enter_bootloader();
      port = wait_for_serial_port(o.dfu, DFU_VID, DFU_PID, 60, known);
    }
    close_bridge();
    if (!port || port->empty())
      throw InstallError("The bridge did not come up in its bootloader (no DFU serial port within 60 s). Unplug it "
                         "and plug it back in; it will start its current firmware again.");
    ctx.log("Bootloader on " + *port);
    ctx.progress(30, "Flashing " + version);
    static const std::regex kPercent(R"((\d{1,3})\s*%)");
    // Tool output drives the bar from 30 to 90 percent: "50%" gives 30 + 0.6 * 50 = 60. The
    // pattern takes at most three digits, so stoi can't overflow, and values over 100 are capped.
    // Lines without a percentage are logged unless they start with "[".
    auto on_line = [&](const std::string& line) {
      std::smatch m;
      if (std::regex_search(line, m, kPercent)) {
        ctx.progress(30 + 0.6 * std::min(100, std::stoi(m[1].str())), "Flashing " + version);
      } else if (!line.starts_with("[")) {
        ctx.log("nrfutil: " + line);
      }
    };
    o.flash(flash_command(tool_path, pkg_path, *port), on_line);
    ctx.progress(92, "Waiting for the bridge to start " + version);
    // Without bridge_records there is nothing to poll, so the requested version stands and the
    // result rests on the flash having finished without an error.
    std::optional<std::string> seen = version;
    if (o.bridge_records) seen = o.wait_return(device_id, version, o.bridge_records, BRIDGE_RETURN_TIMEOUT_SEC);
    // Covers both a bridge that never showed up and one that came back with a different version;
    // the message tells them apart.
    if (!seen || seen->empty() || update::compare_versions(*seen, version) != 0) {
      std::string detail = seen && !seen->empty() ? "reports " + *seen
                                                  : "has not come back within " +
                                                        std::to_string(static_cast<int>(BRIDGE_RETURN_TIMEOUT_SEC)) + " s";
      throw InstallError("The flash finished but the bridge " + detail +
                         ". Unplug it and plug it back in, then check its version here.");
    }
    nlohmann::ordered_json result = {{"device_id", device_id}, {"from", current}, {"to", *seen}, {"channel", source.name},
                   {"package", text(pkg->filepath)}};
    if (o.report) o.report(device_id, current, version, "success", std::nullopt);
    ctx.progress(100, "Bridge " + device_id + " now runs " + *seen);
    return result;
  } catch (const std::exception& e) {
    // Releases the connection when the failure came before the normal close; after it, this does
    // nothing.
    close_bridge();
    if (o.report) {
      try {
        o.report(device_id, std::nullopt, version, "failure", std::string(e.what()));
      } catch (...) {
        // The failure itself is what the caller gets.
      }
    }
    // The inner handler has ended by now, so this rethrows the original exception with its type
    // intact, not an error from the report hook.
    throw;
  }
}

}  // namespace talvenor::bridge
