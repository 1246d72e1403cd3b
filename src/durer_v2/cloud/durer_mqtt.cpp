/*
 * Keeps one MQTT link to the broker named in the settings and publishes status and events over it.
 * publish_event, publish_to_topic and set_status go through _ensure_connected, which reads the
 * settings, takes _lock and lets ensure_locked replace the client after a change or start a
 * connect. A timer thread repeats this while the link is down, spaced by the back-off in link_
 * that a successful connect clears. The client's callbacks run without _lock and share only
 * connected_ and link_ with the object. The timer must be joined before _lock is taken, since its
 * attempt may be waiting for that lock.
 */
#include "durer_v2/cloud/durer_mqtt.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "cloud/durer_v2_settings_cache.h"
#include "core/json.h"
#include "core/pytext.h"
#include "core/transport_guard.h"
#include "platform/tls_context.h"
#include "settings/qdm_gate.h"

namespace talvenor::durer_v2 {

namespace mq = talvenor::cloud::mqtt;
using Json = nlohmann::ordered_json;

namespace {

const core::structlog::Logger& log() { return mqtt_client_log(); }

// Settings may hold a number where text is expected; it is written in Python's str form, so 5
// becomes "5".
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return core::pytext::str(core::pytext::PyValue(v));
}

const Json* member(const Json& obj, std::string_view key) { return core::json::member(obj, key); }
bool truthy(const Json* v) { return v && core::json::truthy(*v); }

// The codes are the CONNACK return codes of MQTT 3.1.1.
std::string_view connack_reason(int rc) {
  switch (rc) {
    case 1: return "Incorrect protocol";
    case 2: return "Invalid client id";
    case 3: return "Server unavailable";
    case 4: return "Bad auth (JWT failed)";
    case 5: return "Not authorized";
    default: return "unknown";
  }
}

// The result is used as client id, as user name beside a token and as a part of the topics, so it
// must not be empty.
std::string machine_id_of(const Json& info) {
  const Json* id = member(info, "machine_id");
  return truthy(id) ? text_of(*id) : std::string("unknown");
}

}  // namespace

// ensure_locked replaces the client when this is false. A setting left out of the comparison could
// change without taking effect on the running link.
bool MqttConfig::operator==(const MqttConfig& o) const {
  return host == o.host && port == o.port && tls == o.tls && ca_cert_pem == o.ca_cert_pem && username == o.username &&
         password == o.password && topic_prefix == o.topic_prefix && keepalive == o.keepalive &&
         jwt_token == o.jwt_token;
}

// Absent or empty members mostly keep the defaults of MqttConfig, but host, username and password
// are copied even when empty. An empty host is how the link is switched off.
MqttConfig config_from_block(const Json& block_in) {
  static const Json kEmpty = Json::object();
  const Json& b = block_in.is_object() ? block_in : kEmpty;
  MqttConfig c;
  if (const Json* v = member(b, "host")) c.host = *v;
  // py_int can throw on a value that is no number; _build_config runs malformed_mqtt_member first,
  // so such a block does not get here from there.
  if (const Json* v = member(b, "port"); truthy(v)) c.port = py_int(*v);
  c.tls = truthy(member(b, "tls"));
  if (const Json* v = member(b, "ca_cert_pem"); truthy(v)) c.ca_cert_pem = *v;
  if (const Json* v = member(b, "username")) c.username = *v;
  const Json* jwt = member(b, "jwt_token");
  // A token wins over a password: with jwt_token "abc" and password "p" the password becomes
  // "abc".
  if (truthy(jwt)) {
    c.password = *jwt;
  } else if (const Json* v = member(b, "password")) {
    c.password = *v;
  }
  if (const Json* v = member(b, "topic_prefix"); truthy(v)) c.topic_prefix = *v;
  if (const Json* v = member(b, "keepalive_sec"); truthy(v)) c.keepalive = py_int(*v);
  if (jwt) c.jwt_token = *jwt;
  return c;
}

// Returns the reason the block cannot be used, or nothing. The text begins with the member's name
// followed by a space or colon, which _build_config relies on to cut the name out: "port 70000 is
// outside 1-65535" gives "port".
std::optional<std::string> malformed_mqtt_member(const Json& block) {
  if (!block.is_object()) return std::nullopt;
  for (const char* key : {"host", "ca_cert_pem", "username", "password", "jwt_token", "topic_prefix"}) {
    const Json* v = member(block, key);
    // Null passes as if the member were absent; a number or a list does not.
    if (v && !v->is_null() && !v->is_string())
      return std::string(key) + " is " + std::string(core::json::python_type_name(*v)) + ", not text";
  }
  const struct {
    const char* key;
    std::int64_t low, high;
  } ranges[] = {{"port", 1, 65535}, {"keepalive_sec", 0, 65535}};
  for (const auto& r : ranges) {
    const Json* v = member(block, r.key);
    if (!truthy(v)) continue;  // absent or empty: the default
    std::int64_t n = 0;
    try {
      n = py_int(*v);
    } catch (const std::exception& e) {
      return std::string(r.key) + ": " + e.what();
    }
    if (n < r.low || n > r.high)
      return std::string(r.key) + " " + std::to_string(n) + " is outside " + std::to_string(r.low) + "-" +
             std::to_string(r.high);
  }
  return std::nullopt;
}

DurerMqtt::DurerMqtt(const Json& machine_info) : DurerMqtt(machine_info, Options{}) {}

// clock_ is chosen from options_, not from the parameter, which has been moved from by then;
// options_ must therefore stay declared before clock_.
DurerMqtt::DurerMqtt(const Json& machine_info, Options options)
    : machine_id(machine_id_of(machine_info)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : core::system_clock()) {}

// Cancelling the connect first lets a timer attempt end early, so that joining the timer and
// taking _lock do not wait for the connect time-out. Unlike close, this publishes no offline
// status.
DurerMqtt::~DurerMqtt() {
  stop_connecting();
  stop_timer();
  std::lock_guard lock(_lock);
  if (auto c = client_.exchange(nullptr)) {
    try {
      c->loop_stop();
    } catch (...) {
      // Going away: nothing to report to.
    }
  }
}

// Called without _lock, by any publishing thread and the timer. Returning the configuration in
// force for a refused block makes ensure_locked see no change, so a bad edit does not drop a
// working link.
MqttConfig DurerMqtt::_build_config() const {
  std::optional<Json> section =
      options_.machine_settings ? options_.machine_settings() : cloud::durer_v2::get_effective_machine_settings();
  if (!section || !section->is_object()) return config_from_block(Json());
  const Json* block = member(*section, "mqtt");
  if (!block) return config_from_block(Json());
  if (const std::optional<std::string> wrong = malformed_mqtt_member(*block)) {
    // Refused here, where it is read: the link keeps the configuration in
    // force (none before the first), and says so once per block.
    const std::string text = core::pytext::dumps_compact(*block);
    bool first = false;
    {
      // refused_mu_ covers only the comparison, so of several threads meeting the same bad block
      // one logs it, and the logging happens outside the mutex.
      std::lock_guard lock(refused_mu_);
      first = refused_block_ != text;
      if (first) refused_block_ = text;
    }
    if (first) log().warning("mqtt_settings_refused", {{"member", wrong->substr(0, wrong->find_first_of(" :"))},
                                                       {"reason", *wrong}});
    auto current = _current_cfg.load();
    return current ? *current : config_from_block(Json());
  }
  return config_from_block(*block);
}

// Trailing slashes of the prefix are dropped: "a/" and machine "m1" give "a/machines/m1/status".
MqttTopics DurerMqtt::_topics(const MqttConfig& cfg) const {
  const std::string base =
      std::string(core::pytext::rstrip(text_of(cfg.topic_prefix), "/")) + "/machines/" + machine_id;
  return MqttTopics{base + "/status", base + "/events", base + "/advertisements"};
}

// Built from the configuration of the current client, not from fresh settings, so the topic
// belongs to the broker it is sent to. Nothing before the first client was made.
std::optional<std::string> DurerMqtt::_status_topic() const {
  auto cfg = _current_cfg.load();
  if (!cfg) return std::nullopt;
  return _topics(*cfg).status;
}

std::optional<std::string> DurerMqtt::_event_topic() const {
  auto cfg = _current_cfg.load();
  if (!cfg) return std::nullopt;
  return _topics(*cfg).events;
}

// Tells whether a host is configured, not whether the link is up. The temporary configuration
// lives until the end of the expression, so the pointer into it is good while truthy reads it.
bool DurerMqtt::enabled() { return truthy(&static_cast<const Json&>(_build_config().host)); }

// Works before the first connect by falling back to the settings. An empty prefix gives an empty
// topic.
std::string DurerMqtt::get_advertisement_topic() {
  auto current = _current_cfg.load();
  const MqttConfig cfg = current ? *current : _build_config();
  const std::string prefix(core::pytext::rstrip(truthy(&cfg.topic_prefix) ? text_of(cfg.topic_prefix) : "", "/"));
  if (prefix.empty()) return "";
  return prefix + "/machines/" + machine_id + "/advertisements";
}

// Sets up a client without connecting it. Credentials, TLS and the will take effect with the
// CONNECT, so they are set here before ensure_locked calls connect.
std::shared_ptr<mq::Client> DurerMqtt::_create_client(const MqttConfig& cfg) {
  mq::ClientOptions o;
  o.client_id = machine_id;
  o.clean_session = true;
  o.connect_timeout = options_.connect_timeout;
  mq::TransportGuard guard =
      options_.transport_guard ? options_.transport_guard : core::lookup_check(settings::transport_guard());
  auto client = mq::Client::create(o, guard);
  // With a token the user name is the machine id and the configured one is ignored; with neither
  // token nor user name no credentials are set.
  if (truthy(&cfg.jwt_token)) {
    client->username_pw_set(machine_id, text_of(cfg.jwt_token));
  } else if (truthy(&cfg.username)) {
    std::optional<std::string> pw;
    if (truthy(&cfg.password)) pw = text_of(cfg.password);
    client->username_pw_set(text_of(cfg.username), pw);
  }
  if (cfg.tls) {
    auto ctx = platform::tls::TlsContext::create_client();
    ctx->load_default_certs(platform::tls::Purpose::ServerAuth);
    ctx->set_verify_mode(platform::tls::VerifyMode::Required);
    ctx->set_check_hostname(true);
    if (truthy(&cfg.ca_cert_pem)) {
      try {
        platform::tls::VerifyLocations where;
        where.cadata = platform::tls::CaData(text_of(cfg.ca_cert_pem));
        ctx->load_verify_locations(where);
      } catch (const std::exception&) {
        // Rethrown so that ensure_locked ends up without a client, rather than connecting with a
        // configured CA that was not loaded.
        log().log_exception(core::logging::ERROR, "mqtt_tls_ca_load_failed");
        throw;
      }
    }
    client->tls_set_context(ctx);
  }
  const MqttTopics topics = _topics(cfg);
  // The broker publishes this retained message when the link breaks without a DISCONNECT, so
  // subscribers learn of a machine that just vanished.
  client->will_set(topics.status, "offline", 1, true);

  // The callbacks hold the flag and the client's own copy of its topics and
  // host, never this object; a retired client's loop is stopped before the
  // next one is made, so only the current client reports.
  auto flag = connected_;
  auto link = link_;
  const core::Clock* clock = &clock_;
  const std::string host = text_of(cfg.host);
  const std::string status_topic = topics.status;
  client->set_on_connect([flag, link, clock, host, status_topic](mq::Client& c, int, int rc) {
    if (rc == 0) {
      flag->store(true);
      // A connect that succeeded clears the pause, so the next loss of the link is retried at once
      // and doubling starts over.
      link->backoff_s.store(0.0);
      link->retry_at.store(0.0);
      // Retained, so it replaces an "offline" left by the will or by an earlier goodbye.
      c.publish(status_topic, "online", 1, true);
      log().info("mqtt_connected", {{"host", host}});
      const std::int64_t attempts = link->failed_attempts.exchange(0);
      // exchange closes the outage exactly once; a first connect without failures before it logs
      // no end of an outage.
      if (link->in_outage.exchange(false)) {
        const double now = std::chrono::duration<double>(clock->monotonic().time_since_epoch()).count();
        log().info("mqtt_outage_ended",
                   {{"failed_attempts", attempts}, {"outage_s", std::llround(now - link->outage_since.load())}});
      }
    } else {
      // The back-off stays as booked, so a refused login is tried again only after the pause.
      flag->store(false);
      log().error("mqtt_connect_failed", {{"rc", rc}, {"reason", connack_reason(rc)}});
    }
  });
  // Only lowers the flag; the timer's next tick sees it and starts the reconnect.
  client->set_on_disconnect([flag](mq::Client&, int rc) {
    flag->store(false);
    log().info("mqtt_disconnected", {{"rc", rc}});
  });
  return client;
}

// The offline status goes out before the disconnect, because a broker discards the will on a clean
// DISCONNECT and would otherwise keep showing "online".
void DurerMqtt::retire(std::shared_ptr<mq::Client> old, const std::optional<std::string>& status_topic) {
  try {
    if (status_topic) old->publish(*status_topic, "offline", 1, true);
  } catch (...) {
    // Retiring goes on whatever the old client says.
  }
  try {
    old->disconnect();
    old->loop_stop();
  } catch (...) {
    // A failed disconnect skips the loop stop, as any error of retirement.
  }
  // `old` (the last owner) goes here, after its loop stopped.
}

namespace {

// Raises the connect-in-progress flag for one scope (under the client lock).
class ConnectingMark {
 public:
  // Publishers read this flag without the lock and give up at once instead of waiting out a
  // connect.
  explicit ConnectingMark(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true, std::memory_order_release); }
  ~ConnectingMark() { flag_.store(false, std::memory_order_release); }
  ConnectingMark(const ConnectingMark&) = delete;
  ConnectingMark& operator=(const ConnectingMark&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

// The caller holds _lock. True means connected or a CONNECT on its way, so a publish may follow
// before the broker has answered; false means no client, a pause still running or a failed
// attempt.
bool DurerMqtt::ensure_locked(const MqttConfig& cfg) {
  auto current = _current_cfg.load();
  if (!current || !(*current == cfg)) {
    const ConnectingMark mark(connecting_);
    // _status_topic still gives the old client's topic here, as the new configuration is stored
    // only further down.
    if (auto old = client_.load()) retire(std::move(old), _status_topic());
    client_.store(nullptr);
    try {
      client_.store(_create_client(cfg));
      // Stored only once the client exists. After a failure the old value stays, so the next call
      // with these settings finds a difference and tries again.
      _current_cfg.store(std::make_shared<const MqttConfig>(cfg));
      connected_->store(false);
      // Another broker owes nothing to the old one's back-off.
      link_->backoff_s.store(0.0);
      link_->retry_at.store(0.0);
      connect_sent_at_ = 0.0;
      log().info("mqtt_config_changed_reconnecting", {{"host", cfg.host}});
    } catch (const std::exception& e) {
      log().debug("mqtt_create_client_failed", {{"error", e.what()}});
      client_.store(nullptr);
      connected_->store(false);
      return false;
    }
  }
  auto client = client_.load();
  if (!client) return false;
  // Started before the connect, so the link is retried even if this attempt fails and nothing is
  // published any more.
  start_timer_locked();
  if (connected_->load()) return true;
  const double now = monotonic_s();
  if (client->socket_open()) {
    // CONNACK still outstanding on an open socket: no second connect, for
    // a bounded time.
    const double bound = std::chrono::duration<double>(MQTT_CONNACK_TIMEOUT).count();
    // A socket whose CONNECT time is not known is waited for from now, never for ever.
    if (connect_sent_at_ <= 0.0) connect_sent_at_ = now;
    // Within the bound the handshake counts as under way. After it the failure is noted, the
    // socket is closed and the code falls through to a new attempt, if the back-off allows.
    if (now - connect_sent_at_ < bound) return true;
    connect_sent_at_ = 0.0;
    note_failure(core::logging::WARNING, "mqtt_connack_timeout",
                 {{"host", cfg.host}, {"port", cfg.port}, {"waited_s", MQTT_CONNACK_TIMEOUT.count()}});
    try {
      client->close_socket();
    } catch (...) {
      // The next connect replaces the socket in any case.
    }
  }
  if (now < link_->retry_at.load()) return false;
  const double prev = link_->backoff_s.load();
  const double first = std::chrono::duration<double>(MQTT_RECONNECT_BACKOFF_FIRST).count();
  const double next = prev <= 0.0 ? first : std::min(prev * 2.0, std::chrono::duration<double>(MQTT_RECONNECT_BACKOFF_MAX).count());
  // The pause is booked before the attempt, so it holds however the attempt ends. Failures in a
  // row wait the first pause, then twice and four times as long, up to the maximum.
  link_->backoff_s.store(next);
  link_->retry_at.store(now + next);
  const ConnectingMark mark(connecting_);
  try {
    const core::structlog::Fields where = {{"host", cfg.host}, {"port", cfg.port}, {"tls", cfg.tls}};
    if (link_->in_outage.load())
      log().debug("mqtt_connecting", where);
    else
      log().info("mqtt_connecting", where);
    // Both values are 64-bit and are cast to int below; the check keeps a large one from being cut
    // to another number.
    if (cfg.port < INT32_MIN || cfg.port > INT32_MAX || cfg.keepalive < INT32_MIN || cfg.keepalive > INT32_MAX)
      throw std::invalid_argument("port or keep-alive out of range");
    // A stop that came before this client was stored had nothing to cancel, so the flag is looked
    // at once more just before connecting.
    if (stopping_.load()) throw mq::ConnectCancelled();
    client->connect(text_of(cfg.host), static_cast<int>(cfg.port), static_cast<int>(cfg.keepalive));
    // The time was taken before the connect, so the connect itself counts towards the CONNACK
    // bound.
    connect_sent_at_ = now;
    client->loop_start();  // no network thread: the socket is closed and the next tick tries again
    return true;
  } catch (const mq::ConnectCancelled&) {
    // A stop on purpose is no failure: it opens no outage and adds nothing to the attempts.
    log().info("mqtt_connect_abandoned", {{"host", cfg.host}, {"port", cfg.port}, {"reason", "the link closes"}});
    return false;
  } catch (const std::exception& e) {
    note_failure(core::logging::ERROR, "mqtt_connection_error", {{"error", e.what()}});
    return false;
  }
}

double DurerMqtt::monotonic_s() const {
  return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

// The first failure of an outage is logged at its own level and marks the start time. Later ones
// go to debug with their number, so a broker that is down for hours fills no log: failure 3 is a
// debug line with failed_attempts 3.
void DurerMqtt::note_failure(int level, std::string_view event, const core::structlog::Fields& fields) {
  const std::int64_t attempts = link_->failed_attempts.fetch_add(1) + 1;
  if (!link_->in_outage.exchange(true)) {
    link_->outage_since.store(monotonic_s());
    log().log(level, event, fields);
    return;
  }
  core::structlog::Fields more = fields;
  more.emplace_back("failed_attempts", attempts);
  log().debug(event, more);
}

namespace {
// Set on the reconnect timer's own thread: its attempt never starts another
// timer, which a stop that already took the running one would never end.
thread_local bool on_reconnect_timer = false;
}  // namespace

void DurerMqtt::start_timer_locked() {
  if (on_reconnect_timer) return;
  std::lock_guard lock(timer_mu_);
  if (timer_.is_alive()) return;
  timer_.join();  // one that ended (its stop came from close) goes first
  // The thread shares ownership of its own stop event, so replacing timer_stop_ for a later timer
  // cannot affect it.
  auto stop = std::make_shared<core::WaitEvent>(core::WaitEvent::Reset::manual);
  timer_stop_ = stop;
  timer_ = core::NamedThread("mqtt_reconnect", [this, stop] {
    on_reconnect_timer = true;
    // The wait returns true once the stop is set, which ends the thread; a tick that runs out
    // returns false and leads to an attempt.
    while (!stop->wait_for(MQTT_RECONNECT_TICK, clock_)) {
      // While connected a tick does nothing, so changed settings are taken up by the next publish
      // or status call instead.
      if (connected_->load()) continue;
      try {
        (void)_ensure_connected(LockMode::wait);
      } catch (const std::exception& e) {
        log().debug("mqtt_reconnect_error", {{"error", e.what()}});
      }
    }
  });
}

void DurerMqtt::stop_timer() {
  core::NamedThread ending;
  {
    std::lock_guard lock(timer_mu_);
    if (timer_stop_) timer_stop_->set();
    // Taken out under the mutex and joined after it, so two stops at once do not join the same
    // thread.
    ending = std::move(timer_);
  }
  ending.join();  // outside both locks: the timer may be waiting for _lock
}

// An empty result means the publish was dropped, with the reason in drop_reason; false means no
// host or no usable link; true lets the caller publish.
std::optional<bool> DurerMqtt::_ensure_connected(LockMode mode, std::string_view* drop_reason) {
  auto drop = [drop_reason](std::string_view why) -> std::optional<bool> {
    if (drop_reason) *drop_reason = why;
    return std::nullopt;
  };
  // The settings read costs more than the whole drop: a publish that meets a
  // connect gives up before it.
  if (mode == LockMode::publish && connecting_.load(std::memory_order_acquire)) return drop(MQTT_CONNECT_IN_PROGRESS);
  const MqttConfig cfg = _build_config();
  if (!truthy(&cfg.host)) return false;
  std::unique_lock lock(_lock, std::defer_lock);
  if (mode == LockMode::publish) {
    // A publish waits only briefly for the lock. The flag is read again afterwards to tell a
    // connect that began meanwhile from a client that is merely busy.
    if (!lock.try_lock_for(MQTT_PUBLISH_LOCK_WAIT))
      return drop(connecting_.load(std::memory_order_acquire) ? MQTT_CONNECT_IN_PROGRESS : MQTT_CLIENT_BUSY);
  } else {
    lock.lock();
  }
  return ensure_locked(cfg);
}

// Sent with QoS 0 and not retained. An event that meets a busy or broken link is dropped with at
// most a debug line; nothing is queued here for later.
void DurerMqtt::publish_event(const Json& payload) {
  try {
    std::string_view dropped;
    const std::optional<bool> ok = _ensure_connected(LockMode::publish, &dropped);
    if (!ok) {
      log().debug("mqtt_publish_event_error", {{"error", dropped}});
      return;
    }
    if (!*ok) return;
    const std::optional<std::string> topic = _event_topic();
    // _lock is already released, so another thread may retire the client now; the shared pointer
    // keeps it alive for this publish.
    auto client = client_.load();
    if (!topic) return;
    if (!client) throw std::runtime_error("no MQTT client");
    client->publish(*topic, core::pytext::dumps_compact(payload), 0, false);
  } catch (const std::exception& e) {
    log().debug("mqtt_publish_event_error", {{"error", e.what()}});
  }
}

void DurerMqtt::publish_to_topic(const std::string& topic, const Json& payload, int qos) {
  publish_to_topic(topic, payload, qos, false);
}

// The topic is used exactly as given, without prefix or machine id. Failures are logged at debug
// and do not reach the caller.
void DurerMqtt::publish_to_topic(const std::string& topic, const Json& payload, int qos, bool retain) {
  try {
    std::string_view dropped;
    const std::optional<bool> ok = _ensure_connected(LockMode::publish, &dropped);
    if (!ok) {
      log().debug("mqtt_publish_to_topic_error", {{"error", dropped}});
      return;
    }
    if (!*ok) return;
    auto client = client_.load();
    if (!client) throw std::runtime_error("no MQTT client");
    client->publish(topic, core::pytext::dumps_compact(payload), qos, retain);
  } catch (const std::exception& e) {
    log().debug("mqtt_publish_to_topic_error", {{"error", e.what()}});
  }
}

// Waits for the lock, unlike the publishes, so a connect under way delays it rather than dropping
// the status. Retained, so a later subscriber sees the last one.
void DurerMqtt::set_status(std::string_view status) {
  try {
    if (!_ensure_connected(LockMode::wait).value_or(false)) return;
    const std::optional<std::string> topic = _status_topic();
    auto client = client_.load();
    if (!topic) return;
    if (!client) throw std::runtime_error("no MQTT client");
    client->publish(*topic, std::string(status), 1, true);
  } catch (const std::exception& e) {
    log().debug("mqtt_set_status_error", {{"error", e.what()}});
  }
}

void DurerMqtt::stop_connecting() {
  // A connect under way runs on client_, stored before its stop check: one
  // of the two sees the other, so a stop never waits for a connect's
  // time-out beside a broker that drops every SYN.
  stopping_.store(true);
  if (auto c = client_.load()) c->cancel_connect();
}

void DurerMqtt::close() {
  // Ends a connect that holds _lock, so the timer and the lock below are not kept waiting for its
  // time-out.
  if (auto c = client_.load()) c->cancel_connect();
  stop_timer();
  std::lock_guard lock(_lock);
  if (auto c = client_.load()) {
    try {
      // Sent before the disconnect for the same reason as in retire.
      if (auto topic = _status_topic()) c->publish(*topic, "offline", 1, true);
    } catch (...) {
      // Closing goes on whatever the client says.
    }
    try {
      c->disconnect();
      c->loop_stop();
    } catch (...) {
      // A failed disconnect skips the loop stop; nothing is logged.
    }
  }
  // Publishes that already hold a pointer keep the client alive until they finish; later ones find
  // none.
  client_.store(nullptr);
  connected_->store(false);
}

}  // namespace talvenor::durer_v2
