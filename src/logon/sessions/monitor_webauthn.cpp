// Vocabulary, event-record parsing and credential identity helpers of the
// sign-in monitor (the class itself is in monitor_webauthn_monitor.cpp).
#include "logon/sessions/monitor_webauthn.h"

#include <expat.h>

#include <algorithm>
#include <stdexcept>

#include "bridge/bridge_info.h"
#include "core/cbor.h"
#include "logon/line_log.h"
#include "core/pytext.h"

namespace talvenor::logon::monitor_webauthn {

namespace py = core::pytext;

bool is_fido_start(std::int64_t eid) { return eid == 1000 || eid == 1003; }
bool is_fido_end(std::int64_t eid) { return eid == 1001 || eid == 1002 || eid == 1004 || eid == 1005; }
bool is_send_recv(std::int64_t eid) {
  return std::find(SEND_RECV_EIDS.begin(), SEND_RECV_EIDS.end(), eid) != SEND_RECV_EIDS.end();
}

// ---------------------------------------------------------------- XML

namespace {

// The expat name of an element of the event namespace: "<uri>}<local>".
constexpr std::string_view kNsUri = EVT_NS.substr(1, EVT_NS.size() - 2);
constexpr char kNsSep = '}';

enum class Wanted { None, EventId, TimeCreated, Security, Level, Data };

Wanted classify_name(const char* name) {
  const std::string_view n(name);
  if (n.size() <= kNsUri.size() + 1 || n.substr(0, kNsUri.size()) != kNsUri || n[kNsUri.size()] != kNsSep) {
    return Wanted::None;
  }
  const std::string_view local = n.substr(kNsUri.size() + 1);
  if (local == "EventID") return Wanted::EventId;
  if (local == "TimeCreated") return Wanted::TimeCreated;
  if (local == "Security") return Wanted::Security;
  if (local == "Level") return Wanted::Level;
  if (local == "Data") return Wanted::Data;
  return Wanted::None;
}

const char* attribute(const char** atts, std::string_view name) {
  for (int i = 0; atts[i]; i += 2) {
    if (name == atts[i]) return atts[i + 1];
  }
  return nullptr;
}

struct ParseState {
  // One open element: where its text goes (null: not wanted), and whether a
  // child started (ElementTree's text is what comes before the first child).
  struct Open {
    std::string* text = nullptr;
    bool child_seen = false;
  };
  std::vector<Open> stack;
  std::deque<std::string> texts;  // stable storage for the texts kept
  std::string* event_id = nullptr;  // first EventID below the root
  std::string* level = nullptr;
  std::optional<std::string> time_created, user_id;
  // Data items in start order; the text is complete at the end of the parse.
  std::vector<std::pair<std::string, std::string*>> data;
};

void XMLCALL on_start(void* ud, const XML_Char* name, const XML_Char** atts) {
  auto& s = *static_cast<ParseState*>(ud);
  ParseState::Open open;
  if (!s.stack.empty()) {
    s.stack.back().child_seen = true;
    switch (classify_name(name)) {
      case Wanted::EventId:
        if (!s.event_id) open.text = s.event_id = &s.texts.emplace_back();
        break;
      case Wanted::Level:
        if (!s.level) open.text = s.level = &s.texts.emplace_back();
        break;
      case Wanted::TimeCreated:
        if (!s.time_created) {
          const char* v = attribute(atts, "SystemTime");
          s.time_created = v ? v : "";
        }
        break;
      case Wanted::Security:
        if (!s.user_id) {
          const char* v = attribute(atts, "UserID");
          s.user_id = v ? v : "";
        }
        break;
      case Wanted::Data: {
        const char* n = attribute(atts, "Name");
        if (n && *n) {
          open.text = &s.texts.emplace_back();
          s.data.emplace_back(n, open.text);
        }
        break;
      }
      case Wanted::None:
        break;
    }
  }
  s.stack.push_back(open);
}

void XMLCALL on_end(void* ud, const XML_Char*) { static_cast<ParseState*>(ud)->stack.pop_back(); }

void XMLCALL on_text(void* ud, const XML_Char* text, int len) {
  auto& s = *static_cast<ParseState*>(ud);
  if (s.stack.empty()) return;
  auto& top = s.stack.back();
  if (top.text && !top.child_seen) top.text->append(text, static_cast<std::size_t>(len));
}

struct Parser {
  XML_Parser p;
  Parser() : p(XML_ParserCreateNS("UTF-8", kNsSep)) {
    if (!p) throw std::bad_alloc();
  }
  ~Parser() { XML_ParserFree(p); }
};

std::int64_t to_int(const std::string& text) {
  const auto v = py::parse_int(text);
  if (!v) throw EventParseError("invalid literal for int() with base 10: " + py::repr_str(text));
  return *v;
}

}  // namespace

Json _parse_evt_xml(std::string_view xml_str) {
  if (xml_str.size() > static_cast<std::size_t>(INT32_MAX)) return Json::object();
  ParseState s;
  Parser parser;
  XML_SetUserData(parser.p, &s);
  XML_SetElementHandler(parser.p, on_start, on_end);
  XML_SetCharacterDataHandler(parser.p, on_text);
  // No external entity is ever loaded: no handler for them is set.
  XML_SetParamEntityParsing(parser.p, XML_PARAM_ENTITY_PARSING_NEVER);
  if (XML_Parse(parser.p, xml_str.data(), static_cast<int>(xml_str.size()), 1) != XML_STATUS_OK) {
    return Json::object();
  }
  Json out = Json::object();
  if (s.event_id && !s.event_id->empty()) out["EventID"] = to_int(*s.event_id);
  if (s.time_created) out["TimeCreated"] = *s.time_created;
  if (s.user_id) out["UserID"] = *s.user_id;
  if (s.level && !s.level->empty()) out["Level"] = to_int(*s.level);
  for (const auto& [name, text] : s.data) out[name] = *text;
  return out;
}

// ---------------------------------------------------------------- patterns

namespace {
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

std::optional<std::string> match_ble_device_path(std::string_view path) {
  // ^ble:([0-9a-fA-F]{12})(?:[_#].*)?$  ("." stops at a newline; "$" also
  // matches before a final newline).
  if (path.substr(0, 4) != "ble:" || path.size() < 16) return std::nullopt;
  const std::string_view hex = path.substr(4, 12);
  if (!std::all_of(hex.begin(), hex.end(), is_hex)) return std::nullopt;
  std::string_view rest = path.substr(16);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  if (!rest.empty()) {
    if (rest[0] != '_' && rest[0] != '#') return std::nullopt;
    if (rest.find('\n') != std::string_view::npos) return std::nullopt;
  }
  return std::string(hex);
}

std::optional<std::string> search_paired_name_mac(std::string_view name) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    run = is_hex(name[i]) ? run + 1 : 0;
    if (run == 12) return std::string(name.substr(i - 11, 12));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- identity

namespace {

std::mutex _identity_lock;  // guards the three settings below, nothing else
bool _identity_enabled = true;
std::shared_ptr<BadgeNameRecorder> _name_cache;
ConnectedBadgesProvider _connected_badges_provider;

// A session record's text value: a missing or false value is empty.
std::string session_text(const Json& session, const char* key) {
  if (!session.is_object()) return {};
  auto it = session.find(key);
  if (it == session.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean() && !it->get<bool>()) return {};
  if (it->is_number() && it->get<double>() == 0) return {};
  throw std::invalid_argument(std::string("session value ") + key + " is not text");
}

std::set<std::string> session_keys(const Json& session) {
  const std::string domain = session_text(session, "LogonDomain");
  const std::string dns = session_text(session, "DnsDomainName");
  std::set<std::string> keys = _identity_keys(session_text(session, "Upn"), domain, dns);
  auto more = _identity_keys(session_text(session, "UserName"), domain, dns);
  keys.insert(more.begin(), more.end());
  return keys;
}

bool share_key(const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const auto& k : a) {
    if (b.count(k)) return true;
  }
  return false;
}

}  // namespace

void set_name_from_credential(bool enabled) {
  {
    std::lock_guard<std::mutex> lock(_identity_lock);
    _identity_enabled = enabled;
  }
  LineLog(LOGGER_NAME).info("webauthn: badge identity from credential %s", enabled ? "enabled" : "disabled");
}

bool name_from_credential_enabled() {
  std::lock_guard<std::mutex> lock(_identity_lock);
  return _identity_enabled;
}

void set_badge_name_cache(std::shared_ptr<BadgeNameRecorder> cache) {
  std::lock_guard<std::mutex> lock(_identity_lock);
  _name_cache = std::move(cache);
}

void set_connected_badges_provider(ConnectedBadgesProvider provider) {
  std::lock_guard<std::mutex> lock(_identity_lock);
  _connected_badges_provider = std::move(provider);
}

namespace detail {
std::tuple<bool, std::shared_ptr<BadgeNameRecorder>, ConnectedBadgesProvider> identity_settings() {
  std::lock_guard<std::mutex> lock(_identity_lock);
  return {_identity_enabled, _name_cache, _connected_badges_provider};
}

std::string head(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}
}  // namespace detail

std::optional<Json> _assertion_user_from_response(std::string_view response_hex) {
  if (response_hex.empty()) return std::nullopt;
  std::string raw;
  try {
    raw = py::bytes_fromhex(py::strip(response_hex));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (raw.size() < 2 || static_cast<unsigned char>(raw[0]) != 0x00) return std::nullopt;
  core::cbor::Value item;
  try {
    item = core::cbor::decode_prefix(std::string_view(raw).substr(1)).first;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!item.as_map()) return std::nullopt;
  const core::cbor::Value* user = item.find(static_cast<std::int64_t>(GETASSERTION_RESP_USER));
  if (!user || !user->as_map()) return std::nullopt;
  auto member = [&](const char* key) -> std::optional<std::string> {
    const core::cbor::Value* v = user->find(key);
    if (!v || !bridge::cbor_truthy(*v)) return std::string();
    if (const std::string* t = v->as_text()) return *t;
    return std::nullopt;  // a value that is no text
  };
  const auto name = member("name");
  const auto display = member("displayName");
  if (!name || !display) return std::nullopt;
  if (name->empty() && display->empty()) return std::nullopt;
  Json out = Json::object();
  out["name"] = *name;
  out["display_name"] = *display;
  return out;
}

std::set<std::string> _identity_keys(std::string_view name, std::string_view domain, std::string_view dns_domain) {
  const std::string n = py::lower(py::strip(name));
  std::set<std::string> keys;
  if (n.empty()) return keys;
  keys.insert(n);
  std::string bare = n;
  if (const auto bs = n.find('\\'); bs != std::string::npos) {
    bare = n.substr(bs + 1);
    keys.insert(bare);
  } else if (const auto at = n.find('@'); at != std::string::npos) {
    bare = n.substr(0, at);
    keys.insert(bare);
  }
  for (std::string_view d : {domain, dns_domain}) {
    const std::string dl = py::lower(py::strip(d));
    if (dl.empty()) continue;
    keys.insert(bare + "@" + dl);
    keys.insert(dl + "\\" + bare);
  }
  return keys;
}

bool _credential_matches_user(const Json& credential, const Json& session_info) {
  const auto cred_keys = _identity_keys(session_text(credential, "name"));
  if (cred_keys.empty()) return true;
  const auto keys = session_keys(session_info);
  if (keys.empty()) return true;
  return share_key(cred_keys, keys);
}

bool credential_names_session(std::string_view credential_name, const Json& session_info) {
  if (!session_info.is_object()) return false;
  const auto cred_keys = _identity_keys(credential_name);
  if (cred_keys.empty()) return false;
  return share_key(cred_keys, session_keys(session_info));
}

std::string _mac_from_hex(std::string_view hex12) {
  const std::string up = py::upper(hex12);
  std::string out;
  for (std::size_t i = 0; i < 12 && i < up.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += up.substr(i, 2);
  }
  return out;
}

std::string _norm_mac(std::string_view mac) {
  std::string t(mac);
  std::replace(t.begin(), t.end(), '-', ':');
  const std::string s = py::upper(py::strip(t));
  if (s.size() == 12 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); })) {
    return _mac_from_hex(s);
  }
  return s;
}

namespace {
struct Label {
  std::int64_t eid;
  const char* label;
};
constexpr Label kLabels[] = {
    {1000, "1000_makecredential_start"}, {1001, "1001_makecredential_ok"}, {1002, "1002_makecredential_fail"},
    {1003, "1003_getassertion_start"},   {1004, "1004_getassertion_ok"},   {1005, "1005_getassertion_fail"},
    {2104, "2104_ctap_device_info"},     {2103, "2103_ctap_error"},        {2263, "2263_ble_device_error"},
    {5001, "5001_hello_signin_ok"},      {5002, "5002_hello_gesture"},     {7001, "7001_hello_signin_fail"},
};
}  // namespace

std::string eid_label(std::int64_t eid) {
  for (const auto& l : kLabels) {
    if (l.eid == eid) return l.label;
  }
  return std::to_string(eid);
}

}  // namespace talvenor::logon::monitor_webauthn
