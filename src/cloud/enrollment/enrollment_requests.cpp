// The enrollment service's console requests, stored state and machine facts.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "cloud/enrollment/enrollment.h"
#include "cloud/enrollment/enrollment_internal.h"
#include "cloud/enrollment/enrollment_lib_challenge.h"
#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/pytext.h"
#include "settings/qdm_http.h"

namespace talvenor::cloud {

using enrollment_detail::log;

namespace enrollment_detail {

std::optional<std::string> system_hostname() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
  return std::string(buf.data());
}

namespace {

std::optional<std::string> first_interface_mac() {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator("/sys/class/net", ec)) names.push_back(e.path());
  std::sort(names.begin(), names.end());
  for (const fs::path& dir : names) {
    std::ifstream flags_in(dir / "flags");
    unsigned long flags = 0;
    std::string flags_text;
    if (flags_in >> flags_text) flags = std::strtoul(flags_text.c_str(), nullptr, 16);
    if (flags & 0x8) continue;  // IFF_LOOPBACK
    std::ifstream addr_in(dir / "address");
    std::string addr;
    if (!(addr_in >> addr)) continue;
    std::string hex;
    for (char c : addr) {
      if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
    }
    if (hex.size() != 12 || hex == "000000000000") continue;
    return hex;
  }
  return std::nullopt;
}

std::string random_node() {
  std::array<std::uint8_t, 6> b{};
  core::random_bytes(b);
  b[0] |= 0x01;  // the multicast bit marks a node that is no adapter's address
  return core::hex_encode(std::span<const std::uint8_t>(b));
}

}  // namespace

std::string system_node_id() {
  if (auto mac = first_interface_mac()) return *mac;
  static const std::string drawn = random_node();
  return drawn;
}

}  // namespace enrollment_detail

std::pair<int, Json> EnrollmentService::_post(std::string_view path, const Json& body) {
  bool json_object = false;
  return post_impl(path, body, json_object);
}

std::pair<int, Json> EnrollmentService::post_impl(std::string_view path, const Json& body, bool& json_object) {
  json_object = false;
  if (!_ctx()) throw std::logic_error("enrollment request before the service was started");
  const std::string address = deps_.url(path);  // no console address: the error reaches the step
  core::http::RequestOptions o;
  o.json = body;
  o.timeout = core::http::Seconds(POST_TIMEOUT_SEC);
  o.verify = true;
  // A stop ends the request under way instead of waiting out a console
  // that trickles its answer under the stall bound.
  o.cancel = _cancel.load()->get_token();
  core::http::Response r;
  try {
    if (deps_.transport) {
      r = deps_.transport(address, o);
    } else {
      std::function<core::http::Response(const std::string&, const core::http::RequestOptions&)> post;
      {
        std::lock_guard lk(session_mu_);
        if (!session_post_) {
          auto session = std::make_shared<settings::qdm_http::GatedSession>();
          session_post_ = [session](const std::string& u, const core::http::RequestOptions& opts) {
            return session->post(u, opts);
          };
        }
        post = session_post_;
      }
      r = post(address, o);
    }
  } catch (const core::http::RequestError& e) {
    log().debug("http_error", {{"err", e.what()}});
    return {0, Json::object()};
  }
  std::optional<Json> j = core::json::try_parse(r.content);
  if (j && j->is_object()) {
    json_object = true;
    return {r.status_code, std::move(*j)};
  }
  return {r.status_code, Json{{"raw", r.content}}};
}

std::pair<std::optional<std::string>, std::string> EnrollmentService::_fetch_challenge() {
  auto [status, resp] = _post("/auth/challenge", Json::object());
  if (status == 200) {
    _last_contact_at.store(wall());
    const Json* id = core::json::member(resp, "challenge_id");
    const Json* nonce = core::json::member(resp, "nonce");
    if (!id) throw std::runtime_error("challenge answer lacks challenge_id");
    if (!nonce || !nonce->is_string()) throw std::runtime_error("challenge answer lacks a nonce text");
    core::LenientBase64 n = core::base64_decode_lenient(nonce->get_ref<const std::string&>());
    if (!n.bytes) throw std::runtime_error("challenge nonce: " + n.reason);
    if (id->is_null()) return {std::nullopt, *n.bytes};
    if (!id->is_string()) throw std::runtime_error("challenge_id is not a text");
    return {id->get<std::string>(), *n.bytes};
  }
  _note(status == 0 ? "unreachable" : status == 429 ? "rate_limited" : "error", status);
  return {std::nullopt, std::string()};
}

std::string EnrollmentService::_domain_tagged_nonce(std::string_view nonce) {
  std::string out = enrollment_lib::challenge::DOMAIN_TAG;
  out.append(nonce);
  return out;
}

std::vector<cert_store::MachineCert> EnrollmentService::_list_adcs_certs() {
  try {
    cert_store::MachineCertList list = deps_.list_certs();
    if (!list) return {};
    return *list;
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "adcs_list_lookup_failed");
    return {};
  }
}

cert_store::MachineCertPtr EnrollmentService::_try_get_adcs_cert() {
  try {
    if (cert_store::MachineCertPtr c = deps_.find_cert()) return c;
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "adcs_cert_lookup_failed");
  }
  try {
    std::optional<entra_status::EntraStatus> st = deps_.entra_status();
    if (st && st->is_azure_ad_joined && st->device_cert_thumbprint && !st->device_cert_thumbprint->empty()) {
      if (deps_.entra_cert_der(*st->device_cert_thumbprint)) {
        auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
        log().info("entra_cert_found_but_signer_not_wired",
                   {{"device_id", opt(st->device_id)}, {"tenant_id", opt(st->tenant_id)}});
      }
    }
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "entra_cert_lookup_failed");
  }
  return nullptr;
}

namespace {

// What stands at the state's name when it is not a file; empty for a file or nothing.
std::string not_a_file(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st) || fs::is_regular_file(st)) return {};
  switch (st.type()) {
    case fs::file_type::directory: return "a folder, not a file";
    case fs::file_type::symlink: return "a symbolic link, not a file";
    case fs::file_type::fifo: return "a pipe, not a file";
    case fs::file_type::socket: return "a socket, not a file";
    default: return "a device or other entry, not a file";
  }
}

}  // namespace

std::optional<EnrollmentState> EnrollmentService::_load_state() const {
  std::shared_ptr<KeyStore> store = _store();
  if (!store) return std::nullopt;
  // A damaged state, or an entry at its name that is no readable file, would
  // stop enrollment at every pass: it is kept aside for a person, and the
  // machine enrols afresh as a new one. Not read first when it is no file: a
  // pipe would hold the read.
  std::string damage = not_a_file(store->state_path);
  if (damage.empty()) {
    try {
      std::optional<EnrollmentState> state = store->load_state();
      state_refusal_.cleared();
      return state;
    } catch (const std::invalid_argument& e) {
      damage = e.what();
    } catch (const core::FileError& e) {
      const int n = e.error_number();
      if (n != EACCES && n != EPERM && n != EISDIR) {
        // A read the machine refused for now (a failing disk, no descriptor left): the
        // file may be whole, so it stays; the ticks wait for it.
        if (state_refusal_.refused(e.what()))
          log().error("enrollment_state_unreadable",
                      {{"file", store->state_path.string()}, {"error", e.what()}, {"retry", "at each tick"}});
        throw enrollment_detail::StateUnusable(e.what());
      }
      damage = e.what();
    }
  }
  try {
    if (const auto aside = store->set_state_aside(static_cast<std::int64_t>(wall()))) {
      log().warning("enrollment_state_unreadable_set_aside",
                    {{"file", store->state_path.string()}, {"kept_as", aside->string()}, {"error", damage}});
    }
  } catch (const std::filesystem::filesystem_error& e) {
    const std::string why = damage + "; it cannot be moved aside: " + e.code().message();
    if (state_refusal_.refused(why))
      log().error("enrollment_state_unreadable",
                  {{"file", store->state_path.string()}, {"error", why}, {"retry", "at each tick until it is moved or put right"}});
    throw enrollment_detail::StateUnusable(why);
  }
  state_refusal_.cleared();
  // Another writer may have stored a state since; one damaged again is no longer ours to move.
  try {
    return store->load_state();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string EnrollmentService::_machine_id() const {
  try {
    if (auto hive = deps_.registry()) {
      if (auto v = hive->find_value(platform::HKLM, REGISTRY_DURER_PATH, "MachineId")) {
        std::string text;
        if (v->type == platform::REG_DWORD || v->type == platform::REG_QWORD) {
          text = std::to_string(v->as_qword());
        } else if (v->is_string()) {
          text = std::string(core::pytext::strip(v->as_string()));
        }
        if (!text.empty() && text != "0") return text;
      }
    }
  } catch (...) {
    // Any failure of the registry source falls to the next one, silently.
  }
  try {
    if (auto s = _load_state()) {
      std::string id(core::pytext::strip(s->machine_id));
      if (!id.empty()) return id;
    }
  } catch (...) {
    // An unreadable state counts as none here.
  }
  return deps_.hostname().value_or("") + "-" + deps_.node_id();
}

Json EnrollmentService::_machine_info() const {
  try {
    return deps_.machine_info();
  } catch (...) {
    Json fallback;
    fallback["machine_id"] = _machine_id();
    fallback["hostname"] = deps_.hostname().value_or("");
    fallback["durer_version"] = "v2";
    return fallback;
  }
}

}  // namespace talvenor::cloud
