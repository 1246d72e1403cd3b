/*
 * Keeps one MQTT session to the configured broker and publishes over it. Connecting is done on
 * demand: most publish calls go through _ensure_connected, which rebuilds the configuration from
 * the settings, takes `_lock` and reuses, renews or replaces the client. CONNACK, messages and
 * disconnects arrive through client callbacks, which compare the client with `client_` where a
 * replaced one could mislead them. State read without `_lock` is held in atomics or immutable
 * snapshots. Clients replaced under `_lock` are parked and stopped after its release, because a
 * handler on their network thread may be waiting for that lock.
 */
#include "cloud/mqtt/mqtt_connection.h"

#include "cloud/mqtt/lost_delivery_watch.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "core/threads.h"
#include "settings/qdm_gate.h"
#include "settings/settings_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace talvenor::cloud {

namespace pytext = core::pytext;
using core::pytext::PyValue;

namespace {

// The local static is bound on first use, and the language makes that initialisation thread-safe,
// so callers on the network thread and on publisher threads can share it.
core::logging::Logger& logger() {
  static core::logging::Logger& l = core::logging::get_logger("talvenor_durer.mqtt_client");
  return l;
}

// Python truth of a JSON value: null, false, 0, "", [] and {} are false.
using core::json::truthy;

// The result points into `obj`, so it is valid only while that value lives unchanged. nullptr
// means no object or no such key; a key holding null gives a pointer to null, which callers tell
// apart themselves.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A text field of the block: as it stands, `fallback` when empty.
std::string text_field(const Json& block, const char* key, const std::string& fallback) {
  const Json* v = member(block, key);
  if (v == nullptr || !truthy(*v)) return fallback;
  // Falsy values of other types, such as 0 or false, have already become the fallback. Anything
  // else that is not a string, such as a host of 5, is refused rather than converted.
  if (!v->is_string()) throw std::invalid_argument(std::string("mqtt ") + key + " must be a string");
  return v->get<std::string>();
}

// An integer field: a JSON integer, a number truncated toward zero, or a
// string holding a decimal integer; `fallback` when empty.
std::int64_t int_field(const Json& block, const char* key, std::int64_t fallback) {
  const Json* v = member(block, key);
  // A zero counts as empty here: a port given as the number 0 yields the default 1883, and a
  // keep-alive of 0 yields 60. The string "0" is not empty and does come out as 0.
  if (v == nullptr || !truthy(*v)) return fallback;
  // Unsigned values are tested first because the upper half of their range has no signed
  // counterpart; those throw instead of turning negative.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw std::out_of_range(std::string("mqtt ") + key + " out of range");
    }
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    // 1883.9 becomes 1883. The bounds lie just inside the 64-bit range of about 9.22e18, since
    // casting a double outside that range, or a NaN, is undefined behaviour.
    const double d = std::trunc(v->get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) {
      throw std::out_of_range(std::string("mqtt ") + key + " out of range");
    }
    return static_cast<std::int64_t>(d);
  }
  if (v->is_string()) {
    if (auto n = pytext::parse_int(v->get_ref<const std::string&>(), 10)) return *n;
    throw std::invalid_argument("invalid literal for int() with base 10: " +
                                pytext::repr(PyValue(v->get<std::string>())));
  }
  throw std::invalid_argument(std::string("mqtt ") + key + " must be an integer");
}

// The transport is kept as an int so that it fits in an atomic: 1 is tcp, 2 is wss and 0 means
// none. The empty name for 0 matches no entry of a transport ladder.
std::string transport_name(int t) { return t == 1 ? "tcp" : t == 2 ? "wss" : ""; }
int transport_code(const std::string& t) { return t == "tcp" ? 1 : t == "wss" ? 2 : 0; }

// Topics are joined with "/", so a prefix of "talvenor/" would otherwise produce an empty level,
// as in "talvenor//machines". A prefix made of slashes alone becomes empty.
std::string rstrip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// int() of a number as decimal text, every digit of it (an age computed from
// a command's own time stamp can be any double).
std::string whole_number_text(double v) {
  char buf[400];  // the largest double has 309 digits
  // Cut off before printing because "%.0f" rounds: 90.7 has to read as 90, not 91.
  std::snprintf(buf, sizeof buf, "%.0f", std::trunc(v));
  return buf;
}

// Connects with the configured port and keep-alive. They come from the
// console's settings as 64-bit numbers: a value the protocol cannot carry is
// refused, never narrowed into some other port or interval.
void connect_client(mqtt::Client& c, const std::string& host, std::int64_t port, std::int64_t keepalive) {
  if (port < 1 || port > 65535) throw mqtt::ConnectionError("port out of range: " + std::to_string(port));
  // Zero is allowed, since in MQTT it switches the keep-alive off. The upper bound is the 16-bit
  // field of the CONNECT packet.
  if (keepalive < 0 || keepalive > 65535) {
    throw mqtt::ConnectionError("keepalive out of range: " + std::to_string(keepalive));
  }
  c.connect(host, static_cast<int>(port), static_cast<int>(keepalive));
}

// Events handed back to their owners while this thread holds a DurerMqtt's
// `_lock` (a reconnect that ends the old socket); they run once it is let go.
thread_local std::vector<std::function<void()>>* held_hand_backs = nullptr;

// Nothing may escape from here: the function runs inside the destructor of HandBackHold, where an
// exception would end the process, and inside a publish handle's completion callback.
void run_hand_back(const std::function<void()>& on_lost) {
  try {
    on_lost();
  } catch (const std::exception& e) {
    logger().warning("MQTT unacknowledged event could not be handed back: %s", std::string(e.what()));
  } catch (...) {
    logger().warning("MQTT unacknowledged event could not be handed back: %s", std::string("unknown error"));
  }
}

// Holds the hand-backs that come due on this thread while it lives; made
// before `_lock` is taken, so they run after it is released.
class HandBackHold {
 public:
  // Remembers the hold already active on this thread, so that holds can nest and the outer one
  // becomes active again afterwards.
  HandBackHold() : outer_(held_hand_backs) { held_hand_backs = &due_; }
  ~HandBackHold() {
    // The outer hold is restored before the callbacks run. If one of them loses another event,
    // that event goes to the outer hold or runs at once, instead of being appended to the list
    // this loop is walking.
    held_hand_backs = outer_;
    for (const auto& on_lost : due_) run_hand_back(on_lost);
  }
  HandBackHold(const HandBackHold&) = delete;
  HandBackHold& operator=(const HandBackHold&) = delete;

 private:
  std::vector<std::function<void()>> due_;
  std::vector<std::function<void()>>* outer_;
};

// `on_lost` runs once if `handle`'s connection ends before its PUBACK.
void hand_back_if_lost(const mqtt::PublishHandle& handle, std::function<void()> on_lost) {
  // The callback hears of both outcomes, and a PUBLISH that was acknowledged needs nothing more.
  handle->on_done([on_lost = std::move(on_lost)](bool published) {
    if (published) return;
    logger().debug("MQTT connection ended before the broker acknowledged an event; handing it back");
    // The pointer is thread-local, so a hold delays just those losses that are reported on its own
    // thread. A connection that ends on the network thread hands its events back straight away.
    if (held_hand_backs != nullptr) {
      held_hand_backs->push_back(on_lost);
    } else {
      run_hand_back(on_lost);
    }
  });
}

}  // namespace

// A one-shot event waited on with the injected clock.
struct DurerMqtt::OneShot {
  explicit OneShot(const core::Clock& clock) : signal(clock) {}
  core::StopSignal signal;
};

// ---- records ---------------------------------------------------------------

Json BrokerConfig::to_json() const {
  // Writes out every setting, credentials included. Optional values that are absent appear as
  // null, so the set of keys is the same for each configuration.
  Json j = Json::object();
  j["host"] = host;
  j["port"] = port;
  j["tls"] = tls;
  j["ca_cert_pem"] = ca_cert_pem ? Json(*ca_cert_pem) : Json(nullptr);
  j["username"] = username;
  j["password"] = password;
  j["topic_prefix"] = topic_prefix;
  j["keepalive"] = keepalive;
  j["client_id_prefix"] = client_id_prefix;
  j["jwt_token"] = jwt_token ? Json(*jwt_token) : Json(nullptr);
  j["transport"] = transport;
  j["wss_host"] = wss_host;
  j["wss_port"] = wss_port;
  j["ws_path"] = ws_path;
  return j;
}

// Decides whether a running client may stay. Password and token are left out because
// _apply_credential_rotation changes them without a reconnect; a difference in any field compared
// here makes ensure_connected_locked tear the client down. The CA text is not compared either.
bool BrokerConfig::materially_equal(const BrokerConfig& o) const {
  return host == o.host && port == o.port && tls == o.tls && topic_prefix == o.topic_prefix &&
         client_id_prefix == o.client_id_prefix && username == o.username && keepalive == o.keepalive &&
         transport == o.transport && wss_host == o.wss_host && wss_port == o.wss_port && ws_path == o.ws_path;
}

// Searches in insertion order and returns a copy of the first match. Callers that dereference the
// result without a test rely on the key being one that _topics adds.
std::optional<std::string> TopicMap::get(const std::string& key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// ---- module functions ----------------------------------------------------------

bool _safe_topic_level(const Json& value) {
  // The machine id becomes one level of each topic, so it has to be a string that stays a single
  // literal level. _ensure_connected makes no connection for an id that fails here.
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.empty()) return false;
  std::size_t code_points = 0;
  for (unsigned char c : s) {
    // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
    // skipped, so an "é" of two bytes counts once towards the limit of 128.
    if ((c & 0xC0) != 0x80) ++code_points;
  }
  if (code_points > 128) return false;
  if (pytext::strip(s) != std::string_view(s)) return false;
  for (unsigned char c : s) {
    // '+' and '#' would act as wildcards in a subscription and '/' would add a level. Control
    // characters and DEL are refused too.
    if (c == '+' || c == '#' || c == '/' || c < 32 || c == 127) return false;
  }
  return true;
}

// Reads the claims from the middle segment and does not look at the signature. nullopt means the
// value is not shaped like a token or its payload is not an object; a segment that cannot be
// decoded or parsed throws JwtDecodeError, which callers must expect.
std::optional<Json> _jwt_payload(const Json& token) {
  if (!token.is_string()) return std::nullopt;
  const std::string& t = token.get_ref<const std::string&>();
  if (std::count(t.begin(), t.end(), '.') != 2) return std::nullopt;
  const std::size_t a = t.find('.');
  const std::size_t b = t.find('.', a + 1);
  // For "aaa.bbb.ccc" the dots are at 3 and 7, so this takes 3 characters from position 4, "bbb".
  const std::string_view segment = std::string_view(t).substr(a + 1, b - a - 1);
  // Padding to a multiple of 4 changes nothing for the decoder; a length of 1
  // mod 4 cannot be decoded either way.
  std::optional<std::string> raw = core::base64url_decode(segment);
  if (!raw) throw JwtDecodeError("Incorrect padding or invalid base64url in token payload");
  core::json::ParseOptions options;
  options.invalid_utf8 = core::json::InvalidUtf8::kRefuse;
  core::json::ParseResult parsed = core::json::parse(*raw, options);
  if (!parsed) throw JwtDecodeError("token payload is not JSON: " + parsed.error);
  if (!parsed.value->is_object()) return std::nullopt;
  return std::move(*parsed.value);
}

// A claim counts only if it is a JSON number. An "exp" given as a string is treated as absent, and
// callers then skip or decline whatever depends on it.
std::optional<double> _num_claim(const std::optional<Json>& claims, const std::string& key) {
  if (!claims || !claims->is_object()) return std::nullopt;
  auto it = claims->find(key);
  if (it == claims->end() || it->is_boolean() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// nullopt means that no such list could be read, which differs from an empty list: that one is
// returned as it is and grants nothing.
std::optional<std::vector<Json>> _jwt_list_claim(const Json& token, const std::string& key) {
  std::optional<Json> claims = _jwt_payload(token);
  if (!claims || claims->empty()) return std::nullopt;
  auto it = claims->find(key);
  if (it == claims->end() || !it->is_array()) return std::nullopt;
  return std::vector<Json>(it->begin(), it->end());
}

// Splits both strings at each slash and compares level by level. "a/+/c" matches "a/b/c", while
// "a/b" does not match "a/b/c" because the level counts differ at the end.
bool _mqtt_topic_matches(const std::string& pattern, const std::string& topic) {
  auto split = [](const std::string& s) {
    std::vector<std::string_view> levels;
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = s.find('/', start);
      if (slash == std::string::npos) {
        levels.emplace_back(std::string_view(s).substr(start));
        return levels;
      }
      levels.emplace_back(std::string_view(s).substr(start, slash - start));
      start = slash + 1;
    }
  };
  const auto f = split(pattern);
  const auto t = split(topic);
  for (std::size_t i = 0; i < f.size(); ++i) {
    // Tested before the length check, so "a/#" also matches "a" itself. A '#' that is not the last
    // level matches nothing.
    if (f[i] == "#") return i == f.size() - 1;
    if (i >= t.size()) return false;
    if (f[i] != "+" && f[i] != t[i]) return false;
  }
  return f.size() == t.size();
}

// Entries that are not strings are skipped, so one odd entry in a token's list does not spoil the
// others.
bool _grants(const std::vector<Json>& grants, const std::string& topic) {
  for (const auto& g : grants) {
    if (g.is_string() && _mqtt_topic_matches(g.get_ref<const std::string&>(), topic)) return true;
  }
  return false;
}

// Covers the refusal codes of an MQTT 3.1.1 CONNACK. Code 0 means accepted and is handled by
// _on_connect before this is called.
std::string connack_text(int rc) {
  switch (rc) {
    case 1: return "Incorrect protocol version";
    case 2: return "Invalid client identifier";
    case 3: return "Server unavailable";
    case 4: return "Bad username or password (JWT authentication failed)";
    case 5: return "Not authorized";
    default: return "Unknown error code " + std::to_string(rc);
  }
}

// ---- construction ----------------------------------------------------------------

DurerMqtt::Dependencies DurerMqtt::production_dependencies() {
  // Binds the object to the real settings, gate, clock and threads. The other members of
  // Dependencies keep their defaults.
  Dependencies d;
  d.get_effective_machine_settings = [] { return settings::settings_cache::get_effective_machine_settings(); };
  d.gate_allowed = [] { return settings::allowed(); };
  d.note_qdm_host = [](const std::string& host) { settings::note_qdm_host(host); };
  d.raise_cloud_sync_disabled = [](const std::string& text) { throw settings::CloudSyncDisabled(text); };
  d.transport_guard = core::lookup_check(settings::transport_guard());
  d.clock = &core::system_clock();
  d.start_thread = [](const std::string& name, std::function<void()> body) {
    core::start_thread(name, std::move(body)).detach();  // a daemon: nothing waits for it
  };
  return d;
}

std::shared_ptr<DurerMqtt> DurerMqtt::create(std::optional<Json> machine_info, Dependencies deps,
                                             CommandHandler command_handler, SettingsHandler settings_handler,
                                             AuthFailureHandler auth_failure_handler) {
  // The object must belong to a shared_ptr from the start: _create_client takes weak_from_this()
  // for its callbacks, and without an owner that pointer would be empty and the callbacks would do
  // nothing.
  return std::shared_ptr<DurerMqtt>(new DurerMqtt(std::move(machine_info), std::move(deps), std::move(command_handler),
                                                  std::move(settings_handler), std::move(auth_failure_handler)));
}

DurerMqtt::DurerMqtt(std::optional<Json> machine_info, Dependencies deps, CommandHandler command_handler,
                     SettingsHandler settings_handler, AuthFailureHandler auth_failure_handler)
    : deps_(std::move(deps)),
      _auth_failure_handler(std::move(auth_failure_handler)),
      _command_handler(std::move(command_handler)),
      _settings_handler(std::move(settings_handler)) {
  // Only the clock and the thread starter get a default here. `gate_allowed` is called without a
  // test throughout, so the caller must supply it, whereas the settings source and the host note
  // are checked before use.
  if (deps_.clock == nullptr) deps_.clock = &core::system_clock();
  if (!deps_.start_thread) {
    deps_.start_thread = [](const std::string& name, std::function<void()> body) {
      core::start_thread(name, std::move(body)).detach();
    };
  }
  // Stays "unknown" when there is no usable id. An id of any JSON type is stored as it came; one
  // that is not a string later fails _safe_topic_level, so no connection is made for it.
  machine_id_ = "unknown";
  if (machine_info && machine_info->is_object()) {
    auto it = machine_info->find("machine_id");
    if (it != machine_info->end() && truthy(*it)) machine_id_ = *it;
  }
}

DurerMqtt::~DurerMqtt() {
  // Whoever drops the object without closing it: the clients stop without a
  // word, as a process that ends would (the broker publishes the will).
  if (auto c = client_.exchange(nullptr)) {
    // By now the last shared_ptr is gone, so the callbacks still installed find their weak pointer
    // expired. The pre-connect hook then throws, which refuses a further connect.
    c->set_on_connect({});
    c->set_on_message({});
    c->loop_stop();
    c->close_socket();
  }
  stop_retired_clients();
  std::vector<core::NamedThread> closers;
  {
    // Swapped out under the mutex and joined without it, so that a wait of several seconds does
    // not block others who need `retired_mu_`.
    std::lock_guard lk(retired_mu_);
    closers.swap(closers_);
  }
  // A closer waits at most twice the client's stop time-out (the flush of
  // its DISCONNECT, then its network thread).
  const auto bound = 2 * deps_.client_options.stop_timeout + std::chrono::seconds(1);
  // With a stop time-out of 5 s each closer gets up to 11 s: twice the time-out plus one second of
  // slack.
  for (auto& t : closers) {
    // One that is still running holds only its client; it ends on its own.
    if (!t.join_for(bound)) t.detach();
  }
}

double DurerMqtt::monotonic() const {
  // Plain seconds, the unit of the *_SEC limits. Used for cool-downs and waits because it does not
  // jump when the system clock is set; times taken from a token are compared with wall_time()
  // instead.
  return std::chrono::duration<double>(deps_.clock->monotonic().time_since_epoch()).count();
}

double DurerMqtt::wall_time() const { return deps_.clock->time(); }

// Uses Python's str() form, so an id that is a number still yields text for topics, client id and
// user name.
std::string DurerMqtt::machine_id_text() const { return pytext::str(PyValue(machine_id_)); }

// ---- configuration -----------------------------------------------------------------

BrokerConfig DurerMqtt::_build_config() {
  // Runs on each _ensure_connected call, which is how a changed setting reaches the connection
  // without a restart. A field of the wrong type throws, so callers must be ready for exceptions.
  std::optional<Json> section = deps_.get_effective_machine_settings ? deps_.get_effective_machine_settings()
                                                                     : std::nullopt;
  Json block = Json::object();
  if (section && section->is_object()) {
    // A missing or empty block leaves `block` as {}. The host then comes out empty, which
    // _ensure_connected and enabled() take as "not configured".
    if (const Json* m = member(*section, "mqtt"); m != nullptr && truthy(*m)) {
      if (!m->is_object()) throw std::invalid_argument("mqtt settings block must be an object");
      block = *m;
    }
  }
  BrokerConfig cfg;
  std::optional<std::string> token;
  if (const Json* t = member(block, "jwt_token"); t != nullptr && !t->is_null()) {
    if (!t->is_string()) throw std::invalid_argument("mqtt jwt_token must be a string");
    token = t->get<std::string>();
  }
  std::string username = text_field(block, "username", "");
  std::string password = text_field(block, "password", "");
  // A token replaces both credentials: the machine id becomes the user name and the token the
  // password, whatever the block says. An empty token leaves the configured pair in place.
  if (token && !token->empty()) {
    username = machine_id_text();
    password = *token;
  }
  std::string transport = "auto";
  if (const Json* t = member(block, "transport"); t != nullptr && truthy(*t)) {
    // Strips blanks and lowers the case, so " WSS " is read as "wss". A value that is not a string
    // is turned into text first and then normally ends up in the warning below.
    std::string text = t->is_string() ? t->get<std::string>() : pytext::str(PyValue(*t));
    text = std::string(pytext::strip(text));
    for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    transport = text;
  }
  if (transport != "auto" && transport != "tcp" && transport != "wss") {
    logger().warning("MQTT unknown transport %s; using 'auto'", pytext::repr(PyValue(transport)));
    transport = "auto";
  }
  cfg.host = text_field(block, "host", "");
  cfg.port = int_field(block, "port", 1883);
  // An absent key keeps the default of BrokerConfig, while a key that is present with null or 0
  // switches TLS off.
  if (const Json* v = member(block, "tls"); v != nullptr) cfg.tls = truthy(*v);
  if (const Json* v = member(block, "ca_cert_pem"); v != nullptr && truthy(*v)) {
    if (!v->is_string()) throw std::invalid_argument("mqtt ca_cert_pem must be a string");
    cfg.ca_cert_pem = v->get<std::string>();
  }
  cfg.username = username;
  cfg.password = password;
  cfg.topic_prefix = text_field(block, "topic_prefix", "talvenor");
  cfg.keepalive = int_field(block, "keepalive_sec", 60);
  cfg.client_id_prefix = text_field(block, "client_id_prefix", "talvenor-agent-");
  cfg.jwt_token = token;
  cfg.transport = transport;
  // Falls back to the host read above, so the order of these assignments matters.
  cfg.wss_host = text_field(block, "wss_host", cfg.host);
  cfg.wss_port = int_field(block, "wss_port", 443);
  cfg.ws_path = text_field(block, "ws_path", "/mqtt");
  // Both hosts are reported on every build, before any connect that uses this configuration.
  if (deps_.note_qdm_host) {
    deps_.note_qdm_host(cfg.host);
    deps_.note_qdm_host(cfg.wss_host);
  }
  return cfg;
}

// The order is the order of the attempts. Any value other than "tcp" or "wss" gives both, with
// plain MQTT first and WebSocket as the fallback.
std::vector<std::string> DurerMqtt::_transport_ladder(const BrokerConfig& cfg) {
  if (cfg.transport == "tcp") return {"tcp"};
  if (cfg.transport == "wss") return {"wss"};
  return {"tcp", "wss"};
}

// Repeats the defaults for a configuration in which the host is empty or the port is 0; a port
// written as the string "0" gets through int_field as 0.
std::pair<std::string, std::int64_t> DurerMqtt::_endpoint(const BrokerConfig& cfg, const std::string& transport) {
  if (transport == "wss") {
    return {cfg.wss_host.empty() ? cfg.host : cfg.wss_host, cfg.wss_port != 0 ? cfg.wss_port : 443};
  }
  return {cfg.host, cfg.port != 0 ? cfg.port : 1883};
}

std::string DurerMqtt::topic_base(const BrokerConfig& cfg) const {
  return rstrip_slashes(cfg.topic_prefix) + "/machines/" + machine_id_text();
}

// With the prefix "talvenor/" and machine "m1" this gives "talvenor/machines/m1/status", but
// "talvenor/adv/m1" for the streams, where the machine id comes last. Callers look keys up by
// name, and some dereference the result without a test.
TopicMap DurerMqtt::_topics(const BrokerConfig& cfg) const {
  const std::string p = rstrip_slashes(cfg.topic_prefix);
  const std::string m = machine_id_text();
  const std::string base = p + "/machines/" + m;
  return TopicMap{{{"status", base + "/status"},
                   {"events", base + "/events"},
                   {"commands", base + "/commands"},
                   {"diagnostics", base + "/diagnostics"},
                   {"settings", base + "/settings"},
                   {"cp", base + "/cp"},
                   {"adv_other", base + "/adv_other"},
                   {"adv", p + "/adv/" + m},
                   {"adv_other_stream", p + "/adv_other/" + m}}};
}

// The topics a token has to grant for publishing. The two inbound topics are dropped, and two
// outbound ones that _topics does not list are added, so that the grant checks cover them as well.
TopicMap DurerMqtt::_publish_topics(const BrokerConfig& cfg) const {
  TopicMap all = _topics(cfg);
  TopicMap out;
  for (auto& [k, v] : all.entries) {
    if (k != "commands" && k != "settings") out.entries.emplace_back(k, v);
  }
  const std::string base = topic_base(cfg);
  out.entries.emplace_back("advertisements", base + "/advertisements");
  out.entries.emplace_back("events_batch", base + "/events/batch");
  return out;
}

std::optional<std::string> DurerMqtt::current_topic(const std::string& key) const {
  try {
    // The loaded pointer keeps this configuration alive even if another thread stores a new one
    // meanwhile. Before the first connection attempt there is none, and the answer is nullopt.
    auto cfg = current_cfg_.load();
    return cfg ? _topics(*cfg).get(key) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> DurerMqtt::_status_topic() const { return current_topic("status"); }
std::optional<std::string> DurerMqtt::_event_topic() const { return current_topic("events"); }
std::optional<std::string> DurerMqtt::get_adv_other_topic() const { return current_topic("adv_other"); }
std::optional<std::string> DurerMqtt::get_adv_stream_topic() const { return current_topic("adv"); }
std::optional<std::string> DurerMqtt::get_adv_other_stream_topic() const { return current_topic("adv_other_stream"); }

// ---- state ---------------------------------------------------------------------------

bool DurerMqtt::enabled() {
  // The gate comes first, so the settings are not read while cloud sync is off. A malformed block
  // makes _build_config throw through this call.
  if (!deps_.gate_allowed()) return false;
  const BrokerConfig cfg = _build_config();
  return _MQTT_LIB_AVAILABLE && !cfg.host.empty();
}

// Returns the client only while a session is up and the gate is open. The caller's shared_ptr
// keeps the client alive if another thread retires it in the meantime, so a publish may still
// reach a client that is being closed.
std::shared_ptr<mqtt::Client> DurerMqtt::live_client() {
  auto c = client_.load();
  if (!c || !connected_.load() || !deps_.gate_allowed()) return nullptr;
  return c;
}

// `transport` is the one whose socket was last opened, and it stays set after the session drops;
// `connected` tells whether a CONNACK accepted the session and it has not ended since.
Json DurerMqtt::get_transport_info() const {
  Json j = Json::object();
  const std::string t = transport_name(_active_transport.load());
  j["transport"] = t.empty() ? Json(nullptr) : Json(t);
  j["connected"] = connected_.load();
  return j;
}

// ---- token claims and grants -------------------------------------------------------------

std::optional<Json> DurerMqtt::claims_of(const std::optional<std::string>& token) {
  // Keeps the claims of one token, the last decoded, since the same token is asked about on every
  // publish. Decoding happens outside the mutex; two threads may then decode the same token, and
  // the later result replaces an equal one.
  if (!token) return std::nullopt;
  {
    std::lock_guard lk(claims_cache_mu_);
    if (claims_cache_valid_ && claims_cache_token_ == *token) return claims_cache_value_;
  }
  std::optional<Json> claims = _jwt_payload(Json(*token));  // may throw; failures are not cached
  std::lock_guard lk(claims_cache_mu_);
  claims_cache_token_ = *token;
  claims_cache_value_ = claims;
  claims_cache_valid_ = true;
  return claims;
}

// Records what the token of this session allows. The configuration may receive a newer token later
// without a reconnect, so _grants_to_gain and _session_renewal_due need this record to compare
// against.
void DurerMqtt::_note_connect_grants() {
  auto cfg = current_cfg_.load();
  const std::optional<std::string> token = cfg ? cfg->jwt_token : std::nullopt;
  // The two records are set separately, and each is cleared on failure, so nothing from the
  // previous session survives. A null list means the grants are unknown, not that there are none.
  try {
    std::optional<Json> claims = claims_of(token);
    std::shared_ptr<const std::vector<Json>> publ;
    if (claims && !claims->empty()) {
      auto it = claims->find("publ");
      if (it != claims->end() && it->is_array()) publ = std::make_shared<const std::vector<Json>>(it->begin(), it->end());
    }
    _connect_publ.store(publ);
  } catch (...) {
    _connect_publ.store(nullptr);
  }
  try {
    std::optional<Json> claims = claims_of(token);
    _connect_claims.store(claims ? std::make_shared<const Json>(std::move(*claims)) : nullptr);
  } catch (...) {
    _connect_claims.store(nullptr);
  }
}

// nullopt stands for "cannot tell": no session, no configuration, no list in the token or an
// unknown key. Callers must not read it as a refusal, which is false.
std::optional<bool> DurerMqtt::_publish_granted(const std::string& topic_key) {
  auto publ = _connect_publ.load();
  auto cfg = current_cfg_.load();
  const bool is_connected = connected_.load();
  if (!publ || !is_connected || !cfg) return std::nullopt;
  try {
    auto topic = _topics(*cfg).get(topic_key);
    if (!topic) return std::nullopt;
    return _grants(*publ, *topic);
  } catch (...) {
    return std::nullopt;
  }
}

// Lists the topics that the token in hand grants and the running session lacks. If the session may
// publish to "talvenor/machines/m1/events" and the new token grants "talvenor/machines/m1/#", then
// status and events_batch are among the gained keys and events is not. Called with `_lock` held,
// which also guards `_grant_reconnect_at`.
std::vector<std::string> DurerMqtt::_grants_to_gain() {
  if (!connected_.load() || !client_.load()) return {};
  auto cfg = current_cfg_.load();
  auto session_publ = _connect_publ.load();
  if (!cfg || !session_publ) return {};
  std::vector<std::string> gained;
  std::optional<Json> claims;
  try {
    claims = claims_of(cfg->jwt_token);
    if (!claims || claims->empty()) return {};
    auto it = claims->find("publ");
    if (it == claims->end() || !it->is_array()) return {};
    const std::vector<Json> held(it->begin(), it->end());
    if (held == *session_publ) return {};
    for (const auto& [key, topic] : _publish_topics(*cfg).entries) {
      if (_grants(held, topic) && !_grants(*session_publ, topic)) gained.push_back(key);
    }
  } catch (...) {
    return {};
  }
  if (gained.empty()) return {};
  // A session is not dropped again shortly after the last reconnect for grants, nor for a token
  // that is itself close to its expiry.
  if (_grant_reconnect_at && monotonic() - *_grant_reconnect_at < _GRANT_RECONNECT_COOLDOWN_SEC) return {};
  if (auto exp = _num_claim(claims, "exp")) {
    if (*exp - wall_time() < _GRANT_RECONNECT_MIN_TOKEN_LIFE_SEC) return {};
  }
  return gained;
}

// A report built without `_lock`, from atomics and snapshots, so it cannot stall behind a connect.
// All keys are filled first, so an early return or an exception still gives the full shape, with
// null for what is unknown.
Json DurerMqtt::grant_status() {
  Json status = Json::object();
  status["session_lacks"] = nullptr;
  status["token_adds"] = nullptr;
  // Dereferenced without a test, so the pointer must hold an object from construction on; the
  // writers replace it and do not clear it.
  const std::shared_ptr<const ReconnectCounts> counts = reconnect_counts_.load();
  status["reconnects"] = counts->grant_reconnects;
  status["last_reconnect"] = counts->last_grant_reconnect ? *counts->last_grant_reconnect : Json(nullptr);
  status["renewals"] = counts->renew_reconnects;
  auto claims = _connect_claims.load();
  status["session_exp"] = nullptr;
  if (claims && claims->is_object()) {
    auto it = claims->find("exp");
    if (it != claims->end()) status["session_exp"] = *it;
  }
  status["commands_refused"] = refused_commands_.load();
  try {
    auto cfg = current_cfg_.load();
    auto publ = _connect_publ.load();
    if (!cfg || !publ || !connected_.load()) return status;
    std::vector<std::string> lacks;
    const TopicMap topics = _publish_topics(*cfg);
    for (const auto& [key, topic] : topics.entries) {
      if (!_grants(*publ, topic)) lacks.push_back(key);
    }
    std::sort(lacks.begin(), lacks.end());
    status["session_lacks"] = lacks;
    std::optional<std::vector<Json>> held;
    if (cfg->jwt_token) held = _jwt_list_claim(Json(*cfg->jwt_token), "publ");
    if (!held) return status;
    Json adds = Json::array();
    // Of the missing topics, those that the newest token would grant after a reconnect. The lookup
    // cannot fail, because these keys were taken from `topics`.
    for (const auto& key : lacks) {
      if (_grants(*held, *topics.get(key))) adds.push_back(key);
    }
    status["token_adds"] = adds;
  } catch (...) {
    // Returned with what was filled so far.
  }
  return status;
}

// ---- inbound ---------------------------------------------------------------------------------

std::optional<std::string> DurerMqtt::_command_refusal(const Json& payload, bool retained) {
  // Returns why a command must not run, or nullopt to run it. The checks go from cheap to lasting:
  // the request id is recorded last, so a command refused as retained or stale does not use up its
  // id.
  if (retained) return "retained";
  if (!payload.is_object()) return "not a JSON object";
  auto issued = payload.find("issued_at");
  if (issued != payload.end() && issued->is_number() && !issued->is_boolean()) {
    std::optional<double> iat;
    try {
      auto cfg = current_cfg_.load();
      if (cfg && cfg->jwt_token) iat = _num_claim(claims_of(cfg->jwt_token), "iat");
    } catch (...) {
      iat.reset();
    }
    if (iat) {
      // Compares the command's issue time with that of the token, so the local clock plays no
      // part. A token issued at 10000 and a command issued at 9000 give an age of 1000 s. Without
      // a readable "iat" or "issued_at" the check is skipped.
      const double age = *iat - issued->get<double>();
      if (age > _COMMAND_MAX_AGE_SEC) {
        return "stale: issued " + whole_number_text(age) + " s before our newest token";
      }
    }
  }
  auto rid = payload.find("request_id");
  if (rid != payload.end() && rid->is_string() && !rid->get_ref<const std::string&>().empty()) {
    const std::string& id = rid->get_ref<const std::string&>();
    // The limit is in bytes and applies before the id is stored, which bounds what one command can
    // add to the memory of seen ids.
    if (id.size() > _COMMAND_REQUEST_ID_MAX_BYTES) return "request_id too long (" + std::to_string(id.size()) + " bytes)";
    const double now = monotonic();
    std::lock_guard lk(_seen_commands_lock);
    // Tests and records in one step under the lock, so of two copies arriving together one is
    // accepted. A command without a request id is not checked for repeats.
    if (!_seen_commands.remember(id, now)) return "already run (same request_id)";
  }
  return std::nullopt;
}

bool DurerMqtt::_should_use_settings_push() {
  // Reads the settings afresh on each call, so a switch takes effect without a reconnect. A
  // missing block, a wrong type or an exception counts as off.
  try {
    std::optional<Json> ms = deps_.get_effective_machine_settings ? deps_.get_effective_machine_settings()
                                                                  : std::nullopt;
    if (!ms || !ms->is_object()) return false;
    const Json* m = member(*ms, "mqtt");
    if (m == nullptr || !truthy(*m)) return false;
    if (!m->is_object()) return false;
    const Json* sp = member(*m, "settings_push");
    return sp != nullptr && truthy(*sp);
  } catch (...) {
    return false;
  }
}

// Runs as the client's message callback. Messages are routed by the end of the topic, other topics
// are ignored, and all exceptions stop here, including those of the handlers, so one bad message
// does not reach the client's loop.
void DurerMqtt::_on_message(mqtt::Client&, const mqtt::Message& message) {
  if (!deps_.gate_allowed()) {
    logger().debug("MQTT message dropped: cloud sync is off");
    return;
  }
  try {
    const std::string& topic = message.topic;
    auto ends_with = [&](std::string_view suffix) {
      return topic.size() >= suffix.size() && topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    core::json::ParseOptions options;
    options.invalid_utf8 = core::json::InvalidUtf8::kRefuse;
    if (ends_with("/commands")) {
      // An empty payload is dropped quietly; parsing it would log an error.
      if (message.payload.empty()) return;
      core::json::ParseResult parsed = core::json::parse(message.payload, options);
      if (!parsed) throw std::runtime_error(parsed.error);
      const Json& payload = *parsed.value;
      if (auto reason = _command_refusal(payload, message.retain)) {
        // Counted for grant_status(), where it appears as "commands_refused".
        refused_commands_.fetch_add(1);
        PyValue command = "?";
        PyValue request_id = nullptr;
        if (payload.is_object()) {
          const Json* c = member(payload, "command");
          const Json* r = member(payload, "request_id");
          command = c ? PyValue(*c) : PyValue(nullptr);
          request_id = r ? PyValue(*r) : PyValue(nullptr);
          // An id that was refused for its length is logged as its size, so the log line stays
          // short.
          if (r && r->is_string() && r->get_ref<const std::string&>().size() > _COMMAND_REQUEST_ID_MAX_BYTES) {
            request_id = PyValue("<" + std::to_string(r->get_ref<const std::string&>().size()) + " bytes>");
          }
        }
        logger().warning("MQTT command refused (%s): %s request_id=%s", *reason, command, request_id);
        return;
      }
      const Json* c = member(payload, "command");
      logger().info("MQTT command received: %s", c ? pytext::str(PyValue(*c)) : std::string());
      if (_command_handler) {
        _command_handler(payload);
      } else {
        logger().warning("MQTT command received but no handler registered");
      }
    } else if (ends_with("/settings")) {
      // Checked again on arrival, since a message can still come in between switching the setting
      // off and the unsubscribe taking effect.
      if (!_should_use_settings_push()) {
        logger().warning("MQTT settings message received but settings_push=false; dropping topic=%s", topic);
        return;
      }
      Json doc;  // null for an empty payload
      if (!message.payload.empty()) {
        core::json::ParseResult parsed = core::json::parse(message.payload, options);
        if (!parsed) {
          logger().warning("MQTT settings payload parse error: %s", parsed.error);
          return;
        }
        doc = std::move(*parsed.value);
      }
      // An empty payload ends up here too, because `doc` is still null.
      if (!doc.is_object()) {
        logger().warning("MQTT settings payload is not a dict; dropping");
        return;
      }
      logger().info("MQTT settings received on %s (retained=%s)", topic, message.retain);
      if (_settings_handler) {
        _settings_handler(doc);
      } else {
        logger().warning("MQTT settings received but no handler registered");
      }
    }
  } catch (const std::exception& e) {
    logger().error("MQTT on_message error: %s", std::string(e.what()));
  } catch (...) {
    logger().error("MQTT on_message error: %s", std::string("unknown error"));
  }
}

void DurerMqtt::resync_settings_subscription() {
  if (!_MQTT_LIB_AVAILABLE) return;
  try {
    // Held so that the client and its subscription flag are not changed by a concurrent connect or
    // teardown. Callers must not hold `_lock` already.
    std::lock_guard lk(_lock);
    auto c = client_.load();
    auto cfg = current_cfg_.load();
    if (!c || !connected_.load() || !cfg) return;
    auto topic = _topics(*cfg).get("settings");
    if (!topic) return;
    const bool want = _should_use_settings_push();
    // Acts on a difference between the setting and the flag alone. The flag changes after the
    // client accepts the request, so a failed one is tried again at the next call.
    if (want && !_settings_subscribed.load()) {
      auto [rc, mid] = c->subscribe(*topic, 1);
      if (rc != mqtt::MQTT_ERR_SUCCESS) throw std::runtime_error(mqtt::error_string(rc));
      _settings_subscribed = true;
      logger().info("MQTT runtime-subscribed to settings topic: %s", *topic);
    } else if (!want && _settings_subscribed.load()) {
      auto [rc, mid] = c->unsubscribe(*topic);
      if (rc != mqtt::MQTT_ERR_SUCCESS) throw std::runtime_error(mqtt::error_string(rc));
      _settings_subscribed = false;
      logger().info("MQTT runtime-unsubscribed from settings topic: %s", *topic);
    }
  } catch (const std::exception& e) {
    logger().debug("resync_settings_subscription error: %s", std::string(e.what()));
  }
}

// ---- publishing -----------------------------------------------------------------------------

bool DurerMqtt::publish_event(const Json& payload) {
  // Taken first, so no other publication of this thread ever gets it.
  std::function<void()> on_lost = mqtt::LostDeliveryWatch::take();
  try {
    // True here may mean just that a socket is open and CONNECT was sent, which is why the session
    // is tested separately below.
    if (!_ensure_connected()) return false;
    auto topic = _event_topic();
    if (!topic || topic->empty()) return false;
    auto c = client_.load();
    if (!c) return false;
    // Never queued behind an unanswered CONNECT: a caller told "not taken"
    // keeps the event, which must not also go out once the broker answers.
    if (!connected_.load() || !c->is_connected()) return false;
    mqtt::PublishHandle handle = c->publish(*topic, pytext::dumps_compact(payload), 1, false);
    if (handle->rc() != mqtt::MQTT_ERR_SUCCESS) return false;
    // Armed only once the client has taken the event. On each path that returns false the callback
    // is dropped, because the caller then still owns the event and would otherwise get it twice.
    if (on_lost) hand_back_if_lost(handle, std::move(on_lost));
    return true;
  } catch (const std::exception& e) {
    logger().debug("MQTT publish_event error: %s", std::string(e.what()));
  }
  return false;
}

// True means that the client accepted the message, not that the broker confirmed it. Unlike
// publish_event, a later loss is not reported to anyone.
bool DurerMqtt::publish_to_topic(const std::string& topic, const Json& payload, int qos, bool retain) {
  try {
    if (!_ensure_connected()) return false;
    auto c = client_.load();
    if (!c) return false;
    // As publish_event: nothing is queued behind an unanswered CONNECT.
    if (!connected_.load() || !c->is_connected()) return false;
    return c->publish(topic, pytext::dumps_compact(payload), qos, retain)->rc() == mqtt::MQTT_ERR_SUCCESS;
  } catch (const std::exception& e) {
    logger().debug("MQTT publish_to_topic error: %s", std::string(e.what()));
  }
  return false;
}

void DurerMqtt::publish_diagnostics(const Json& payload) {
  try {
    // Serialised before connecting, so that the warnings can state the size of what was not sent.
    const std::string text = pytext::dumps_compact(payload);
    if (!_ensure_connected()) {
      logger().warning("Diagnostics not sent (%s bytes): no MQTT connection", text.size());
      return;
    }
    auto cfg = current_cfg_.load();
    auto c = client_.load();
    if (!cfg || !c) {
      logger().warning("Diagnostics not sent (%s bytes): no MQTT connection", text.size());
      return;
    }
    const std::string topic = *_topics(*cfg).get("diagnostics");
    // Read before publishing, to choose the log line. Unlike an event, a diagnostics message may
    // be queued behind a CONNECT that has no answer yet.
    const bool session = connected_.load() && c->is_connected();
    const int rc = c->publish(topic, text, 1, false)->rc();
    const bool queued = rc == mqtt::MQTT_ERR_SUCCESS;
    if (queued && session) {
      // Not waited for: the broker's acknowledgement may never come.
      logger().info("Diagnostics handed to the connection for %s (%s bytes)", topic, text.size());
    } else if (queued) {
      logger().warning("Diagnostics for %s (%s bytes) queued behind a CONNECT the broker has not answered; they go out "
                       "only if it does",
                       topic, text.size());
    } else {
      logger().warning("Diagnostics not sent to %s (%s bytes): %s", topic, text.size(),
                       std::string(mqtt::error_string(rc)));
    }
  } catch (const std::exception& e) {
    logger().error("MQTT publish_diagnostics error: %s", std::string(e.what()));
  }
}

// Blocks the caller until the broker acknowledges the batch or the time runs out, and returns true
// only with the acknowledgement. After a time-out the batch may still arrive, so a caller that
// sends it again can cause a duplicate.
bool DurerMqtt::publish_batch(const Json& batch_payload, double timeout_s) {
  try {
    if (!_MQTT_LIB_AVAILABLE) return false;
    if (!_ensure_connected()) return false;
    if (!connected_.load()) return false;
    auto cfg = current_cfg_.load();
    auto c = client_.load();
    if (!cfg || !c) return false;
    const std::string topic = topic_base(*cfg) + "/events/batch";
    const Json* bid = member(batch_payload, "batch_id");
    const PyValue batch_id = bid ? PyValue(*bid) : PyValue(nullptr);
    std::string text;
    try {
      text = pytext::dumps_compact(batch_payload);
    } catch (const std::exception& e) {
      logger().warning("MQTT publish_batch serialize error: %s", std::string(e.what()));
      return false;
    }
    // Taken before `text` is moved into the publish call, for the success message.
    const std::size_t length = text.size();
    mqtt::PublishHandle handle = c->publish(topic, std::move(text), 1, false);
    if (handle->rc() != mqtt::MQTT_ERR_SUCCESS) {
      logger().warning("MQTT publish_batch publish error: %s", std::string(mqtt::error_string(handle->rc())));
      return false;
    }
    // A negative time-out becomes 0, and fractions of a millisecond are cut: 1.5 s waits 1500 ms,
    // 0.0005 s does not wait.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(std::max(0.0, timeout_s)));
    bool published = false;
    try {
      published = handle->wait_for_publish(wait);
    } catch (const std::exception& e) {
      logger().warning("MQTT publish_batch PUBACK wait error: %s", std::string(e.what()));
      return false;
    }
    if (!published) {
      logger().warning("MQTT publish_batch timeout/no-ack after %ss (batch_id=%s)", pytext::repr_float(timeout_s),
                       batch_id);
      return false;
    }
    logger().info("MQTT batch published topic=%s batch_id=%s bytes=%s", topic, batch_id, length);
    return true;
  } catch (const std::exception& e) {
    logger().warning("MQTT publish_batch unexpected error: %s", std::string(e.what()));
    return false;
  }
}

// Sends raw bytes over a session that already exists. It does not start a connection, so it avoids
// `_lock` and the wait for a connect, and returns false while there is no session.
bool DurerMqtt::publish_bytes(const std::string& topic, const std::string& data, int qos) {
  try {
    auto c = live_client();
    if (!c) return false;
    return c->publish(topic, data, qos, false)->rc() == mqtt::MQTT_ERR_SUCCESS;
  } catch (const std::exception& e) {
    logger().debug("MQTT publish_bytes error: %s", std::string(e.what()));
    return false;
  }
}

void DurerMqtt::set_status(const std::string& status) {
  try {
    if (!_ensure_connected()) return;
    auto topic = _status_topic();
    if (!topic || topic->empty()) return;
    // Retained, so a later subscriber sees the current status at once. It replaces the retained
    // "online" or "offline" on the same topic.
    if (auto c = client_.load()) c->publish(*topic, status, 1, true);
  } catch (const std::exception& e) {
    logger().debug("MQTT set_status error: %s", std::string(e.what()));
  }
}

std::optional<std::string> DurerMqtt::get_advertisement_topic() {
  // The result is ignored, because the topic can be named without a connection. If no
  // configuration has been stored yet, one is built on the spot, and its exceptions pass to the
  // caller.
  _ensure_connected();
  auto cur = current_cfg_.load();
  const BrokerConfig cfg = cur ? *cur : _build_config();
  if (cfg.topic_prefix.empty()) return std::nullopt;
  return rstrip_slashes(cfg.topic_prefix) + "/machines/" + machine_id_text() + "/advertisements";
}

// ---- credential rotation and session renewal -------------------------------------------------

BrokerConfigPtr DurerMqtt::_apply_credential_rotation(const BrokerConfigPtr& prev_cfg, const BrokerConfig& cfg) {
  // Unchanged credentials return the same pointer. Otherwise the result is the configuration to
  // store, while the running session goes on under the old token until something reconnects it.
  if (prev_cfg->password == cfg.password && prev_cfg->jwt_token == cfg.jwt_token) return prev_cfg;
  const bool has_password = !cfg.password.empty();
  const bool has_token = cfg.jwt_token && !cfg.jwt_token->empty();
  // Settings without any credential would leave the next CONNECT with nothing to present, so the
  // old pair is carried over into the new configuration.
  if (!has_password && !has_token) {
    auto kept = std::make_shared<BrokerConfig>(cfg);
    kept->password = prev_cfg->password;
    kept->jwt_token = prev_cfg->jwt_token;
    logger().warning("MQTT settings arrived with no credential; keeping the current one rather than clearing it");
    return kept;
  }
  try {
    auto c = client_.load();
    if (c && !cfg.username.empty()) {
      // Affects the CONNECT packets this client sends from now on, its own reconnects included.
      c->username_pw_set(cfg.username, cfg.password.empty() ? std::nullopt : std::optional<std::string>(cfg.password));
    }
    logger().debug("MQTT JWT rotated in place (no reconnect)");
  } catch (const std::exception& e) {
    logger().debug("MQTT JWT in-place update failed: %s", std::string(e.what()));
  }
  reset_backoff();  // a new credential deserves a prompt attempt
  return std::make_shared<BrokerConfig>(cfg);
}

// Decides whether to swap sessions before the broker ends this one at its token's expiry. It needs
// a session expiry, a newer token and a time near the end; anything unknown means no. Called with
// `_lock` held, which guards `_renew_reconnect_at`.
bool DurerMqtt::_session_renewal_due() {
  if (!connected_.load() || !client_.load()) return false;
  auto cfg = current_cfg_.load();
  auto session = _connect_claims.load();
  if (!cfg || !session || session->empty()) return false;
  const auto e = _num_claim(*session, "exp");
  if (!e) return false;
  std::optional<Json> held;
  try {
    held = claims_of(cfg->jwt_token);
  } catch (...) {
    return false;
  }
  const auto h = _num_claim(held, "exp");
  // The new token must outlast the old by more than a minute, or the swap gains nothing: with a
  // session expiry of 10000, a token ending at 10060 is refused and one ending at 10061 passes.
  if (!h || *h <= *e + 60.0) return false;
  const auto i = _num_claim(held, "iat");
  const double now = wall_time();
  // The renewal window opens the margin before the session's expiry. Either the clock has reached
  // it, or the new token was itself issued inside it, which holds even if the local clock runs
  // slow.
  const double window = *e - _SESSION_RENEW_MARGIN_SEC;
  if (!((i && *i >= window) || now >= window)) return false;
  if (*h - now < _GRANT_RECONNECT_MIN_TOKEN_LIFE_SEC) return false;
  if (_renew_reconnect_at && monotonic() - *_renew_reconnect_at < _SESSION_RENEW_COOLDOWN_SEC) return false;
  return true;
}

bool DurerMqtt::_renew_session_locked() {
  // Set before the attempt, so a failed reconnect starts the cool-down too.
  _renew_reconnect_at = monotonic();
  // Copied, changed and stored as a new object, because grant_status() reads it without `_lock`
  // and must not see half an update. Writers hold `_lock`, so no increment is lost.
  ReconnectCounts counts = *reconnect_counts_.load();
  ++counts.renew_reconnects;
  reconnect_counts_.store(std::make_shared<const ReconnectCounts>(std::move(counts)));
  logger().info("MQTT session token expires soon; reconnecting with the fresh token in hand");
  return _reconnect_quietly_locked("renewal");
}

bool DurerMqtt::_reconnect_for_grants_locked(const std::vector<std::string>& gained) {
  // As with a renewal, the cool-down starts before the outcome is known.
  _grant_reconnect_at = monotonic();
  ReconnectCounts counts = *reconnect_counts_.load();
  ++counts.grant_reconnects;
  Json last = Json::object();
  // Whole seconds of wall time, since this value is reported to the outside through
  // grant_status().
  last["at"] = static_cast<std::int64_t>(wall_time());
  last["topics"] = gained;
  counts.last_grant_reconnect = std::move(last);
  reconnect_counts_.store(std::make_shared<const ReconnectCounts>(std::move(counts)));
  std::string joined;
  for (std::size_t i = 0; i < gained.size(); ++i) joined += (i ? ", " : "") + gained[i];
  logger().info(
      "MQTT token in hand grants %s, which this session (connected with an older token) cannot publish to; "
      "reconnecting to put it to use",
      joined);
  return _reconnect_quietly_locked("new grants");
}

// Replaces the session without publishing "offline", so watchers of the status topic see no
// outage. It stays on the transport in use and does not walk the ladder. `_lock` must be held and
// `current_cfg_` must be set.
bool DurerMqtt::_reconnect_quietly_locked(const std::string& why) {
  if (!deps_.gate_allowed()) return false;
  auto cfg = current_cfg_.load();
  std::string transport = transport_name(_client_transport.load());
  if (transport.empty()) transport = transport_name(_active_transport.load());
  if (transport.empty()) transport = _transport_ladder(*cfg).front();

  // Taken out of `client_` first, so that the old client's disconnect callback sees itself as
  // retired and does not touch the state of its successor.
  auto old = client_.exchange(nullptr);
  connected_ = false;
  _client_transport = 0;
  if (old) {
    // A clean DISCONNECT so the broker drops the old will; its loop ends by
    // itself once that is written.
    old->disconnect();
  }
  auto event = std::make_shared<OneShot>(*deps_.clock);
  // Stored before the connect, so a CONNACK that comes at once still finds the event.
  _connack_event.store(event);
  try {
    auto c = _create_client(*cfg, transport);
    // Must precede the connect: stop_connecting() cancels whatever is in `client_`, and
    // _on_connect hangs up on a client that is not there.
    client_.store(c);
    _client_transport = transport_code(transport);
    connect_locked(*c, *cfg, transport);
    _connect_attempts_since_connack.fetch_add(1);
    c->loop_start();
  } catch (const std::exception& e) {
    logger().error("MQTT reconnect (%s) via %s failed: %s", why, transport, std::string(e.what()));
    // Leaves no client behind; a later _ensure_connected call goes through the normal ladder and
    // creates one.
    client_.store(nullptr);
    _client_transport = 0;
    return false;
  }
  // A bounded wait, with `_lock` held, so that the publish that led here usually finds the session
  // ready. _on_connect does not take `_lock`, so it can finish meanwhile. True is returned even
  // without a CONNACK, and callers still test `connected_`.
  event->signal.wait_for(std::chrono::duration<double>(_GRANT_RECONNECT_CONNACK_WAIT_SEC));
  return true;
}

// ---- clients and callbacks --------------------------------------------------------------------

platform::tls::TlsContextPtr DurerMqtt::_tls_context_for(const BrokerConfig& cfg, const std::string& transport) {
  // The configured CA applies to tcp alone; wss ignores it. Contexts are cached per transport and
  // rebuilt when the CA text changes. The cache has no lock of its own and relies on clients being
  // created under `_lock`.
  const std::string ca = transport == "wss" ? std::string() : cfg.ca_cert_pem.value_or("");
  auto it = _ssl_ctx_cache.find(transport);
  if (it != _ssl_ctx_cache.end() && it->second.first == ca) return it->second.second;
  platform::tls::TlsContextPtr ctx;
  try {
    ctx = mqtt::make_client_tls_context(ca);
  } catch (...) {
    logger().exception("mqtt_tls_ca_load_failed");
    throw;
  }
  _ssl_ctx_cache[transport] = {ca, ctx};
  return ctx;
}

// Builds a client with credentials, TLS, will and callbacks, but does not connect it. The caller
// stores it in `client_` and then calls connect_locked.
std::shared_ptr<mqtt::Client> DurerMqtt::_create_client(const BrokerConfig& cfg, const std::string& transport) {
  std::string uuid = core::uuid4();
  mqtt::ClientOptions options = deps_.client_options;
  // A new random suffix for each client: a broker drops an existing connection when another one
  // arrives with the same client id, and the old client may still be closing while the new one
  // connects.
  options.client_id = machine_id_text() + "-" + uuid.substr(0, 8);
  options.clean_session = true;
  options.transport = transport == "wss" ? mqtt::TransportKind::websocket : mqtt::TransportKind::tcp;
  auto c = mqtt::Client::create(options, deps_.transport_guard);
  if (transport == "wss") c->ws_set_options(cfg.ws_path.empty() ? "/mqtt" : cfg.ws_path);
  if (!cfg.username.empty()) {
    c->username_pw_set(cfg.username, cfg.password.empty() ? std::nullopt : std::optional<std::string>(cfg.password));
  }
  // WebSocket connections use TLS whatever the `tls` setting says.
  if (cfg.tls || transport == "wss") {
    c->tls_set_context(_tls_context_for(cfg, transport));
    logger().debug("MQTT TLS configured with mandatory cert + hostname verification");
  }
  const TopicMap topics = _topics(cfg);
  // The broker publishes this if the connection ends without a DISCONNECT. It is retained, like
  // the "online" that _on_connect sends to the same topic.
  c->will_set(*topics.get("status"), "offline", 1, true);
  // A strong pointer in the callbacks would form a cycle, since this object owns the client and
  // the client owns its callbacks. The configuration and topics are captured by copy, so a late
  // CONNACK uses the values its client was built with.
  std::weak_ptr<DurerMqtt> weak = weak_from_this();
  c->set_on_connect([weak, cfg, topics, transport](mqtt::Client& client, int flags, int rc) {
    if (auto self = weak.lock()) self->_on_connect(client, flags, rc, cfg, topics, transport);
  });
  c->set_on_disconnect([weak](mqtt::Client& client, int rc) {
    if (auto self = weak.lock()) self->_on_disconnect(client, rc);
  });
  c->set_on_message([weak](mqtt::Client& client, const mqtt::Message& m) {
    if (auto self = weak.lock()) self->_on_message(client, m);
  });
  c->set_on_pre_connect([weak](mqtt::Client& client) {
    if (auto self = weak.lock()) {
      self->_on_pre_connect(client);
    } else {
      // With the owner gone, a reconnect by the client is refused.
      throw mqtt::ConnectionError("MQTT client closed: connect not made");
    }
  });
  c->set_on_log([](int level, const std::string& text) { logger().log(level, "%s", text); });
  return c;
}

void DurerMqtt::_signal_connack() {
  // The exchange hands the event to one caller, so a CONNACK and a disconnect arriving together do
  // not both signal it.
  if (auto event = _connack_event.exchange(nullptr)) event->signal.request_stop();
}

void DurerMqtt::_on_connect(mqtt::Client& c, int flags, int rc, const BrokerConfig& cfg, const TopicMap& topics,
                            const std::string& transport) {
  // The gate may have closed between the connect and its answer; the session is then dropped
  // before anything is published or subscribed.
  if (!deps_.gate_allowed()) {
    try {
      c.close_socket();
    } catch (...) {
      // Closing is best effort.
    }
    return;
  }
  // A CONNACK can arrive for a client that was replaced while connecting. It is disconnected and
  // must not change the shared state, which belongs to the current client.
  if (&c != client_.load().get()) {
    try {
      c.disconnect();
    } catch (...) {
      // A retired client; nothing to keep.
    }
    return;
  }
  try {
    // Any CONNACK counts, a refusal included: the broker answered, so the transport works and
    // there is no reason to change it.
    _connect_attempts_since_connack = 0;
    reset_backoff();
    if (rc == 0) {
      // The session's grants are in place before anyone can see it connected.
      _note_connect_grants();
      connected_ = true;
      // Overwrites the retained "offline" left by an earlier will or shutdown.
      c.publish(*topics.get("status"), "online", 1, true);
      const std::string commands = *topics.get("commands");
      c.subscribe(commands, 1);
      auto [host, port] = _endpoint(cfg, transport);
      const bool tls = cfg.tls || transport == "wss";
      logger().info("MQTT connected successfully via %s to %s:%s (TLS: %s)", transport, host, port, tls);
      logger().info("MQTT subscribed to commands topic: %s", commands);
      // Sessions are clean, so the broker holds no subscription from before, whatever the flag
      // said.
      _settings_subscribed = false;
      try {
        if (_should_use_settings_push()) {
          const std::string settings_topic = *topics.get("settings");
          auto [src, mid] = c.subscribe(settings_topic, 1);
          if (src != mqtt::MQTT_ERR_SUCCESS) throw std::runtime_error(mqtt::error_string(src));
          _settings_subscribed = true;
          logger().info("MQTT subscribed to settings topic: %s", settings_topic);
        }
      } catch (const std::exception& e) {
        // A failure here is kept apart: the session stays up for events and commands, and
        // resync_settings_subscription() can try again because the flag is still false.
        logger().warning("MQTT failed to subscribe to settings topic: %s", std::string(e.what()));
      }
      if (cfg.jwt_token && !cfg.jwt_token->empty()) logger().info("MQTT authenticated with JWT token");
    } else {
      const std::string text = connack_text(rc);
      logger().error("MQTT connection failed: %s", text);
      connected_ = false;
      // Codes 4 and 5 concern the credential, and a new one may help; the other refusals would not
      // change with it.
      if (rc == 4 || rc == 5) _request_credential_refresh(text);
    }
  } catch (const std::exception& e) {
    logger().error("MQTT on_connect callback error: %s", std::string(e.what()));
  }
  // Last, so that the thread waiting in _reconnect_quietly_locked wakes with `connected_` already
  // settled.
  _signal_connack();
}

void DurerMqtt::_on_disconnect(mqtt::Client& c, int rc) {
  const bool current = &c == client_.load().get();
  if (current) {
    connected_ = false;
    // Wakes a waiter at once if the connection ends before any CONNACK, instead of letting it run
    // into its time-out.
    _signal_connack();
  }
  try {
    logger().info("MQTT disconnected rc=%s%s", rc, current ? "" : " (a retired session)");
  } catch (...) {
    // Logging failures are ignored here.
  }
}

// Called by the client before it connects, which also covers reconnects that its own loop starts.
// Throwing is the way to refuse one.
void DurerMqtt::_on_pre_connect(mqtt::Client&) {
  if (!deps_.gate_allowed()) {
    if (deps_.raise_cloud_sync_disabled) deps_.raise_cloud_sync_disabled("cloud sync is off: MQTT connect not made");
    // Reached if no hook is set or the hook returns without throwing, so a closed gate refuses the
    // connect in each case.
    throw mqtt::ConnectionError("cloud sync is off: MQTT connect not made");
  }
  // Set by close(); it stops a client that is still winding down from coming back.
  if (_retired.load()) throw mqtt::ConnectionError("MQTT client closed: connect not made");
}

void DurerMqtt::connect_locked(mqtt::Client& c, const BrokerConfig& cfg, const std::string& transport) {
  // `c` is client_ by now: a stop that began after this check cancels it.
  if (stopping_.load()) throw mqtt::ConnectCancelled();
  const auto [host, port] = _endpoint(cfg, transport);
  try {
    connect_client(c, host, port, cfg.keepalive);
    // Recorded once the connect call has returned. ensure_connected_locked measures the wait for
    // the CONNACK from here.
    _connect_sent_at = monotonic();
  } catch (const mqtt::CleartextCredentialRefused&) {
    // Warned about once per object, since each attempt would fail the same way. The exception goes
    // on, so the caller can try the next transport.
    if (!cleartext_warned_.exchange(true)) {
      logger().warning("MQTT refusing to send the broker credential without TLS to %s; set tls or use wss",
                       pytext::repr(PyValue(host)));
    }
    throw;
  }
}

void DurerMqtt::_request_credential_refresh(const std::string& reason) {
  AuthFailureHandler handler = _auth_failure_handler;
  if (!handler) return;
  try {
    // Claims the cool-down slot by compare-and-swap. If another thread gets in first, `last` is
    // reloaded, the loop finds the cool-down running and returns, so one refresh starts per
    // period.
    const double now = monotonic();
    double last = _last_auth_refresh_at.load();
    do {
      if (now - last < _AUTH_REFRESH_COOLDOWN_SEC) return;
    } while (!_last_auth_refresh_at.compare_exchange_weak(last, now));
    // A thread of its own, because this is called from the connect callback and a refresh may take
    // long. It captures a copy of the handler and not `this`, so the object may go away meanwhile.
    deps_.start_thread("mqtt-cred-refresh", [handler, reason] {
      try {
        logger().warning("MQTT credential refused (%s); requesting a fresh one", reason);
        handler();
      } catch (const std::exception& e) {
        logger().warning("MQTT credential refresh failed: %s", std::string(e.what()));
      } catch (...) {
        logger().warning("MQTT credential refresh failed: %s", std::string("unknown error"));
      }
    });
  } catch (const std::exception& e) {
    logger().debug("MQTT credential refresh could not be started: %s", std::string(e.what()));
  }
}

// ---- connect on demand ----------------------------------------------------------------------------

void DurerMqtt::arm_backoff_locked() {
  // Doubles the delay up to the cap: a first delay of 2 and a cap of 10 would give 2, 4, 8, 10,
  // 10. Reset to 0 by a CONNACK, a new credential or a new configuration.
  const double prev = backoff_sec_.load();
  const double next = prev <= 0.0 ? CONNECT_BACKOFF_FIRST_SEC : std::min(prev * 2.0, CONNECT_BACKOFF_MAX_SEC);
  backoff_sec_ = next;
  backoff_until_ = monotonic() + next;
}

void DurerMqtt::reset_backoff() {
  backoff_sec_ = 0.0;
  backoff_until_ = 0.0;
}

void DurerMqtt::stop_retired_clients() {
  std::vector<std::shared_ptr<mqtt::Client>> stops;
  {
    std::lock_guard lk(retired_mu_);
    // The list is emptied under the mutex and the clients are stopped after it is released.
    // stop_loop can take the same mutex itself and would deadlock otherwise. `_lock` must not be
    // held here either.
    stops.swap(retired_clients_);
  }
  for (auto& c : stops) stop_loop(std::move(c));
}

void DurerMqtt::stop_loop(std::shared_ptr<mqtt::Client> c) {
  if (c->on_network_thread()) {
    // Here loop_stop() could only stop the loop before it wrote the
    // "offline" and DISCONNECT queued for it. Another thread waits for them
    // instead, once the handler running here has returned.
    std::lock_guard lk(retired_mu_);
    // Clears out closers that have ended, so the list does not grow with each client closed this
    // way.
    std::erase_if(closers_, [](core::NamedThread& t) {
      if (t.is_alive()) return false;
      t.join();  // its body has ended: this returns at once
      return true;
    });
    // The thread owns the client and nothing else, so it can outlive this object if the destructor
    // has to detach it.
    closers_.emplace_back("mqtt-client-close", [c = std::move(c)] {
      try {
        c->loop_stop();
      } catch (...) {
        // Ending a client is best effort.
      }
    });
    return;
  }
  try {
    c->loop_stop();  // bounded
  } catch (...) {
    // Ending a client is best effort.
  }
}

// Retires the current client and says goodbye: "offline" is published explicitly, since after a
// clean DISCONNECT the broker discards the will. The topic comes from `current_cfg_`, so this must
// run before a new configuration is stored there.
void DurerMqtt::_teardown_client_locked() {
  auto old = client_.exchange(nullptr);
  connected_ = false;
  _client_transport = 0;
  if (!old) return;
  try {
    if (auto topic = _status_topic(); topic && !topic->empty()) old->publish(*topic, "offline", 1, true);
  } catch (...) {
  }
  try {
    old->disconnect();
  } catch (...) {
  }
  // The loop is stopped once `_lock` is released: a handler on that loop may
  // be waiting for `_lock` right now.
  std::lock_guard lk(retired_mu_);
  // Parked until _ensure_connected or close() has released `_lock` and calls
  // stop_retired_clients().
  retired_clients_.push_back(std::move(old));
}

// The entry point of publishing. It returns true when a session is up or a connect was started, so
// callers that need a session also test `connected_`. The cheap refusals and the settings are
// handled before `_lock` is taken.
bool DurerMqtt::_ensure_connected() {
  if (!_MQTT_LIB_AVAILABLE) return false;
  // Checked again under `_lock`, which a publisher may have waited for.
  if (stopping_.load() && !(connected_.load() && client_.load())) return false;
  if (!deps_.gate_allowed()) return false;
  const BrokerConfig cfg = _build_config();
  if (cfg.host.empty()) return false;
  if (!_safe_topic_level(machine_id_)) return false;
  bool result = false;
  HandBackHold hold;  // an old socket ended under `_lock` hands back after it
  try {
    std::unique_lock lk(_lock);
    result = ensure_connected_locked(cfg);
  } catch (...) {
    // An exception must not skip this: a client parked under `_lock` would otherwise keep its loop
    // until the next call.
    stop_retired_clients();
    throw;
  }
  stop_retired_clients();
  return result;
}

// Runs with `_lock` held and goes in a fixed order: settle the configuration, swap a working
// session if a newer token calls for it, keep a session that is up, respect the back-off, then try
// the transports.
bool DurerMqtt::ensure_connected_locked(const BrokerConfig& cfg) {
  if (_retired.load()) return false;
  // While stopping, an existing session may still be used, but no connect is started.
  if (stopping_.load()) return connected_.load() && client_.load();
  auto prev = current_cfg_.load();
  if (prev && prev->materially_equal(cfg)) {
    // Same broker: at most the credentials differ, and the session is kept.
    current_cfg_.store(_apply_credential_rotation(prev, cfg));
  } else {
    // Another broker or identity. The teardown comes first because its "offline" has to go to the
    // old topic, which it reads from `current_cfg_`; the transport and back-off learned for the
    // old broker are then forgotten.
    _teardown_client_locked();
    current_cfg_.store(std::make_shared<const BrokerConfig>(cfg));
    _active_transport = 0;
    _connect_attempts_since_connack = 0;
    reset_backoff();
  }
  // New grants come before renewal; either reconnect takes the newest token, so one of them per
  // call is enough.
  if (auto gained = _grants_to_gain(); !gained.empty()) return _reconnect_for_grants_locked(gained);
  if (_session_renewal_due()) return _renew_session_locked();
  if (connected_.load() && client_.load()) return true;
  // A broker that keeps the socket open without a CONNACK takes nothing
  // for long: past the bound the socket goes, and the back-off decides when
  // the next attempt is made.
  if (auto c = client_.load(); c && _connect_sent_at > 0.0 && c->socket_open() &&
                               monotonic() - _connect_sent_at >= CONNACK_WAIT_SEC) {
    const auto [host, port] = _endpoint(cfg, transport_name(_client_transport.load()));
    logger().warning("MQTT no CONNACK from %s:%s within %s s; closing the socket and reconnecting after the back-off",
                     host, port, CONNACK_WAIT_SEC);
    // Zero marks this wait as dealt with, so the same attempt is not timed out again on the next
    // call.
    _connect_sent_at = 0.0;
    try {
      c->close_socket();
    } catch (...) {
      // The next connect replaces the socket in any case.
    }
  }
  // Keeps frequent publishers from starting a connect each time; they get false until the delay is
  // over.
  if (backoff_until_.load() > 0.0 && monotonic() < backoff_until_.load()) return false;

  std::vector<std::string> ladder = _transport_ladder(cfg);
  const std::string sticky = transport_name(_active_transport.load());
  // The transport that last opened a socket goes first: with "wss" remembered, {tcp, wss} becomes
  // {wss, tcp}.
  if (auto it = std::find(ladder.begin(), ladder.end(), sticky); it != ladder.end() && it != ladder.begin()) {
    std::rotate(ladder.begin(), it, it + 1);
  }
  // A transport can open sockets and still get no CONNACK, for instance behind a proxy that
  // swallows MQTT. After three such attempts the other one is tried first. _on_connect sets the
  // count back to 0.
  if (ladder.size() > 1 && _connect_attempts_since_connack.load() >= 3) {
    logger().warning("MQTT transport %s established %s sockets without a successful session; trying %s", ladder[0],
                     _connect_attempts_since_connack.load(), ladder[1]);
    std::rotate(ladder.begin(), ladder.begin() + 1, ladder.end());
    _connect_attempts_since_connack = 0;
  }
  // Armed before the attempts, so it also covers a socket that opens but gets no answer. A CONNACK
  // clears it.
  arm_backoff_locked();
  std::string last_error;
  bool have_error = false;
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    const std::string& t = ladder[i];
    auto [host, port] = _endpoint(cfg, t);
    try {
      auto c = client_.load();
      // A client is bound to its transport, so it is reused for the same one and replaced when the
      // ladder moves on.
      if (!c || transport_name(_client_transport.load()) != t) {
        _teardown_client_locked();
        c = _create_client(cfg, t);
        client_.store(c);
        _client_transport = transport_code(t);
      }
      const bool tls = cfg.tls || t == "wss";
      logger().info("MQTT connecting via %s to %s:%s%s (TLS: %s, Username: %s)", t, host, port,
                    t == "wss" ? cfg.ws_path : std::string(), tls, cfg.username);
      connect_locked(*c, cfg, t);
      _connect_attempts_since_connack.fetch_add(1);
      // Started after the connect has succeeded; the CONNACK is handled on this loop. The true
      // returned below therefore means a connect under way, not a session.
      c->loop_start();
      _active_transport = transport_code(t);
      return true;
    } catch (const mqtt::ConnectCancelled&) {
      logger().info("MQTT connect via %s to %s:%s abandoned: the service stops", t, host, port);
      return false;
    } catch (const std::exception& e) {
      last_error = e.what();
      have_error = true;
      logger().error("MQTT %s connection error to %s: %s", t, pytext::repr(PyValue::tuple({host, port})), last_error);
      if (i + 1 < ladder.size()) logger().info("MQTT falling back to next transport");
    }
  }
  if (have_error) {
    // The hints below go by the error of the last transport tried; errors of earlier ones are in
    // the log already.
    std::string lower = last_error;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (last_error.find("Name or service not known") != std::string::npos ||
        last_error.find("getaddrinfo") != std::string::npos) {
      logger().error("MQTT broker hostname resolution failed");
    } else if (last_error.find("Connection refused") != std::string::npos) {
      logger().error("MQTT broker refused connection (check if broker is running)");
    } else if (lower.find("timeout") != std::string::npos) {
      logger().error("MQTT connection timeout (check network/firewall connectivity)");
    }
  }
  return false;
}

void DurerMqtt::stop_connecting() {
  // The flag is set before the client is read, and connect_locked reads the flag after its client
  // was stored. Whichever side comes second sees the other, so no connect slips through. `_lock`
  // is not taken, because the connecting thread holds it.
  stopping_.store(true);
  // A connect under way runs on client_, stored before its stop check.
  if (auto c = client_.load()) c->cancel_connect();
  // Releases a thread that is waiting for a CONNACK in _reconnect_quietly_locked.
  if (auto event = _connack_event.exchange(nullptr)) event->signal.request_stop();
}

// Ends the object's work for good: once `_retired` is set under `_lock`, ensure_connected_locked
// refuses each later attempt. A silent close leaves the farewell to the broker's will; otherwise
// "offline" and a DISCONNECT are sent.
void DurerMqtt::close(bool silent) {
  std::shared_ptr<mqtt::Client> old;
  {
    std::lock_guard lk(_lock);
    old = client_.exchange(nullptr);
    connected_ = false;
    _client_transport = 0;
    _retired = true;
  }
  stop_retired_clients();
  if (!old) return;
  if (silent) {
    try {
      // No DISCONNECT is sent on this path, so the broker publishes the will when the socket
      // closes. The steps are guarded one by one, so a failure in one does not skip the next.
      old->set_on_connect({});
      old->set_on_message({});
    } catch (...) {
    }
    try {
      old->loop_stop();
    } catch (...) {
    }
    try {
      if (old->socket_open()) old->close_socket();
    } catch (...) {
    }
    return;
  }
  try {
    if (auto topic = _status_topic(); topic && !topic->empty()) old->publish(*topic, "offline", 1, true);
  } catch (...) {
  }
  try {
    old->disconnect();
  } catch (...) {
  }
  // Goes through stop_loop because close() may be called from a handler on the client's own
  // network thread, which cannot wait for itself.
  stop_loop(std::move(old));
}

}  // namespace talvenor::cloud
