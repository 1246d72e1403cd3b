// The console's "/badgelink/" calls and the byte, identifier and MAC helpers
// they share with the rest of the console client.

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "badge/link/badgelink_durer.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "machine/minted_token.h"
#include "settings/qdm_http.h"
#include "settings/settings_client.h"

namespace talvenor::badge::badgelink_durer {
namespace {

namespace logging = core::logging;
namespace pytext = core::pytext;

logging::Logger& log() { return logging::get_logger(LOGGER_NAME); }

const char* const HEX_UPPER = "0123456789ABCDEF";

std::string hex_with(const Bytes& mac, bool upper, const char* sep) {
  static const char* const lower_digits = "0123456789abcdef";
  const char* digits = upper ? HEX_UPPER : lower_digits;
  std::string out;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i != 0) out += sep;
    out.push_back(digits[mac[i] >> 4]);
    out.push_back(digits[mac[i] & 0x0F]);
  }
  return out;
}

[[noreturn]] void bad_command_id(const std::string& id) {
  throw std::invalid_argument("bad command id " + pytext::repr_str(id));
}

void check_command_id(const std::string& id) {
  if (!valid_identifier(id)) bad_command_id(id);
}

// The member's text, or "" when it is absent or false.
std::string text_or_empty(const Json& answer, std::string_view key) {
  if (!answer.is_object()) throw std::out_of_range("answer is not an object");
  const auto it = answer.find(key);
  if (it == answer.end() || !truthy(*it)) return {};
  return json_text(*it);
}

// A required member; std::out_of_range (a missing-key error) when absent.
const Json& required(const Json& answer, std::string_view key) {
  if (!answer.is_object()) throw std::out_of_range("answer is not an object");
  const auto it = answer.find(key);
  if (it == answer.end()) throw std::out_of_range(pytext::repr_str(key));
  return *it;
}

// A member that may be absent (null then).
Json member(const Json& answer, std::string_view key) {
  if (!answer.is_object()) throw std::out_of_range("answer is not an object");
  const auto it = answer.find(key);
  return it == answer.end() ? Json() : *it;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string _b64(const Bytes& data) { return core::base64_encode(std::span<const std::uint8_t>(data)); }

Bytes _b64d(const Json& value) {
  if (!value.is_string()) throw std::invalid_argument("expected base64");
  const std::optional<std::string> raw = core::base64_decode(value.get_ref<const std::string&>());
  if (!raw) throw std::invalid_argument("expected base64");
  return Bytes(raw->begin(), raw->end());
}

bool valid_identifier(std::string_view id) {
  if (id.empty() || !pytext::is_valid_utf8(id)) return false;
  for (const char32_t cp : pytext::decode_surrogateescape(id)) {
    if (!pytext::is_alnum(cp)) return false;
  }
  return true;
}

std::string path_segment(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(HEX_UPPER[c >> 4]);
      out.push_back(HEX_UPPER[c & 0x0F]);
    }
  }
  return out;
}

std::string json_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return pytext::str(pytext::PyValue(value));
}

bool truthy(const Json& value) { return core::json::truthy(value); }

Bytes parse_mac_text(const Json& value) {
  std::string text = json_text(value);
  std::erase(text, ':');
  const std::string raw = pytext::bytes_fromhex(text);
  return Bytes(raw.begin(), raw.end());
}

std::string mac_upper(const Bytes& mac) { return hex_with(mac, true, ""); }
std::string mac_lower(const Bytes& mac) { return hex_with(mac, false, ""); }
std::string mac_colons(const Bytes& mac) { return hex_with(mac, true, ":"); }

// ---------------------------------------------------------------- _qdm_post

Json _qdm_post(const std::string& path, const Json& body, const QdmPostDeps& deps) {
  const std::optional<std::string> token =
      deps.auth_token ? deps.auth_token() : settings::settings_client::_get_auth_token();
  if (!token || token->empty()) throw std::runtime_error("no machine token yet");
  const std::string url = deps.url ? deps.url(path) : settings::qdm_http::url(path);
  const auto send = [&](const std::string& bearer) {
    if (deps.send) return deps.send(url, body, bearer, deps.timeout);
    // A new gated session for every POST: nothing is shared between calls.
    settings::qdm_http::GatedSession session = settings::qdm_http::session();
    core::http::RequestOptions options;
    options.json = body;
    options.timeout = core::http::Seconds(deps.timeout);
    options.verify = true;
    options.headers.set("Authorization", "Bearer " + bearer);
    options.tls_context = deps.tls_context;
    options.proxy = deps.proxy;
    options.cancel = deps.cancel;
    options.upload = core::http::UploadAnswer::json;  // a login page is no answer of the console
    return session.post(url, options);
  };
  core::http::Response answer = send(*token);
  if (answer.status_code == 401) {
    const std::string reason = "QDM refused the bearer on " + path;
    const std::optional<std::string> fresh =
        deps.refresh ? deps.refresh(token, reason) : machine::minted_token::refresh(token, reason);
    if (fresh && !fresh->empty()) {
      log().warning("badgelink: QDM refused this machine's bearer on %s; minted a new one", path);
      answer = send(*fresh);
    }
  }
  if (answer.status_code >= 400) answer.raise_for_status();
  return answer.json();
}

// ---------------------------------------------------------------- endpoints

ConsoleCalls::ConsoleCalls(QdmPost post) : post_(std::move(post)) {
  if (!post_) {
    own_post_ = true;
    post_ = [](const std::string& path, const Json& body) { return _qdm_post(path, body); };
  }
}

Json ConsoleCalls::post(const std::string& path, const Json& body, std::stop_token cancel) const {
  if (!own_post_) return post_(path, body);
  QdmPostDeps deps;
  deps.cancel = std::move(cancel);
  return _qdm_post(path, body, deps);
}

Bytes ConsoleCalls::_clock_from_qdm(const Bytes& nonce) const {
  Json body = Json::object();
  if (!nonce.empty()) body["nonce"] = _b64(nonce);
  return _b64d(required(post_("/badgelink/clock", body), "envelope"));
}

Bytes ConsoleCalls::membership_from_qdm(const Bytes& owner_pub) const {
  const Json answer = post_("/badgelink/membership", Json{{"owner_pub", _b64(owner_pub)}});
  return _b64d(required(answer, "membership"));
}

std::pair<CommandList, Bytes> ConsoleCalls::fetch_commands(const Bytes& owner_pub) const {
  const Json answer = post_("/badgelink/commands", Json{{"owner_pub", _b64(owner_pub)}});
  CommandList commands;
  const Json items = member(answer, "commands");
  if (truthy(items)) {
    if (!items.is_array()) throw std::invalid_argument("commands is not a list");
    for (const Json& item : items) {
      const std::string id = text_or_empty(item, "command_id");
      check_command_id(id);
      if (truthy(member(item, "critical"))) {
        commands.emplace_back(id, std::nullopt);
      } else {
        commands.emplace_back(id, _b64d(member(item, "command")));
      }
    }
  }
  const Json nonce = member(answer, "status_nonce");
  Bytes status_nonce;
  if (truthy(nonce)) status_nonce = _b64d(nonce);
  return {std::move(commands), std::move(status_nonce)};
}

CommandList ConsoleCalls::commands_from_qdm(const Bytes& owner_pub) const { return fetch_commands(owner_pub).first; }

Json ConsoleCalls::status_to_qdm(const Bytes& owner_pub, const Bytes& nonce, const Bytes& signed_status) const {
  return post_("/badgelink/status",
               Json{{"owner_pub", _b64(owner_pub)}, {"nonce", _b64(nonce)}, {"status", _b64(signed_status)}});
}

Bytes ConsoleCalls::sign_command_from_qdm(const std::string& command_id, const Bytes& nonce) const {
  check_command_id(command_id);
  const Json answer =
      post_("/badgelink/commands/" + path_segment(command_id) + "/sign", Json{{"nonce", _b64(nonce)}});
  return _b64d(member(answer, "command"));
}

std::optional<FirmwareAuthorization> ConsoleCalls::firmware_authorization_from_qdm(const Json& push_command_id) const {
  Json answer;
  try {
    answer = post_("/badgelink/firmware/authorize", Json{{"command_id", json_text(push_command_id)}});
  } catch (const core::http::HttpError& e) {
    if (e.status_code == 404) return std::nullopt;
    throw;
  }
  FirmwareAuthorization record;
  record.command_id = text_or_empty(answer, "command_id");
  check_command_id(record.command_id);
  record.command = _b64d(member(answer, "command"));
  record.sha256 = pytext::lower(text_or_empty(answer, "sha256"));
  record.mac = text_or_empty(answer, "mac");
  return record;
}

void ConsoleCalls::command_result_to_qdm(const std::string& command_id, const std::optional<Bytes>& reply,
                                         std::optional<std::int64_t> sw) const {
  check_command_id(command_id);
  Json body = Json::object();
  if (reply) {
    body["reply"] = _b64(*reply);
  } else if (sw) {
    body["sw"] = *sw;
  } else {
    throw std::invalid_argument("a command result needs reply or sw");
  }
  post_("/badgelink/commands/" + path_segment(command_id) + "/result", body);
}

Json ConsoleCalls::late_release_to_qdm(const Bytes& mac, const Bytes& frame) const {
  return post_("/badgelink/released", Json{{"mac", mac_upper(mac)}, {"frame", _b64(frame)}});
}

}  // namespace talvenor::badge::badgelink_durer
