// Installer version monitor: the verified installer download and the update
// events sent to the console.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/http_client.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "update/monitor_msi.h"
#include "update/private_download.h"

namespace talvenor::update {

namespace fs = std::filesystem;
namespace http = core::http;
using Json = nlohmann::ordered_json;

namespace {

core::logging::Logger& log() { return core::logging::get_logger(MONITOR_MSI_LOGGER); }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The text of a member, "" when it is missing or not text.
std::string text_member(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The file a transport writes: created or emptied on first use.
class Sink {
 public:
  explicit Sink(std::string path) : path_(std::move(path)) {}
  void open() {
    if (out_.is_open()) return;
    out_.open(path_, std::ios::binary | std::ios::trunc);
    if (!out_) throw fs::filesystem_error("open", path_, std::make_error_code(std::errc::permission_denied));
  }
  void write(std::string_view chunk) {
    open();
    out_.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out_) throw fs::filesystem_error("write", path_, std::make_error_code(std::errc::io_error));
  }
  void close() {
    open();
    out_.close();
    if (!out_) throw fs::filesystem_error("close", path_, std::make_error_code(std::errc::io_error));
  }

 private:
  std::string path_;
  std::ofstream out_;
};

// Removes a fresh download folder unless the download in it was kept.
class FolderGuard {
 public:
  explicit FolderGuard(fs::path dir) : dir_(std::move(dir)) {}
  ~FolderGuard() {
    if (keep_) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void keep() { keep_ = true; }

 private:
  fs::path dir_;
  bool keep_ = false;
};

}  // namespace

void MsiVersionMonitor::set_mqtt_source(MqttSource source) {
  std::lock_guard lock(state_mu_);
  mqtt_source_ = std::move(source);
}

std::shared_ptr<UpdateEventClient> MsiVersionMonitor::_mqtt_client() const {
  MqttSource source;
  {
    std::lock_guard lock(state_mu_);
    source = mqtt_source_;
  }
  return source ? source() : nullptr;
}

void MsiVersionMonitor::_mqtt_publish_update(std::string_view change, const Json& target_version,
                                             const Json& fields) {
  try {
    auto client = _mqtt_client();
    if (!client || !client->enabled()) return;
    Json body = Json::object();
    body["change"] = change;
    body["timestamp"] = static_cast<std::int64_t>(std::floor(clock_->time()));
    const bool given = !target_version.is_null() && !(target_version.is_string() && target_version.get_ref<const std::string&>().empty()) &&
                       !(target_version.is_boolean() && !target_version.get<bool>());
    if (given) body["target_version"] = target_version;
    if (fields.is_object())
      for (const auto& [k, v] : fields.items()) body[k] = v;
    Json event = Json::object();
    event["event_type"] = "durer_update";
    event["event"] = std::move(body);
    event["timestamp"] = static_cast<std::int64_t>(std::floor(clock_->time()));
    client->publish_event(event);
  } catch (...) {
    // Events are advisory: a lost one never stops an update.
  }
}

void MsiVersionMonitor::report_progress(std::int64_t block_num, std::int64_t block_size,
                                        std::int64_t total_size) const {
  if (total_size <= 0) return;
  double percent = static_cast<double>(block_num) * static_cast<double>(block_size) * 100.0 /
                   static_cast<double>(total_size);
  if (percent > 100.0) percent = 100.0;
  if (std::fmod(percent, 10.0) == 0.0) log().info("Download progress: %.1f%%", percent);
}

void MsiVersionMonitor::download_with(std::string_view label, const Getter& raw, const std::string& url,
                                      const std::string& local_path) {
  const bool opener = label == TRANSPORT_URL_OPENER;
  const std::int64_t block = opener ? URL_OPENER_BLOCK_BYTES : HTTP_CLIENT_BLOCK_BYTES;
  Sink sink(local_path);
  std::int64_t total = opener ? -1 : 0;
  std::int64_t blocks = 0;
  std::int64_t pending = 0;
  bool started = false;
  auto start = [&](const http::Headers& headers) {
    if (started) return;
    started = true;
    if (auto cl = headers.get("Content-Length"); cl && !cl->empty()) {
      auto n = core::pytext::parse_int(*cl);
      if (!n) throw std::invalid_argument("invalid literal for int() with base 10: " + core::pytext::repr_str(*cl));
      total = *n;
    }
    sink.open();
    if (opener) report_progress(0, block, total);
  };
  GetRequest request;
  request.timeout_sec = opener ? OPENER_DOWNLOAD_TIMEOUT_SEC : INSTALLER_DOWNLOAD_TIMEOUT_SEC;
  request.max_bytes = DOWNLOAD_MAX_BYTES;
  request.pace_floor = options_.installer_floor;
  {
    std::lock_guard lock(stop_mu_);
    request.cancel = stop_source_.get_token();
  }
  request.on_body_head = [&](int, const http::Headers& headers) { start(headers); };
  request.on_body = [&](std::string_view chunk) {
    if (chunk.empty()) return;
    start({});
    sink.write(chunk);
    // Progress counts whole blocks of the transport's block size.
    for (pending += static_cast<std::int64_t>(chunk.size()); pending >= block; pending -= block)
      report_progress(++blocks, block, total);
  };
  http::Response r = guarded_get(std::string(KIND_DURER), raw)(url, request);
  if (!opener && r.status_code != 200) throw http::HttpError("HTTP " + std::to_string(r.status_code), r.status_code);
  start(r.headers);
  // A transport that did not stream hands the body over whole.
  if (!r.content.empty()) request.on_body(r.content);
  if (pending > 0) report_progress(++blocks, block, total);
  sink.close();
}

std::optional<std::string> MsiVersionMonitor::_download_installer(const Json& installer) {
  if (installer.is_null() || (installer.is_object() && installer.empty()) || !installer.is_object()) {
    log().error("No installer information provided");
    return std::nullopt;
  }
  const Json filepath = installer.contains("filepath") ? installer["filepath"] : Json(nullptr);
  if (filepath.is_null() || (filepath.is_string() && filepath.get_ref<const std::string&>().empty())) {
    log().error("No filepath in installer information");
    return std::nullopt;
  }
  const auto source = installer_source(
      filepath.is_string() ? std::optional<std::string_view>(filepath.get_ref<const std::string&>()) : std::nullopt,
      _get_update_url());
  if (!source.url || !source.name) {
    const std::string quoted = filepath.is_string() ? core::pytext::repr_str(filepath.get<std::string>()) : filepath.dump();
    log().error("Durer update refused: installer filepath %s is neither a bare file name nor an https URL on an "
                "allowed update host (DurerUpdateHosts)",
                quoted);
    return std::nullopt;
  }
  const std::string expected = lower(text_member(installer, "sha256_digest"));
  if (expected.empty()) {
    log().error("Durer update refused: the installer entry has no sha256_digest");
    return std::nullopt;
  }

  std::optional<std::string> earlier;
  {
    std::lock_guard lock(state_mu_);
    if (auto it = own_downloads_.find(*source.name); it != own_downloads_.end()) earlier = it->second;
  }
  if (earlier && is_own(*earlier)) {
    std::error_code ec;
    if (fs::is_regular_file(*earlier, ec)) {
      try {
        if (sha256_of(*earlier) == expected) {
          log().info("Reusing installer downloaded earlier: %s", *earlier);
          return earlier;
        }
      } catch (const std::exception&) {
        // An unreadable copy is downloaded again.
      }
    }
  }

  fs::path dir;
  try {
    dir = new_private_dir();
  } catch (const std::exception& e) {
    log().error("Durer update refused: no private download folder: %s", std::string(e.what()));
    return std::nullopt;
  }
  FolderGuard guard(dir);
  const std::string local_path = (dir / *source.name).string();
  log().info("Downloading to private folder: %s", local_path);
  try {
    log().info("Downloading %s", *source.url);
    _mqtt_publish_update("DOWNLOAD_START", installer.contains("version") ? installer["version"] : Json(nullptr));
    std::vector<std::string> errors;
    bool done = false;
    const std::pair<std::string_view, const Getter*> transports[] = {{TRANSPORT_HTTP_CLIENT, &http_client_},
                                                                     {TRANSPORT_URL_OPENER, &url_opener_}};
    // A server that kept one transport under the floor is not given the other's
    // window too: the command that waits on it ends after one.
    bool too_slow = false;
    for (const auto& [label, raw] : transports) {
      if (too_slow) {
        errors.push_back(std::string(label) + ": Timeout: not tried, the installer came slower than " +
                         std::to_string(options_.installer_floor.bytes_per_sec) + " bytes a second over " +
                         core::pytext::repr_float(options_.installer_floor.window.count()) + " seconds");
        continue;
      }
      try {
        download_with(label, *raw, *source.url, local_path);
        log().info("Download completed: %s (via %s)", local_path, std::string(label));
        done = true;
        break;
      } catch (const http::Cancelled&) {
        // The service is stopping: no second transport, no error line.
        log().info("Installer download abandoned: the monitor is stopping");
        return std::nullopt;
      } catch (const std::exception& e) {
        too_slow = dynamic_cast<const http::TooSlow*>(&e) != nullptr;
        errors.push_back(std::string(label) + ": " + error_kind(e) + ": " + e.what());
        log().warning("Installer download via %s failed: %s", std::string(label), std::string(e.what()));
      }
    }
    if (!done) {
      std::string joined;
      for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
      log().error("Error downloading %s: %s", *source.url, joined);
      return std::nullopt;
    }
    const std::string got = sha256_of(local_path);
    if (got != expected) {
      log().error("Downloaded installer hash mismatch. Expected: %s, Got: %s. Not installing it.", expected, got);
      return std::nullopt;
    }
    register_download(local_path, expected);
    {
      std::lock_guard lock(state_mu_);
      own_downloads_[*source.name] = local_path;
    }
    guard.keep();
    return local_path;
  } catch (const std::exception& e) {
    log().error("Error downloading installer: %s", std::string(e.what()));
    return std::nullopt;
  }
}

}  // namespace talvenor::update
