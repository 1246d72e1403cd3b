#include "events/event_processor_fake.h"

#include <stdexcept>

#include "cloud/mqtt/mqtt_connection.h"
#include "core/http_client.h"
#include "events/models.h"
#include "settings/settings_cache.h"

namespace talvenor::events::testing {

// ---------------------------------------------------------------- FakeMqttClient

void FakeMqttClient::set_status(std::string_view status) {
  std::lock_guard lock(mu_);
  statuses_.emplace_back(status);
}

bool FakeMqttClient::publish_event(const Json& payload) {
  std::lock_guard lock(mu_);
  events_.push_back(payload);
  return is_connected.load();
}

bool FakeMqttClient::publish_batch(const Json& batch, double /*timeout_s*/) {
  std::lock_guard lock(mu_);
  batches_.push_back(batch);
  if (!batch_answers.empty()) {
    const bool answer = batch_answers.front();
    batch_answers.pop_front();
    return answer;
  }
  return default_batch_answer;
}

void FakeMqttClient::close(bool silent) {
  {
    std::lock_guard lock(mu_);
    closes_.push_back(silent);
  }
  is_connected.store(false);
  if (throw_on_close.load()) throw std::runtime_error("close failed");
}

Json FakeMqttClient::get_transport_info() {
  Json j = Json::object();
  j["transport"] = transport ? Json(*transport) : Json();
  j["connected"] = is_connected.load();
  return j;
}

bool FakeMqttClient::publish_to_topic(const std::string& topic, const Json& payload, int qos, bool retain) {
  std::lock_guard lock(mu_);
  topic_publishes_.push_back({topic, payload, qos, retain});
  return is_connected.load();
}

void FakeMqttClient::publish_diagnostics(const Json& payload) {
  if (on_diagnostics) on_diagnostics(payload);
  {
    std::lock_guard lock(mu_);
    diagnostics_.push_back(payload);
  }
  diagnostics_cv_.notify_all();
}

std::vector<Json> FakeMqttClient::diagnostics() const {
  std::lock_guard lock(mu_);
  return diagnostics_;
}

std::size_t FakeMqttClient::diagnostics_count() const {
  std::lock_guard lock(mu_);
  return diagnostics_.size();
}

bool FakeMqttClient::wait_for_diagnostics(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return diagnostics_cv_.wait_for(lock, timeout, [&] { return diagnostics_.size() >= n; });
}

std::vector<Json> FakeMqttClient::events() const {
  std::lock_guard lock(mu_);
  return events_;
}
std::vector<Json> FakeMqttClient::batches() const {
  std::lock_guard lock(mu_);
  return batches_;
}
std::vector<FakeMqttClient::TopicPublish> FakeMqttClient::topic_publishes() const {
  std::lock_guard lock(mu_);
  return topic_publishes_;
}
std::vector<std::string> FakeMqttClient::statuses() const {
  std::lock_guard lock(mu_);
  return statuses_;
}

Json FakeMqttClient::build_config() {
  if (!config.empty()) return config;
  const std::optional<Json> machine = settings::settings_cache::get_effective_machine_settings();
  const Json* block = machine && machine->is_object() ? core::json::member(*machine, "mqtt") : nullptr;
  return block ? *block : Json();
}

std::vector<bool> FakeMqttClient::closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

// ---------------------------------------------------------------- durer_mqtt_factory

std::function<EventMqttClientPtr(const Json&, MqttHandlers, Dependencies::StartThread)> durer_mqtt_factory(Json block) {
  return durer_mqtt_factory(std::move(block), nullptr);
}

std::function<EventMqttClientPtr(const Json&, MqttHandlers, Dependencies::StartThread)> durer_mqtt_factory(
    Json block, std::function<void(const std::shared_ptr<cloud::DurerMqtt>&)> built) {
  return durer_mqtt_factory_over([block]() -> std::optional<Json> { return Json{{"mqtt", block}}; },
                                 std::move(built));
}

std::function<EventMqttClientPtr(const Json&, MqttHandlers, Dependencies::StartThread)> durer_mqtt_factory_over(
    std::function<std::optional<Json>()> machine_settings,
    std::function<void(const std::shared_ptr<cloud::DurerMqtt>&)> built) {
  return [machine_settings, built](const Json& machine_info, MqttHandlers h, Dependencies::StartThread start) {
    cloud::DurerMqtt::Dependencies md;
    md.get_effective_machine_settings = machine_settings;
    md.gate_allowed = [] { return true; };
    md.note_qdm_host = [](const std::string&) {};
    md.raise_cloud_sync_disabled = [](const std::string& text) { throw std::runtime_error(text); };
    // Tests reach loopback brokers only.
    md.transport_guard = [](const std::string& host) {
      if (!core::http::is_loopback_host(host)) throw core::ConnectionError("test guard refuses " + host);
    };
    md.clock = &core::system_clock();
    md.start_thread = std::move(start);
    md.client_options.connect_timeout = std::chrono::seconds(5);
    md.client_options.stop_timeout = std::chrono::seconds(2);
    auto conn = cloud::DurerMqtt::create(machine_info, md, h.command_handler, h.settings_handler,
                                         h.auth_failure_handler);
    if (built) built(conn);
    return wrap_durer_mqtt(conn);
  };
}

// ---------------------------------------------------------------- FakeConsole

void FakeConsole::answer(std::string suffix, Answer a) {
  std::lock_guard lock(mu_);
  rules_.emplace_back(std::move(suffix), std::move(a));
}

void FakeConsole::answer_once(std::string suffix, Answer a) {
  std::lock_guard lock(mu_);
  once_.emplace_back(std::move(suffix), std::move(a));
}

std::vector<FakeConsole::Request> FakeConsole::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeConsole::Request> FakeConsole::requests_to(const std::string& suffix) const {
  std::vector<Request> out;
  for (Request& r : requests())
    if (r.url.size() >= suffix.size() && r.url.compare(r.url.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(std::move(r));
  return out;
}

void FakeConsole::clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

namespace {
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

core::http::Response FakeConsole::post(std::string_view url, const core::http::RequestOptions& options) {
  Answer answer;
  {
    std::lock_guard lock(mu_);
    Request r;
    r.url = std::string(url);
    r.body = options.json ? *options.json : Json();
    r.headers = options.headers;
    r.timeout = options.timeout ? options.timeout->count() : 0.0;
    requests_.push_back(std::move(r));
    bool found = false;
    for (auto it = once_.begin(); it != once_.end(); ++it) {
      if (ends_with(std::string(url), it->first)) {
        answer = it->second;
        once_.erase(it);
        found = true;
        break;
      }
    }
    if (!found)
      for (auto it = rules_.rbegin(); it != rules_.rend(); ++it)
        if (ends_with(std::string(url), it->first)) {
          answer = it->second;
          break;
        }
  }
  if (answer.throw_connection_error) throw core::http::ConnectionError("connection refused");
  core::http::Response response;
  response.status_code = answer.status;
  response.url = std::string(url);
  response.content = answer.body;
  return response;
}

// ---------------------------------------------------------------- GatedSleeper

bool GatedSleeper::sleep_for(core::Clock::Duration d) {
  {
    std::unique_lock lock(mu_);
    ++blocked_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_ || grants_ > 0; });
    --blocked_;
    if (!open_) --grants_;
    ++slept_;
  }
  clock_.advance(d);
  return false;
}

void GatedSleeper::grant(std::int64_t n) {
  std::lock_guard lock(mu_);
  grants_ += n;
  cv_.notify_all();
}

void GatedSleeper::open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

bool GatedSleeper::wait_until_blocked(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return blocked_ > 0 && grants_ == 0; });
}

std::int64_t GatedSleeper::slept() const {
  std::lock_guard lock(mu_);
  return slept_;
}

// ---------------------------------------------------------------- PipelineRig

PipelineRig::PipelineRig() {
  clock.set_time(1760000000.0);  // after the upload cut-off
  machine_info = Json::object();
  machine_info["netbios"] = "PC-01";
  machine_info["machine_id"] = "m1";
  machine_info["durer_version"] = "1.0.7";
  machine_info["auth_capabilities"] = Json::object();
  settings::settings_cache::reset_for_tests();
}

PipelineRig::~PipelineRig() { settings::settings_cache::reset_for_tests(); }

Dependencies PipelineRig::dependencies() {
  Dependencies d;
  d.clock = &clock;
  d.sleeper = &sleeper;
  d.engine = &db.engine();
  d.write_stdout = [this](std::string_view line) {
    std::lock_guard lock(mu);
    stdout_lines.emplace_back(line);
  };
  d.get_machine_info = [this] { return machine_info; };
  d.console_lock_fields = [] { return Json::object(); };
  d.console_state = [] { return std::optional<Json>(); };  // no console session here
  d.program_data_dir = [this] { return db.dir(); };
  d.allowed = [this] { return allowed.load(); };
  d.said_off = [this] { return said_off.load(); };
  d.add_gate_listener = [this](const void*, std::function<void(bool)> fn) { gate_listener = std::move(fn); };
  d.is_cloud_sync_enabled = [this] { return allowed.load(); };
  d.get_cloud_sync_url = [this] { return base_url; };
  d.get_config_summary = [this] {
    settings::ConfigSummary s;
    s.cloud_sync_enabled = cloud_sync_enabled.load();
    s.cloud_sync_enabled_source = "default value";
    s.cloud_sync_url = base_url;
    s.cloud_sync_url_source = "default value";
    return s;
  };
  d.base_url = [this] {
    std::string b = base_url;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
  };
  d.post = [this](std::string_view url, const core::http::RequestOptions& o) { return console.post(url, o); };
  d.auth_token = [this] { return token; };
  d.fetch_effective_settings = [this](std::optional<std::string> mid, std::stop_token) {
    std::lock_guard lock(mu);
    settings_fetches.push_back(mid);
    return fetched_settings;
  };
  d.generate_auth_proofs = [this](const std::string&, const std::string&, const Json&) { return proofs; };
  d.get_effective_machine_settings = [this]() -> std::optional<Json> { return machine_settings; };
  d.get_effective_bridge_settings = [this]() -> std::optional<Json> {
    if (bridge_settings.is_null()) return std::nullopt;
    return bridge_settings;
  };
  d.drop_console_settings = [this] {
    ++drops;
    settings::settings_cache::set_effective_settings(Json(nullptr));
  };
  d.make_mqtt = [this](const Json&, MqttHandlers handlers, Dependencies::StartThread) -> EventMqttClientPtr {
    if (mqtt_factory_throws.load() > 0) {
      --mqtt_factory_throws;
      throw std::runtime_error("mqtt client cannot be built");
    }
    auto c = std::make_shared<FakeMqttClient>();
    // Restart workers of one hub may build clients at the same time.
    std::lock_guard lock(mu);
    mqtt_clients.push_back(c);
    mqtt_handlers = std::move(handlers);
    return c;
  };
  if (!mqtt_facility) d.make_mqtt = nullptr;
  d.on_enrolled = [this](std::string, std::function<void()> fn) { enrolled_listener = std::move(fn); };
  return d;
}

std::unique_ptr<EventProcessor> PipelineRig::make_hub() { return make_hub(dependencies()); }

std::unique_ptr<EventProcessor> PipelineRig::make_hub(Dependencies deps) {
  return std::make_unique<EventProcessor>(std::move(deps));
}

std::shared_ptr<FakeMqttClient> PipelineRig::last_mqtt() const {
  std::lock_guard lock(mu);
  return mqtt_clients.empty() ? nullptr : mqtt_clients.back();
}

std::vector<std::string> PipelineRig::lines() const {
  std::lock_guard lock(mu);
  return stdout_lines;
}

std::vector<Event> PipelineRig::rows() {
  Session s(db.engine());
  return query_events(s, {}, EventOrder::TimestampAscending);
}

std::int64_t PipelineRig::count(SentState state) {
  Session s(db.engine());
  EventFilter f;
  f.sent_to_server = state;
  return count_events(s, f);
}

}  // namespace talvenor::events::testing
