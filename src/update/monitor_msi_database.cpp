// Installer version monitor: the channel's installer database over two
// transports, and the pass-through to the checker's attempt ledger.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/http_client.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "settings/qdm_gate.h"
#include "update/monitor_msi.h"
#include "update/update_hosts.h"

namespace talvenor::update {

using Json = nlohmann::ordered_json;
namespace http = core::http;

namespace {

core::logging::Logger& log() { return core::logging::get_logger(MONITOR_MSI_LOGGER); }

// A transport's answer that is JSON but not an array.
class NotAList : public std::runtime_error {
 public:
  NotAList() : std::runtime_error("not a JSON list") {}
};

class UnicodeDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One hop: the monitor follows redirects itself.
http::RequestOptions hop_options(const GetRequest& request) {
  http::RequestOptions o = request_options(request);
  o.allow_redirects = false;
  return o;
}

}  // namespace

Getter monitor_session_transport() {
  auto session = std::make_shared<http::Session>(settings::transport_guard());
  return [session](const std::string& url, const GetRequest& request) {
    return session->get(url, hop_options(request));
  };
}

Getter monitor_opener_transport() {
  return [](const std::string& url, const GetRequest& request) {
    http::Response r = http::get(settings::transport_guard(), url, hop_options(request));
    if (r.status_code >= 400) {
      throw http::HttpError(core::pytext::format("HTTP Error %d: %s", r.status_code, r.reason), r.status_code);
    }
    return r;
  };
}

std::string error_kind(const std::exception& e) {
  if (dynamic_cast<const http::Cancelled*>(&e)) return "Cancelled";
  if (dynamic_cast<const http::ConnectTimeout*>(&e)) return "ConnectTimeout";
  if (dynamic_cast<const http::SslError*>(&e)) return "SslError";
  if (dynamic_cast<const http::ProxyError*>(&e)) return "ProxyError";
  if (dynamic_cast<const http::ConnectionError*>(&e)) return "ConnectionError";
  if (dynamic_cast<const http::Timeout*>(&e)) return "Timeout";
  if (dynamic_cast<const http::TooManyRedirects*>(&e)) return "TooManyRedirects";
  if (dynamic_cast<const http::InvalidUrl*>(&e)) return "InvalidUrl";
  if (dynamic_cast<const http::InvalidHeader*>(&e)) return "InvalidHeader";
  if (dynamic_cast<const http::HttpError*>(&e)) return "HttpError";
  if (dynamic_cast<const http::JsonError*>(&e)) return "JsonError";
  if (dynamic_cast<const http::RequestError*>(&e)) return "RequestError";
  if (dynamic_cast<const NothingPublished*>(&e)) return "NothingPublished";
  if (dynamic_cast<const CatalogError*>(&e)) return "CatalogError";
  if (dynamic_cast<const UnicodeDecodeError*>(&e)) return "UnicodeDecodeError";
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  return "Error";
}

std::string database_address(std::string_view channel_url) {
  auto parts = http::urlsplit(channel_url);
  if (!parts) return std::string(channel_url);
  // The parameters of the last path segment stay apart from the path.
  std::string path = parts->path;
  std::string params;
  const auto last_slash = path.rfind('/');
  const auto semi = path.find(';', last_slash == std::string::npos ? 0 : last_slash);
  if (semi != std::string::npos) {
    params = path.substr(semi + 1);
    path.resize(semi);
  }
  if (path.ends_with(INSTALLER_DATABASE_NAME)) return std::string(channel_url);
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/";
  path += INSTALLER_DATABASE_NAME;
  std::string out;
  if (!parts->scheme.empty()) out = parts->scheme + ":";
  out += "//" + parts->netloc + path;
  if (!params.empty()) out += ";" + params;
  if (!parts->query.empty()) out += "?" + parts->query;
  if (!parts->fragment.empty()) out += "#" + parts->fragment;
  return out;
}

Json MsiVersionMonitor::fetch_with(std::string_view label, const Getter& raw, const std::string& url,
                                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  GetRequest request;
  request.timeout_sec = DATABASE_FETCH_TIMEOUT_SEC;
  request.max_bytes = DATABASE_MAX_BYTES;
  request.headers.set("Cache-Control", "no-cache");
  request.deadline = deadline;
  {
    std::lock_guard lock(stop_mu_);
    request.cancel = stop_source_.get_token();
  }
  http::Response r = guarded_get(std::string(KIND_DURER), raw)(url, request);
  if (label == TRANSPORT_HTTP_CLIENT) {
    if (r.status_code != 200) throw http::HttpError("HTTP " + std::to_string(r.status_code), r.status_code);
  } else if (!core::pytext::is_valid_utf8(r.content)) {
    throw UnicodeDecodeError("'utf-8' codec can't decode the response body");
  }
  return r.json();
}

std::optional<Json> MsiVersionMonitor::_load_database_from_url() {
  const std::string url = database_address(_get_update_url());
  _record_check({.url = url});
  if (!update_url_allowed(url)) {
    bool say = false;
    {
      std::lock_guard lock(state_mu_);
      if (refused_channel_logged_ != url) {
        refused_channel_logged_ = url;
        say = true;
      }
    }
    if (say) log().error("Durer update refused: %s: %s", std::string(CHANNEL_REFUSED_TEXT), url);
    _record_check({.error = std::string(CHANNEL_REFUSED_TEXT)});
    return std::nullopt;
  }
  std::vector<std::string> errors;
  // Both transports share the one bound: a channel that trickles its list
  // cannot hold a caller that must end (the update command).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options_.catalog_deadline_sec)
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(*options_.catalog_deadline_sec));
  const std::pair<std::string_view, const Getter*> transports[] = {{TRANSPORT_HTTP_CLIENT, &http_client_},
                                                                   {TRANSPORT_URL_OPENER, &url_opener_}};
  for (const auto& [label, raw] : transports) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      errors.push_back(std::string(label) + ": Timeout: not tried, the list's deadline of " +
                       core::pytext::repr_float(*options_.catalog_deadline_sec) + " seconds has passed");
      continue;
    }
    Json doc;
    try {
      doc = fetch_with(label, *raw, url, deadline);
    } catch (const http::Cancelled&) {
      // The monitor stops: not a failure of the channel.
      log().info("Update database fetch via %s abandoned: the monitor stops", std::string(label));
      return std::nullopt;
    } catch (const std::exception& e) {
      errors.push_back(std::string(label) + ": " + error_kind(e) + ": " + e.what());
      log().warning("Update database fetch via %s failed: %s", std::string(label), std::string(e.what()));
      continue;
    }
    if (!doc.is_array()) {
      errors.push_back(std::string(label) + ": not a JSON list");
      continue;
    }
    log().info("Database loaded successfully from %s (via %s)", url, std::string(label));
    _record_check({.transport = std::string(label)});
    return doc;
  }
  std::string detail;
  for (const auto& e : errors) detail += (detail.empty() ? "" : "; ") + e;
  log().error("Failed to load update database from %s: %s", url, detail);
  _record_check({.error = detail});
  return std::nullopt;
}

std::optional<std::string> MsiVersionMonitor::get_installer_hash(const std::string& local_path,
                                                                 const Json& installer_info) {
  return update_checker->get_installer_hash(local_path, installer_info);
}

std::int64_t MsiVersionMonitor::increment_install_attempt(const std::string& local_path,
                                                          const Json& installer_info) {
  return update_checker->increment_install_attempt(local_path, installer_info);
}

std::int64_t MsiVersionMonitor::get_install_attempts(const std::string& local_path, const Json& installer_info) {
  return update_checker->get_install_attempts(local_path, installer_info);
}

int MsiVersionMonitor::clear_old_attempts() { return update_checker->clear_old_attempts(); }

}  // namespace talvenor::update
