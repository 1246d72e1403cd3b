#include "badge/firmware/badge_fw_push_service.h"
#include "cloud/mqtt/lost_delivery_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/outlived_threads.h"
#include "core/process.h"
#include "core/threads.h"
#include "core/pytext.h"
#include "devices/upkeep/fw_push_session.h"
#include "platform/hid_fake.h"
#include "platform/registry_fake.h"
#include "settings/cloud_sync_config.h"
#include "tests/fixtures/ctaphid_authenticator.h"
#include "tests/fixtures/fw_update_target.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::badge::badge_fw_push_service {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* FW_HOST = "fw.talvenor.invalid";
const std::string FW_URL = std::string("https://") + FW_HOST + "/badge/fw.zip";

// ---------------------------------------------------------------- helpers

// Fake time that moves on its own, fast, while a thread waits on it: waits on
// the fake clock end in milliseconds of real time, and time stands still
// between waits.
class Ticker {
 public:
  explicit Ticker(core::FakeClock& clock, core::Clock::Duration step = 50ms) : clock_(clock) {
    thread_ = std::thread([this, step] {
      while (!stop_.load()) {
        if (running_.load() && clock_.waiter_count() > 0) clock_.advance(step);
        std::this_thread::sleep_for(200us);
      }
    });
  }
  ~Ticker() {
    stop_.store(true);
    thread_.join();
  }
  void pause() { running_.store(false); }
  void resume() { running_.store(true); }

 private:
  core::FakeClock& clock_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{true};
  std::thread thread_;
};

class FakeFido : public FidoActivity {
 public:
  bool is_fido_in_progress() override { return busy.load(); }
  std::optional<double> seconds_since_last_fido_end() override {
    std::lock_guard lock(mu);
    return idle;
  }
  std::atomic<bool> busy{false};
  std::mutex mu;
  std::optional<double> idle;
};

class RecordingPublisher : public EventPublisher {
 public:
  bool publish_event(const Json& record) override {
    std::lock_guard lock(mu);
    records.push_back(record);
    return connected.load();
  }
  std::atomic<bool> connected{true};
  std::vector<Json> all() {
    std::lock_guard lock(mu);
    return records;
  }
  std::mutex mu;
  std::vector<Json> records;
};

struct Event {
  std::string type;
  Json payload;
};

class EventLog {
 public:
  Listener listener() {
    return [this](const std::string& type, const std::shared_ptr<const Json>& payload) {
      std::lock_guard lock(mu_);
      events_.push_back({type, *payload});
      cv_.notify_all();
    };
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.type);
    return out;
  }
  // Waits (real time) until an event of `type` arrived.
  bool wait_for(const std::string& type, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const Event& e) { return e.type == type; });
    });
  }
  std::optional<Json> last(const std::string& type) {
    std::lock_guard lock(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->type == type) return it->payload;
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class FakeDevice : public BadgeDevice {
 public:
  void close() override { closed.store(true); }
  std::atomic<bool> closed{false};
};

// A push session whose push can be held until released or aborted.
class FakePush : public PushSession {
 public:
  std::optional<PushResult> push(const std::string& init_pkt, const std::string& fw_bin,
                                 const std::optional<std::string>& version) override {
    {
      std::unique_lock lock(mu);
      pushed = init_pkt + fw_bin;
      pushed_version = version;
      started = true;
      cv.notify_all();
      if (hold) cv.wait(lock, [&] { return !hold || (aborted && !ignore_abort); });
      if (aborted) throw devices::FwPushError("aborted");
    }
    if (progress) {
      devices::PushProgress p{"write", 512, 1024, 1.0, 512};
      progress(p);
    }
    if (fail) throw devices::FwPushError("write refused");
    if (no_status) return std::nullopt;
    return PushResult{std::string("READY")};
  }
  void abort() override {
    std::lock_guard lock(mu);
    aborted = true;
    cv.notify_all();
  }
  void apply(int apply_mode) override {
    std::lock_guard lock(mu);
    apply_modes.push_back(apply_mode);
    if (fail_apply) throw devices::FwPushError("APPLY failed: busy");
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  bool wait_started(std::chrono::milliseconds t = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, t, [&] { return started; });
  }
  // What the push thread recorded, read under its lock: it may still run.
  bool was_aborted() {
    std::lock_guard lock(mu);
    return aborted;
  }
  std::string pushed_bytes() {
    std::lock_guard lock(mu);
    return pushed;
  }
  std::optional<std::string> pushed_ver() {
    std::lock_guard lock(mu);
    return pushed_version;
  }
  std::vector<int> applied() {
    std::lock_guard lock(mu);
    return apply_modes;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, aborted = false, started = false, fail = false, no_status = false, fail_apply = false;
  bool ignore_abort = false;  // a push that goes on writing after its abort
  std::string pushed;
  std::optional<std::string> pushed_version;
  std::vector<int> apply_modes;
  devices::ProgressCallback progress;
};

const std::string APP_DAT = testing::hex_bytes("12 34 50 DB 4F 99");  // version 1.2.3
const std::string APP_BIN = std::string(2048, '\x5A') + "image-end";

// A DFU package built with the zip tool.
std::string dfu_package(const TempDir& dir, const std::string& dat = APP_DAT, const std::string& bin = APP_BIN) {
  dir.write("manifest.json", R"({"manifest": {"application": {"bin_file": "app.bin", "dat_file": "app.dat"}}})");
  dir.write("app.dat", dat);
  dir.write("app.bin", bin);
  core::ProcessOptions options;
  options.cwd = dir.path();
  options.timeout = std::chrono::seconds(60);
  const auto result = core::run_process({"zip", "-q", "-X", "pkg.zip", "manifest.json", "app.dat", "app.bin"}, options);
  if (!result.ok()) throw std::runtime_error("zip failed: " + result.output);
  std::string bytes;
  {
    std::ifstream in(dir.path() / "pkg.zip", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  return bytes;
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) out.push_back(e.path().string());
  return out;
}

// A service over fakes, its clock running fast.
class PushRig {
 public:
  PushRig() : ticker_(clock) {
    pkg_bytes = dfu_package(pkg_dir);
    push = std::make_shared<FakePush>();
    device = std::make_shared<FakeDevice>();
  }
  ~PushRig() { svc.reset(); }

  void build(ServiceOptions extra = {}) {
    ServiceOptions o = std::move(extra);
    o.clock = &clock;
    o.download_base = downloads.path();
    if (!o.download_fn) {
      o.download_fn = [this](const std::string& url, const std::string& dest, core::Clock::MonoTime) -> std::int64_t {
        {
          std::lock_guard lock(mu);
          downloaded_to.push_back(dest);
          download_urls.push_back(url);
        }
        if (download_error) throw std::runtime_error(*download_error);
        std::ofstream(dest, std::ios::binary) << pkg_bytes;
        return static_cast<std::int64_t>(pkg_bytes.size());
      };
    }
    if (!o.device_finder) {
      o.device_finder = [this](const std::string& serial, double timeout, bool proxy) -> BadgeDevicePtr {
        {
          std::lock_guard lock(mu);
          finder_calls.push_back({serial, timeout, proxy});
        }
        if (finder) return finder(serial, timeout, proxy);
        return device;
      };
    }
    if (!o.fwpush_factory) {
      o.fwpush_factory = [this](const BadgeDevicePtr& d, devices::FidoInProgressFn gate,
                                devices::ProgressCallback on_progress) -> PushSessionPtr {
        factory_calls.fetch_add(1);
        EXPECT_EQ(d, device);
        EXPECT_TRUE(static_cast<bool>(gate));
        push->progress = on_progress;
        return push;
      };
    }
    o.fw_state_invalidator = [this](const std::string& serial) {
      std::lock_guard lock(mu);
      invalidated.push_back(serial);
    };
    svc = std::make_unique<BadgeFwPushService>(fido, [this] { return publisher; }, std::move(o));
    svc->add_listener(log.listener());
  }

  Json payload(const std::string& cmd = "cmd-0001-aaaa", const std::string& serial = "B1234") {
    return Json{{"command_id", cmd}, {"badge_serial", serial}, {"fw_url", FW_URL}};
  }

  // Waits (real time) until the service's tables are empty again.
  bool wait_idle(std::chrono::milliseconds t = 20s) {
    const auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
      if (svc->session_count() == 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  struct FinderCall {
    std::string serial;
    double timeout;
    bool proxy;
  };

  core::FakeClock clock;
  ScopedEnv hosts_env{std::string(BADGE_FW_HOSTS_ENV), std::string(FW_HOST)};
  platform::TempRegistry hive{true};
  TempDir pkg_dir{"fwpush-pkg"};
  TempDir downloads{"fwpush-dl"};
  std::string pkg_bytes;
  std::shared_ptr<FakeFido> fido = std::make_shared<FakeFido>();
  std::shared_ptr<EventPublisher> publisher = std::make_shared<RecordingPublisher>();
  std::shared_ptr<FakePush> push;
  std::shared_ptr<FakeDevice> device;
  std::function<BadgeDevicePtr(const std::string&, double, bool)> finder;
  std::optional<std::string> download_error;
  std::mutex mu;  // guards the records below
  std::vector<std::string> downloaded_to, download_urls, invalidated;
  std::vector<FinderCall> finder_calls;
  std::atomic<int> factory_calls{0};
  EventLog log;
  std::unique_ptr<BadgeFwPushService> svc;

 private:
  Ticker ticker_;
};

// ---------------------------------------------------------------- vocabulary

TEST(BadgeFwPushVocabulary, AllowListMergesEnvironmentAndHiveStringOnly) {
  platform::TempRegistry hive(true);
  const std::string def = *DEFAULT_FIRMWARE_HOSTS().begin();
  EXPECT_EQ(def, "releases.talvenor.invalid");
  auto key = [&] { return hive->create_key(platform::HKLM, settings::DURER_REGISTRY_PATH); };
  struct Case {
    std::optional<std::string> env;
    std::optional<platform::RegistryValue> reg;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {def}},
      {" A.Example.invalid ,, b.invalid,", std::nullopt, {def, "a.example.invalid", "b.invalid"}},
      {std::nullopt, platform::RegistryValue::sz(" C.invalid, RELEASES.talvenor.invalid "), {def, "c.invalid"}},
      {"a.invalid", platform::RegistryValue::expand_sz("x.invalid"), {def, "a.invalid"}},
      {"a.invalid", platform::RegistryValue::multi_sz({"y.invalid"}), {def, "a.invalid"}},
      {"a.invalid", platform::RegistryValue::sz("a.invalid,z.invalid"), {def, "a.invalid", "z.invalid"}},
  };
  for (const auto& c : cases) {
    ScopedEnv env(std::string(BADGE_FW_HOSTS_ENV), c.env);
    if (c.reg) key().set_value("BadgeFwHosts", *c.reg);
    EXPECT_EQ(allowed_firmware_hosts(), c.expected) << c.env.value_or("<unset>");
    try {
      key().delete_value("BadgeFwHosts");
    } catch (...) {
    }
  }
}

TEST(BadgeFwPushVocabulary, FirmwareUrlAllowedOnlyForStrictHttpsOnListedHost) {
  platform::TempRegistry hive(true);
  ScopedEnv env(std::string(BADGE_FW_HOSTS_ENV), std::string("fw.invalid, fw2.invalid:8443"));
  const std::vector<std::pair<Json, bool>> cases = {
      {"https://fw.invalid/a.zip", true},
      {"https://FW.INVALID/a.zip", true},
      {"https://releases.talvenor.invalid/x", true},
      {"http://fw.invalid/a.zip", false},
      {"https://user:pw@fw.invalid/a.zip", false},
      {"https://fw.invalid\\@evil.invalid/a.zip", false},
      {"https://fw.invalid/a\x01.zip", false},
      {"https://other.invalid/a.zip", false},
      {"https://fw2.invalid:8443/a.zip", false},  // an entry with a port never matches
      {"", false},
      {12, false},
      {nullptr, false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(firmware_url_allowed(url), ok) << url.dump();
}

TEST(BadgeFwPushVocabulary, PushInFlightCountsDepthAndPassesFailures) {
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  EXPECT_FALSE(is_push_active());
  {
    _push_in_flight a;
    EXPECT_TRUE(is_push_active());
    {
      _push_in_flight b;
      EXPECT_TRUE(is_push_active());
    }
    EXPECT_TRUE(is_push_active());
  }
  EXPECT_FALSE(is_push_active());
  EXPECT_THROW(
      {
        _push_in_flight g;
        throw BadgePushError("boom");
      },
      BadgePushError);
  EXPECT_FALSE(is_push_active());
  const std::vector<std::string> expected = {"push_lock_acquired depth=1", "push_lock_acquired depth=2",
                                             "push_lock_released depth=1", "push_lock_released depth=0",
                                             "push_lock_acquired depth=1", "push_lock_released depth=0"};
  EXPECT_EQ(cap.messages(), expected);
}

TEST(BadgeFwPushVocabulary, CancelledIsNotAPushError) {
  try {
    throw BadgePushCancelled("superseded_by_new_push", "push_init");
  } catch (const BadgePushError&) {
    FAIL() << "a cancellation is no push error";
  } catch (const BadgePushCancelled& c) {
    EXPECT_STREQ(c.what(), "cancelled at push_init: superseded_by_new_push");
    EXPECT_EQ(c.reason, "superseded_by_new_push");
    EXPECT_EQ(c.phase, "push_init");
  }
}

// ---------------------------------------------------------------- payload

class BuildSession : public ::testing::Test {
 protected:
  void SetUp() override {
    o.clock = &clock;
    o.download_fn = [](const std::string&, const std::string&, core::Clock::MonoTime) -> std::int64_t { return 0; };
    o.device_finder = [](const std::string&, double, bool) { return BadgeDevicePtr(); };
    o.fwpush_factory = [](const BadgeDevicePtr&, devices::FidoInProgressFn, devices::ProgressCallback) {
      return PushSessionPtr();
    };
    svc = std::make_unique<BadgeFwPushService>(nullptr, nullptr, o);
  }
  Json base() { return Json{{"command_id", "c1"}, {"badge_serial", "B1"}, {"fw_url", FW_URL}}; }
  core::FakeClock clock;
  ScopedEnv env{std::string(BADGE_FW_HOSTS_ENV), std::string(FW_HOST)};
  platform::TempRegistry hive{true};
  ServiceOptions o;
  std::unique_ptr<BadgeFwPushService> svc;
};

TEST_F(BuildSession, RefusalsInOrderWithTheirTexts) {
  auto with = [&](std::initializer_list<std::pair<const char*, Json>> changes, std::vector<const char*> drop = {}) {
    Json p = base();
    for (const auto& [k, v] : changes) p[k] = v;
    for (const char* k : drop) p.erase(k);
    return p;
  };
  const std::string hosts = "['fw.talvenor.invalid', 'releases.talvenor.invalid']";
  const std::vector<std::pair<Json, std::string>> cases = {
      {with({}, {"badge_serial", "fw_url"}), "missing badge_serial"},
      {with({{"badge_serial", ""}}), "missing badge_serial"},
      {with({{"badge_serial", 0}}), "missing badge_serial"},
      {with({{"fw_url", nullptr}}), "missing fw_url"},
      {with({{"fw_url", "http://fw.talvenor.invalid/x.zip"}}),
       "fw_url not on an allowed firmware host: 'http://fw.talvenor.invalid/x.zip' (allowed: " + hosts + ")"},
      {with({{"fw_url", 12}}), "fw_url not on an allowed firmware host: 12 (allowed: " + hosts + ")"},
      {with({{"push_init_type", "user_popup"}}),
       "invalid push_init_type: 'user_popup'. Valid: ['force_now', 'quiescent']. (user_popup is only valid as "
       "apply_init_type.)"},
      {with({{"push_init_type", nullptr}}),
       "invalid push_init_type: None. Valid: ['force_now', 'quiescent']. (user_popup is only valid as "
       "apply_init_type.)"},
      {with({{"apply_init_type", "later"}}),
       "invalid apply_init_type: 'later'. Valid: ['force_now', 'quiescent', 'user_popup']."},
  };
  for (const auto& [payload, message] : cases) {
    try {
      svc->_build_session_from_payload(payload);
      ADD_FAILURE() << "accepted " << payload.dump();
    } catch (const BadgePushError& e) {
      EXPECT_EQ(e.what(), message) << payload.dump();
    }
  }
}

TEST_F(BuildSession, DurationsConvertLikeFloatButRefuseNonFiniteAndBeyondADay) {
  struct Case {
    Json value;
    std::optional<double> seconds;  // none: a conversion error
  };
  const std::vector<Case> cases = {
      {" 12 ", 12.0}, {"1e3", 1000.0}, {"120", 120.0}, {true, 1.0}, {7, 7.0}, {2.5, 2.5},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {"-Infinity", std::nullopt}, {"abc", std::nullopt},
      {nullptr, std::nullopt}, {Json::array(), std::nullopt}, {Json::object(), std::nullopt},
      {0, 0.0}, {86400, 86400.0}, {"86400.0", 86400.0}, {86400.5, std::nullopt}, {"1e12", std::nullopt},
      {1e300, std::nullopt}, {-1, std::nullopt}, {"-0.5", std::nullopt}, {false, 0.0},
  };
  for (const char* key : {"quiescent_window_sec", "init_timeout_sec", "push_timeout_sec", "apply_timeout_sec"}) {
    for (const auto& c : cases) {
      Json p = base();
      p[key] = c.value;
      if (c.seconds) {
        auto s = svc->_build_session_from_payload(p);
        const double got = std::string(key) == "quiescent_window_sec" ? s->quiescent_window_sec
                           : std::string(key) == "init_timeout_sec"   ? s->init_timeout_sec
                           : std::string(key) == "push_timeout_sec"   ? s->push_timeout_sec
                                                                      : s->apply_timeout_sec;
        EXPECT_EQ(got, *c.seconds) << key << " " << c.value.dump();
      } else {
        EXPECT_THROW(svc->_build_session_from_payload(p), PushValueError) << key << " " << c.value.dump();
      }
    }
  }
}

TEST_F(BuildSession, DefaultsIdentifiersAndLeaseFlag) {
  auto s = svc->_build_session_from_payload(base());
  EXPECT_EQ(s->push_init_type, "force_now");
  EXPECT_EQ(s->apply_init_type, "force_now");
  EXPECT_EQ(s->quiescent_window_sec, 30.0);
  EXPECT_EQ(s->init_timeout_sec, 300.0);
  EXPECT_EQ(s->push_timeout_sec, 600.0);
  EXPECT_EQ(s->apply_timeout_sec, 300.0);
  EXPECT_EQ(s->phase(), "pending");
  EXPECT_EQ(s->qdm_command_id, "c1");
  EXPECT_FALSE(s->bridge_lease_held);
  EXPECT_FALSE(s->cancel_event.is_set());
  EXPECT_EQ(s->started_at, clock.time());

  struct IdCase {
    Json value;
    std::optional<std::string> id;  // none: a fresh UUID
  };
  for (const auto& c : std::vector<IdCase>{{nullptr, std::nullopt}, {"", std::nullopt}, {0, std::nullopt},
                                           {false, std::nullopt}, {1234567890, "1234567890"},
                                           {Json{{"a", 1}}, "{'a': 1}"}, {1.5, "1.5"}}) {
    Json p = base();
    p["command_id"] = c.value;
    auto s2 = svc->_build_session_from_payload(p);
    if (c.id) {
      EXPECT_EQ(s2->command_id, *c.id);
    } else {
      EXPECT_EQ(s2->command_id.size(), 36u);
      EXPECT_EQ(s2->command_id[14], '4');
    }
    EXPECT_EQ(s2->qdm_command_id, s2->command_id);
  }
  for (const auto& [value, held] : std::vector<std::pair<Json, bool>>{
           {"false", true}, {"", false}, {0, false}, {1, true}, {nullptr, false}, {Json::array(), false}, {true, true}}) {
    Json p = base();
    p["bridge_lease_held"] = value;
    EXPECT_EQ(svc->_build_session_from_payload(p)->bridge_lease_held, held) << value.dump();
  }
  Json p = base();
  p["qdm_command_id"] = 42;
  EXPECT_EQ(svc->_build_session_from_payload(p)->qdm_command_id, "42");
}

TEST_F(BuildSession, RejectedPushIsPublishedNotRaisedAndDurationErrorsRaise) {
  EventLog log;
  svc->add_listener(log.listener());
  core::logging::ScopedCapture cap(LOGGER_NAME);
  Json p = base();
  p.erase("command_id");
  p.erase("fw_url");
  svc->handle_push(p);
  auto ev = log.last(std::string(_EVT_PUSH_FINISHED));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->dump(), R"({"command_id":null,"badge_serial":"B1","success":false,"error":"missing fw_url"})");
  EXPECT_EQ(svc->session_count(), 0u);
  EXPECT_TRUE(cap.contains("push_badge_fw rejected: missing fw_url (payload={'badge_serial': 'B1'})"));

  Json bad = base();
  bad["push_timeout_sec"] = "nan";
  EXPECT_THROW(svc->handle_push(bad), PushValueError);
  EXPECT_EQ(log.events().size(), 1u);
  EXPECT_EQ(svc->session_count(), 0u);
  // Ten years of apply wait would hold the push-active flag as long.
  bad = base();
  bad["apply_timeout_sec"] = "1e12";
  try {
    svc->handle_push(bad);
    ADD_FAILURE() << "a 1e12 s apply wait was taken";
  } catch (const PushValueError& e) {
    EXPECT_STREQ(e.what(), "apply_timeout_sec must be between 0 and 86400.0 seconds, not 1000000000000.0");
  }
  EXPECT_EQ(log.events().size(), 1u);
  EXPECT_EQ(svc->session_count(), 0u);
  EXPECT_FALSE(is_push_active());
}

TEST_F(BuildSession, PayloadsOfEveryKindEndInARefusalAConversionErrorOrASession) {
  EventLog log;
  svc->add_listener(log.listener());
  const std::string mb(1 << 20, 'x');
  const std::vector<Json> refused = {
      Json::array(), Json(12), Json("text"), Json(nullptr), Json(true), Json::object(),
      Json{{"command_id", Json::object()}, {"badge_serial", mb}, {"fw_url", mb}},
      Json{{"badge_serial", "B"}, {"fw_url", "https://fw.talvenor.invalid/" + mb}, {"push_init_type", mb}},
      Json{{"badge_serial", Json::array({1})}, {"fw_url", Json::array()}},
  };
  for (const auto& p : refused) svc->handle_push(p);
  EXPECT_EQ(log.events().size(), refused.size());
  for (const auto& e : log.events()) EXPECT_EQ(e.payload["success"], false);
  EXPECT_EQ(svc->session_count(), 0u);
  // Long texts that pass make a session; a non-text id takes its str() form.
  auto s = svc->_build_session_from_payload(
      Json{{"command_id", mb}, {"badge_serial", mb}, {"fw_url", "https://fw.talvenor.invalid/" + mb}});
  EXPECT_EQ(s->command_id.size(), mb.size());
  EXPECT_THROW(svc->_build_session_from_payload(Json{{"badge_serial", "B"}, {"fw_url", FW_URL},
                                                     {"quiescent_window_sec", mb}}),
               PushValueError);
}

TEST_F(BuildSession, CancelAndApplyNowWithoutIdOrSession) {
  core::logging::ScopedCapture cap(LOGGER_NAME);
  svc->handle_cancel(Json::object());
  svc->handle_apply_now(Json{{"command_id", ""}});
  svc->handle_cancel(Json{{"command_id", "nobody"}});
  svc->handle_apply_now(Json{{"command_id", "nobody"}});
  const std::vector<std::string> expected = {"cancel_badge_fw_push missing command_id",
                                             "apply_badge_fw missing command_id",
                                             "apply_badge_fw: no session for command_id=nobody"};
  EXPECT_EQ(cap.messages(), expected);
}

// ---------------------------------------------------------------- publishing

TEST_F(BuildSession, PublishReachesListenersThenClientAndSurvivesFailures) {
  auto client = std::make_shared<RecordingPublisher>();
  std::shared_ptr<EventPublisher> bound;
  std::mutex mu;
  o.clock = &clock;
  BadgeFwPushService s2(nullptr, [&] {
    std::lock_guard lock(mu);
    return bound;
  }, o);
  std::vector<std::string> order;
  s2.add_listener([&](const std::string& t, const std::shared_ptr<const Json>&) {
    order.push_back("first " + t);
    throw std::runtime_error("listener down");
  });
  const ListenerId second = s2.add_listener([&](const std::string& t, const std::shared_ptr<const Json>& p) {
    order.push_back("second " + t + " " + p->dump());
  });
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  s2._publish(_EVT_PUSH_STARTED, Json{{"command_id", "c1"}, {"badge_serial", "B1"}});
  EXPECT_TRUE(cap.contains("badge_fw_push listener raised"));
  EXPECT_TRUE(cap.contains("badge_fw_push: dropping badge_fw_push_started (no MQTT client currently bound)"));
  {
    std::lock_guard lock(mu);
    bound = client;
  }
  clock.set_time(1700000000.75);
  s2._publish(_EVT_APPLY_FINISHED, Json{{"command_id", "c1"}, {"badge_serial", "B1"}, {"success", true}});
  ASSERT_EQ(client->all().size(), 1u);
  EXPECT_EQ(core::pytext::dumps_compact(client->all()[0]),
            R"({"event_type":"badge_fw_apply_finished","event":{"command_id":"c1","badge_serial":"B1","success":true},"timestamp":1700000000})");
  EXPECT_TRUE(cap.contains("badge_fw_push: published badge_fw_apply_finished for cmd=c1"));
  s2.remove_listener(second);
  s2.remove_listener(9999);  // never registered
  s2._publish(_EVT_PUSH_PROGRESS, Json{{"command_id", "c1"}});
  EXPECT_EQ(order, (std::vector<std::string>{
                       "first badge_fw_push_started", R"(second badge_fw_push_started {"command_id":"c1","badge_serial":"B1"})",
                       "first badge_fw_apply_finished",
                       R"(second badge_fw_apply_finished {"command_id":"c1","badge_serial":"B1","success":true})",
                       "first badge_fw_push_progress"}));
}

// With no client bound, the events that end a push go to the keeper (for the
// next upload) in the form the client would have been given; the others, and
// every one without a keeper or whose keeper fails, are dropped as before.
TEST_F(BuildSession, EndsOfAPushWithNoClientAreKeptForTheNextUpload) {
  std::vector<Json> kept;
  bool keeper_fails = false;
  o.clock = &clock;
  o.keep_undelivered = [&](const Json& record) {
    if (keeper_fails) throw std::runtime_error("database gone");
    kept.push_back(record);
  };
  BadgeFwPushService with_keeper(nullptr, [] { return std::shared_ptr<EventPublisher>(); }, o);
  o.keep_undelivered = nullptr;
  BadgeFwPushService without(nullptr, [] { return std::shared_ptr<EventPublisher>(); }, o);
  clock.set_time(1700000000.75);
  const struct {
    std::string_view type;
    bool kept;
  } cases[] = {{_EVT_PUSH_CANCELLED, true},  {_EVT_PUSH_FINISHED, true},  {_EVT_APPLY_FINISHED, true},
               {_EVT_PUSH_STARTED, false},   {_EVT_PUSH_PROGRESS, false}, {_EVT_APPLY_TRIGGERED, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type));
    const std::string type(c.type);
    core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
    kept.clear();
    with_keeper._publish(c.type, Json{{"command_id", "c1"}, {"reason", "by_worker"}});
    ASSERT_EQ(kept.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(core::pytext::dumps_compact(kept[0]),
                R"({"event_type":")" + type + R"(","event":{"command_id":"c1","reason":"by_worker"},"timestamp":1700000000})");
      EXPECT_TRUE(cap.contains("badge_fw_push: " + type + " kept for the next upload (no MQTT client currently bound)"));
    } else {
      EXPECT_TRUE(cap.contains("badge_fw_push: dropping " + type + " (no MQTT client currently bound)"));
    }
    without._publish(c.type, Json{{"command_id", "c1"}});
    EXPECT_TRUE(cap.contains("badge_fw_push: dropping " + type + " (no MQTT client currently bound)"));
  }
  keeper_fails = true;
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  with_keeper._publish(_EVT_PUSH_CANCELLED, Json{{"command_id", "c2"}});
  EXPECT_TRUE(cap.contains("badge_fw_push: dropping badge_fw_push_cancelled (no MQTT client currently bound)"));
}

// A bound client that is not connected (a broker outage, its back-off) takes
// nothing: the ends of a push are kept as with no client, and nothing is
// said to be published.
TEST_F(BuildSession, EndsOfAPushAClientDidNotTakeAreKeptNotPublished) {
  std::vector<Json> kept;
  o.clock = &clock;
  o.keep_undelivered = [&](const Json& record) { kept.push_back(record); };
  auto client = std::make_shared<RecordingPublisher>();
  client->connected = false;
  BadgeFwPushService s2(nullptr, [client] { return client; }, o);
  clock.set_time(1700000000.75);
  const struct {
    std::string_view type;
    bool kept;
  } cases[] = {{_EVT_PUSH_FINISHED, true}, {_EVT_PUSH_CANCELLED, true}, {_EVT_APPLY_FINISHED, true},
               {_EVT_PUSH_PROGRESS, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type));
    const std::string type(c.type);
    core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
    kept.clear();
    s2._publish(c.type, Json{{"command_id", "c9"}});
    ASSERT_EQ(kept.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(kept[0], client->all().back());
      EXPECT_TRUE(cap.contains("badge_fw_push: " + type + " kept for the next upload (MQTT client not connected)"));
    } else {
      EXPECT_TRUE(cap.contains("badge_fw_push: dropping " + type + " (MQTT client not connected)"));
    }
    EXPECT_FALSE(cap.contains("badge_fw_push: published " + type + " for cmd=c9"));
  }
}

// An end of a push that a session took but whose connection ended before
// the broker's acknowledgement comes back through the connection's watch and
// is kept then, once; an acknowledged one, or a progress step, never is.
TEST_F(BuildSession, EndsOfAPushLostWithTheirConnectionAreKeptOnce) {
  class WatchingPublisher : public EventPublisher {
   public:
    bool publish_event(const Json& record) override {
      std::lock_guard lock(mu);
      watched.emplace_back(record, cloud::mqtt::LostDeliveryWatch::take());
      return true;
    }
    std::mutex mu;
    std::vector<std::pair<Json, std::function<void()>>> watched;
  };
  std::mutex kept_mu;
  std::vector<Json> kept;
  o.clock = &clock;
  o.keep_undelivered = [&](const Json& record) {
    std::lock_guard lock(kept_mu);
    kept.push_back(record);
  };
  auto client = std::make_shared<WatchingPublisher>();
  auto s2 = std::make_unique<BadgeFwPushService>(nullptr, [client] { return client; }, o);
  clock.set_time(1700000000.75);
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  const std::string_view types[] = {_EVT_PUSH_FINISHED, _EVT_PUSH_CANCELLED, _EVT_APPLY_FINISHED, _EVT_PUSH_PROGRESS};
  for (auto type : types) s2->_publish(type, Json{{"command_id", "c9"}});
  ASSERT_EQ(client->watched.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(client->watched[i].second) << i;
  EXPECT_FALSE(client->watched[3].second) << "a progress step is not watched";
  EXPECT_TRUE(kept.empty());
  // The finished push is lost with its link; the other two were acknowledged.
  std::thread network(client->watched[0].second);
  network.join();
  s2.reset();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], client->watched[0].first);
  EXPECT_TRUE(cap.contains("badge_fw_push: badge_fw_push_finished kept for the next upload (its MQTT connection ended "
                           "before the broker acknowledged it)"));
}

TEST_F(BuildSession, ProgressThrottleAndLenientFields) {
  EventLog log;
  svc->add_listener(log.listener());
  auto s = svc->_build_session_from_payload(base());
  auto publish = svc->_make_progress_publisher(s, 4096);
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  struct Step {
    double advance_sec;
    ProgressFields fields;
    bool published;
  };
  auto f = [](std::optional<std::string> phase, std::optional<double> pct, std::optional<double> eta = 0.0) {
    ProgressFields r;
    r.phase = std::move(phase);
    r.bytes_sent = 100;
    r.total_bytes = 1000;
    r.percent = pct;
    r.speed_kbps = 1.234567;
    r.eta_seconds = eta;
    return r;
  };
  ProgressFields no_total = f("write", 60.0);
  no_total.total_bytes.reset();
  const std::vector<Step> steps = {
      {0.0, f("write", 10.0, 12.7), true},   // the first is always published
      {0.3, f("write", 14.9), false},        // same phase, 0.3 s, 4.9 points
      {0.3, f("write", 15.0), true},         // 5.0 points
      {0.3, f("erase", 15.0), true},         // phase change
      {1.0, f("erase", 15.1), true},         // a second passed
      {0.1, no_total, true},
      {0.1, f("write", NAN), false},         // not a number: dropped with a debug line
      {0.1, f(std::nullopt, 90.0), true},
  };
  std::size_t expected_count = 0;
  for (const auto& st : steps) {
    clock.advance(std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(st.advance_sec)));
    publish(st.fields);
    if (st.published) ++expected_count;
    EXPECT_EQ(log.events().size(), expected_count);
  }
  const auto events = log.events();
  EXPECT_EQ(core::pytext::dumps_compact(events[0].payload),
            R"({"command_id":"c1","badge_serial":"B1","phase":"write","bytes_sent":100,"bytes_total":1000,"percent":10.0,"speed_kbps":1.23,"eta_sec":12})");
  EXPECT_TRUE(events[1].payload["eta_sec"].is_null());
  EXPECT_EQ(events[4].payload["bytes_total"], 4096);
  EXPECT_TRUE(events[5].payload["phase"].is_null());
  EXPECT_TRUE(cap.contains("progress callback failed"));
}

// ---------------------------------------------------------------- waits

TEST_F(BuildSession, WaitsTimeOutCancelAndDispatch) {
  auto fido = std::make_shared<FakeFido>();
  o.device_finder = [](const std::string&, double, bool) { return BadgeDevicePtr(std::make_shared<FakeDevice>()); };
  BadgeFwPushService s2(fido, nullptr, o);
  auto s = s2._build_session_from_payload(base());
  fido->busy = true;
  // A budget of 0 times out at once, without a look at the monitor or the finder.
  auto message = [&](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const BadgePushError& e) {
      return e.what();
    }
    return "<returned>";
  };
  EXPECT_EQ(message([&] { s2._wait_for_trigger(*s, "force_now", 0.0, "apply_init"); }),
            "timed out after 0.0s waiting for FIDO to clear at apply_init");
  EXPECT_EQ(message([&] { s2._wait_for_trigger(*s, "quiescent", 0.0, "apply_init"); }),
            "timed out after 0.0s waiting for 30.0s quiescent window at apply_init");
  EXPECT_EQ(message([&] { s2._wait_for_trigger(*s, "user_popup", 0.0, "apply_init"); }),
            "timed out after 0.0s waiting for user to confirm apply on badge popup (phase=apply_init)");
  EXPECT_EQ(message([&] { s2._wait_for_trigger(*s, "abc", 5.0, "push_init"); }), "unknown init_type 'abc'");
  EXPECT_EQ(s->phase(), "push_init");

  // Apply-now ends quiescent and user_popup waits on their first pass.
  s->apply_now_event.set();
  s2._wait_for_trigger(*s, "quiescent", 100.0, "apply_init", &s->apply_now_event);
  s2._wait_for_trigger(*s, "user_popup", 100.0, "apply_init", &s->apply_now_event);
  EXPECT_FALSE(s->applied_by_device);

  // Cancel wins over apply-now, with the recorded reason or "cancelled".
  s->cancel_event.set();
  try {
    s2._wait_for_trigger(*s, "quiescent", 100.0, "apply_init", &s->apply_now_event);
    ADD_FAILURE();
  } catch (const BadgePushCancelled& c) {
    EXPECT_EQ(c.reason, "cancelled");
    EXPECT_EQ(c.phase, "apply_init");
  }
}

TEST(BadgeFwPushWaits, TimedWaitsOnAFastClock) {
  core::FakeClock clock;
  Ticker ticker(clock);
  ScopedEnv env{std::string(BADGE_FW_HOSTS_ENV), std::string(FW_HOST)};
  platform::TempRegistry hive(true);
  auto fido = std::make_shared<FakeFido>();
  std::atomic<int> finder_calls{0};
  std::atomic<bool> finder_throws{false};
  ServiceOptions o;
  o.clock = &clock;
  o.download_fn = [](const std::string&, const std::string&, core::Clock::MonoTime) -> std::int64_t { return 0; };
  o.fwpush_factory = [](const BadgeDevicePtr&, devices::FidoInProgressFn, devices::ProgressCallback) {
    return PushSessionPtr();
  };
  std::vector<bool> proxies;
  std::mutex mu;
  o.device_finder = [&](const std::string&, double timeout, bool proxy) -> BadgeDevicePtr {
    EXPECT_EQ(timeout, 0.5);
    {
      std::lock_guard lock(mu);
      proxies.push_back(proxy);
    }
    if (finder_throws) throw std::runtime_error("hid gone");
    return ++finder_calls < 3 ? std::make_shared<FakeDevice>() : nullptr;
  };
  BadgeFwPushService svc(fido, nullptr, o);
  auto s = svc._build_session_from_payload(
      Json{{"command_id", "c1"}, {"badge_serial", "B1"}, {"fw_url", FW_URL}, {"bridge_lease_held", true}});

  // user_popup: the badge leaves after two looks; the lease lets the probe use the proxy.
  svc._wait_for_trigger(*s, "user_popup", 60.0, "apply_init", &s->apply_now_event);
  EXPECT_TRUE(s->applied_by_device);
  EXPECT_EQ(finder_calls.load(), 3);
  EXPECT_EQ(proxies, (std::vector<bool>{true, true, true}));

  // A finder that raises says nothing: the wait runs to its time-out.
  auto s2 = svc._build_session_from_payload(Json{{"command_id", "c2"}, {"badge_serial", "B1"}, {"fw_url", FW_URL}});
  finder_throws = true;
  {
    core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
    EXPECT_THROW(svc._wait_for_trigger(*s2, "user_popup", 3.0, "apply_init", &s2->apply_now_event), BadgePushError);
    EXPECT_TRUE(cap.contains("device_finder raised"));
  }
  EXPECT_FALSE(s2->applied_by_device);

  // force_now returns once FIDO clears; quiescent waits for the window.
  fido->busy = true;
  std::thread clearer([&] {
    std::this_thread::sleep_for(5ms);
    fido->busy = false;
  });
  svc._wait_for_trigger(*s2, "force_now", 1e6, "push_init");
  clearer.join();
  {
    std::lock_guard lock(fido->mu);
    fido->idle = 10.0;  // never grows: the window is never reached
  }
  EXPECT_THROW(svc._wait_for_trigger(*s2, "quiescent", 5.0, "push_init"), BadgePushError);
  {
    std::lock_guard lock(fido->mu);
    fido->idle = 30.0;
  }
  svc._wait_for_trigger(*s2, "quiescent", 5.0, "push_init");
  {
    std::lock_guard lock(fido->mu);
    fido->idle.reset();  // none ended: counts from the session's creation
  }
  clock.advance(31s);
  svc._wait_for_trigger(*s2, "quiescent", 5.0, "push_init");
}

// ---------------------------------------------------------------- device search

TEST(BadgeFwPushDevice, SearchBudgetRescueAndRelease) {
  PushRig rig;
  rig.build();
  auto s = rig.svc->_build_session_from_payload(rig.payload());
  std::atomic<int> found_after{1000000};
  rig.finder = [&](const std::string&, double, bool proxy) -> BadgeDevicePtr {
    if (proxy && --found_after <= 0) return rig.device;
    return nullptr;
  };
  // Budget at or below the reserve: no finder call.
  EXPECT_EQ(rig.svc->_wait_for_device_present(*s, 400.0), nullptr);
  EXPECT_TRUE(rig.finder_calls.empty());
  // Per-call timeouts: budget / 5 clamped to 0.2..1.0.
  for (const auto& [budget, per_call] : std::vector<std::pair<double, double>>{{0.5, 0.2}, {3.0, 0.6}, {50.0, 1.0}}) {
    {
      std::lock_guard lock(rig.mu);
      rig.finder_calls.clear();
    }
    auto fresh = rig.svc->_build_session_from_payload(rig.payload());
    EXPECT_EQ(rig.svc->_wait_for_device_present(*fresh, 300.0 - budget), nullptr);
    std::lock_guard lock(rig.mu);
    ASSERT_FALSE(rig.finder_calls.empty());
    EXPECT_DOUBLE_EQ(rig.finder_calls[0].timeout, per_call);
  }
  // No rescue installed, or the caller holds the lease: nothing.
  EXPECT_EQ(rig.svc->_bridge_rescue_and_retry(*s), nullptr);
  std::vector<double> rescue_budgets;
  std::atomic<int> released{0};
  rig.svc->set_bridge_rescue([&](const std::string& serial, double seconds) -> std::function<void()> {
    EXPECT_EQ(serial, "B1234");
    rescue_budgets.push_back(seconds);
    return [&] { released.fetch_add(1); };
  });
  auto held = rig.svc->_build_session_from_payload(
      Json{{"command_id", "h"}, {"badge_serial", "B1234"}, {"fw_url", FW_URL}, {"bridge_lease_held", 1}});
  EXPECT_EQ(rig.svc->_bridge_rescue_and_retry(*held), nullptr);
  EXPECT_TRUE(rescue_budgets.empty());
  // The rescue connects; the badge then answers through the proxy.
  found_after = 3;
  BadgeDevicePtr d = rig.svc->_bridge_rescue_and_retry(*s);
  EXPECT_EQ(d, rig.device);
  ASSERT_EQ(rescue_budgets.size(), 1u);
  EXPECT_GE(rescue_budgets[0], 10.0);
  EXPECT_TRUE(static_cast<bool>(s->bridge_lease_release()));
  // With under 5 s left no rescue is tried.
  core::logging::ScopedCapture cap(LOGGER_NAME);
  auto late = rig.svc->_build_session_from_payload(
      Json{{"command_id", "l"}, {"badge_serial", "B1234"}, {"fw_url", FW_URL}, {"init_timeout_sec", 4.9}});
  rig.clock.advance(100ms);
  rig.svc->_bridge_rescue_and_retry(*late);
  EXPECT_EQ(rescue_budgets.size(), 1u);
  EXPECT_TRUE(cap.contains("bridge rescue skipped for B1234: only 5s init budget left") ||
              cap.contains("bridge rescue skipped for B1234: only 4s init budget left"));
  // Cancel while polling.
  s->set_phase("finding_device");
  s->set_cancel_reason(std::string("by_worker"));
  s->cancel_event.set();
  try {
    rig.svc->_wait_for_device_present(*s);
    ADD_FAILURE();
  } catch (const BadgePushCancelled& c) {
    EXPECT_EQ(c.phase, "finding_device");
    EXPECT_EQ(c.reason, "by_worker");
  }
}

// The init budget counts on the monotonic clock: a wall clock set back
// neither keeps a push alive past its budget nor does one set ahead end it.
TEST(BadgeFwPushDevice, AWallClockStepNeitherStretchesNorEndsTheInitBudget) {
  struct Step {
    const char* label;
    double seconds;
  };
  for (const Step step : {Step{"a year back", -365.0 * 86400}, Step{"8 h back", -8.0 * 3600}, Step{"8 h ahead", 8.0 * 3600}}) {
    SCOPED_TRACE(step.label);
    PushRig rig;
    std::optional<double> download_left;
    ServiceOptions o;
    o.download_fn = [&](const std::string&, const std::string& dest, core::Clock::MonoTime deadline) -> std::int64_t {
      download_left = std::chrono::duration<double>(deadline - rig.clock.monotonic()).count();
      std::ofstream(dest, std::ios::binary) << rig.pkg_bytes;
      return static_cast<std::int64_t>(rig.pkg_bytes.size());
    };
    rig.build(std::move(o));
    std::optional<double> rescue_seconds;
    rig.svc->set_bridge_rescue([&](const std::string&, double seconds) -> std::function<void()> {
      rescue_seconds = seconds;
      return {};
    });
    rig.finder = [](const std::string&, double, bool) -> BadgeDevicePtr { return nullptr; };
    auto s = rig.svc->_build_session_from_payload(
        Json{{"command_id", "c"}, {"badge_serial", "B1234"}, {"fw_url", FW_URL}, {"init_timeout_sec", 30}});
    rig.clock.advance(5s);
    rig.clock.set_time(rig.clock.time() + step.seconds);

    const std::string path = rig.svc->_download_with_budget(*s);
    ASSERT_TRUE(download_left.has_value());
    ASSERT_NEAR(*download_left, 25.0, 0.01);
    std::filesystem::remove(path);
    rig.svc->_bridge_rescue_and_retry(*s);
    ASSERT_TRUE(rescue_seconds.has_value());
    EXPECT_NEAR(*rescue_seconds, 20.0, 0.01);
    // The search for the badge runs out its 25 s left, then gives up.
    const auto before = rig.clock.monotonic();
    EXPECT_EQ(rig.svc->_wait_for_device_present(*s), nullptr);
    const double searched = std::chrono::duration<double>(rig.clock.monotonic() - before).count();
    EXPECT_GE(searched, 24.0);
    EXPECT_LE(searched, 27.0);
    std::lock_guard lock(rig.mu);
    EXPECT_FALSE(rig.finder_calls.empty());
  }
}

// ---------------------------------------------------------------- session runs

TEST(BadgeFwPushRun, ForceNowSessionPublishesInOrderAndCleansUp) {
  PushRig rig;
  rig.build();
  rig.svc->handle_push(rig.payload());
  ASSERT_TRUE(rig.log.wait_for(std::string(_EVT_APPLY_FINISHED)));
  ASSERT_TRUE(rig.wait_idle());
  const std::vector<std::string> types = rig.log.types();
  std::vector<std::string> compact;
  for (const auto& t : types)
    if (compact.empty() || compact.back() != t || t != "badge_fw_push_progress") compact.push_back(t);
  EXPECT_EQ(compact, (std::vector<std::string>{"badge_fw_push_started", "badge_fw_push_progress",
                                               "badge_fw_push_finished", "badge_fw_apply_triggered",
                                               "badge_fw_apply_finished"}));
  const auto events = rig.log.events();
  EXPECT_EQ(events[1].payload.dump(),
            R"({"command_id":"cmd-0001-aaaa","badge_serial":"B1234","phase":"downloading","bytes_sent":0,"bytes_total":0,"percent":0.0,"speed_kbps":0.0,"eta_sec":null})");
  EXPECT_EQ(events[2].payload["phase"], "downloaded");
  EXPECT_EQ(events[2].payload["percent"].dump(), "100.0");
  EXPECT_EQ(events[3].payload["phase"], "write");  // the push's own progress
  const Json finished = *rig.log.last(std::string(_EVT_PUSH_FINISHED));
  EXPECT_EQ(finished["success"], true);
  EXPECT_EQ(finished["stats"]["bytes_total"], APP_DAT.size() + APP_BIN.size());
  EXPECT_EQ(finished["stats"]["hash_ok"], true);
  EXPECT_EQ(finished["stats"]["final_state"], "READY");
  EXPECT_EQ(rig.log.last(std::string(_EVT_APPLY_TRIGGERED)).value()["apply_init_type_used"], "force_now");
  EXPECT_EQ(rig.push->pushed_bytes(), APP_DAT + APP_BIN);
  EXPECT_EQ(rig.push->pushed_ver(), "1.2.3");
  EXPECT_EQ(rig.push->applied(), std::vector<int>{0});
  EXPECT_FALSE(rig.svc->command_for_serial("B1234"));
  auto* pub = dynamic_cast<RecordingPublisher*>(rig.publisher.get());
  rig.svc.reset();  // joins the worker
  EXPECT_EQ(rig.invalidated, (std::vector<std::string>{"B1234", "B1234"}));
  EXPECT_FALSE(is_push_active());
  // The package went to a private folder that is gone again.
  ASSERT_EQ(rig.downloaded_to.size(), 1u);
  const std::filesystem::path pkg(rig.downloaded_to[0]);
  EXPECT_EQ(pkg.parent_path().parent_path(), rig.downloads.path());
  EXPECT_TRUE(pkg.filename().string().starts_with("badge_fw_"));
  EXPECT_EQ(pkg.extension(), ".zip");
  EXPECT_TRUE(entries(rig.downloads.path()).empty());
  EXPECT_TRUE(rig.device->closed);
  // Every MQTT record carries the same payload under its type.
  ASSERT_EQ(pub->all().size(), events.size());
  EXPECT_EQ(pub->all()[0]["event"], events[0].payload);
  EXPECT_TRUE(pub->all()[0]["timestamp"].is_number_integer());
}

TEST(BadgeFwPushRun, WorkerAndPushThreadsCarryTheCommandIdInTheirNames) {
  PushRig rig;
  std::mutex mu;
  std::vector<std::string> names;
  ServiceOptions o;
  rig.build(std::move(o));
  rig.svc->add_listener([&](const std::string& t, const std::shared_ptr<const Json>& p) {
    std::lock_guard lock(mu);
    names.push_back(t + "@" + core::current_thread_name());
  });
  Json p = rig.payload();
  p.erase("command_id");  // a fresh UUID, also quoted as qdm_command_id
  rig.svc->handle_push(p);
  ASSERT_TRUE(rig.log.wait_for("badge_fw_apply_finished"));
  ASSERT_TRUE(rig.wait_idle());
  const std::string id = rig.log.events().front().payload["command_id"];
  ASSERT_EQ(id.size(), 36u);
  std::lock_guard lock(mu);
  EXPECT_EQ(names.front(), "badge_fw_push_started@badge-fw-push-" + id.substr(0, 8));
  // The push's own progress comes from its push thread.
  EXPECT_NE(std::find(names.begin(), names.end(), "badge_fw_push_progress@fwpush-" + id.substr(0, 8)), names.end());
}

TEST(BadgeFwPushRun, FailuresAndCancellationsReportTheirPhase) {
  struct Case {
    const char* name;
    std::function<void(PushRig&)> arrange;
    Json changes;
    std::function<void(PushRig&, const std::string& cmd)> act;
    std::string last_type;
    std::string check_key;
    Json check_value;
  };
  const std::vector<Case> cases = {
      {"not found",
       [](PushRig& r) { r.finder = [](const std::string&, double, bool) { return BadgeDevicePtr(); }; },
       Json{{"init_timeout_sec", 3}}, nullptr, "badge_fw_push_finished", "error",
       "badge with serial 'B1234' not connected"},
      {"download fails",
       [](PushRig& r) { r.download_error = "404 Client Error: Not Found"; }, Json::object(), nullptr,
       "badge_fw_push_finished", "error", "firmware download failed: 404 Client Error: Not Found"},
      {"push fails", [](PushRig& r) { r.push->fail = true; }, Json::object(), nullptr, "badge_fw_push_finished",
       "error", "write refused"},
      {"apply times out", [](PushRig& r) { r.fido->busy = false; }, Json{{"apply_init_type", "user_popup"},
                                                                         {"apply_timeout_sec", 2}},
       nullptr, "badge_fw_apply_finished", "error",
       "timed out after 2.0s waiting for user to confirm apply on badge popup (phase=apply_init)"},
      {"apply fails", [](PushRig& r) { r.push->fail_apply = true; }, Json::object(), nullptr,
       "badge_fw_apply_finished", "error", "APPLY failed: busy"},
      {"push timeout", [](PushRig& r) { r.push->hold = true; }, Json{{"push_timeout_sec", 2}}, nullptr,
       "badge_fw_push_finished", "error", "push exceeded 2s timeout"},
      {"cancel in push_init", [](PushRig& r) { r.fido->busy = true; }, Json::object(),
       [](PushRig& r, const std::string& cmd) {
         std::this_thread::sleep_for(5ms);
         r.svc->handle_cancel(Json{{"command_id", cmd}});
       },
       "badge_fw_push_cancelled", "phase", "push_init"},
      {"cancel while pushing", [](PushRig& r) { r.push->hold = true; }, Json::object(),
       [](PushRig& r, const std::string& cmd) {
         ASSERT_TRUE(r.push->wait_started());
         r.svc->handle_cancel(Json{{"command_id", cmd}});
       },
       "badge_fw_push_cancelled", "phase", "pushing"},
      {"cancel in apply wait", [](PushRig&) {}, Json{{"apply_init_type", "quiescent"}, {"quiescent_window_sec", 86400}},
       [](PushRig& r, const std::string& cmd) {
         ASSERT_TRUE(r.log.wait_for("badge_fw_push_finished"));
         r.svc->handle_cancel(Json{{"command_id", cmd}});
       },
       "badge_fw_push_cancelled", "phase", "apply_init"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushRig rig;
    c.arrange(rig);
    rig.build();
    Json p = rig.payload();
    for (const auto& [k, v] : c.changes.items()) p[k] = v;
    rig.svc->handle_push(p);
    if (c.act) c.act(rig, "cmd-0001-aaaa");
    ASSERT_TRUE(rig.log.wait_for(c.last_type));
    ASSERT_TRUE(rig.wait_idle());
    const auto last = rig.log.events().back();
    EXPECT_EQ(last.type, c.last_type);
    EXPECT_EQ(last.payload[c.check_key], c.check_value) << last.payload.dump();
    if (c.last_type == "badge_fw_push_cancelled" && c.check_value == "pushing") {
      EXPECT_TRUE(rig.push->was_aborted());
      EXPECT_EQ(last.payload["reason"], "by_worker");
    }
    if (std::string(c.name) == "not found") {
      EXPECT_EQ(last.payload["stats"].dump(), R"({"bytes_total":0,"elapsed_ms":0,"hash_ok":false,"final_state":null})");
    }
    if (std::string(c.name) == "apply fails") {
      // The push finished with success before the apply failed.
      EXPECT_EQ(rig.log.last("badge_fw_push_finished").value()["success"], true);
    }
    rig.svc.reset();  // joins the worker
    EXPECT_TRUE(entries(rig.downloads.path()).empty());
    EXPECT_FALSE(is_push_active());
    EXPECT_EQ(rig.invalidated.size(), 2u);
  }
}

TEST(BadgeFwPushRun, ApplyNowForcesQuiescentAndUserPopupLeavesByDevice) {
  {
    PushRig rig;
    rig.build();
    Json p = rig.payload();
    p["apply_init_type"] = "quiescent";
    p["quiescent_window_sec"] = 86400;  // a day: never quiet within the apply budget
    rig.svc->handle_push(p);
    ASSERT_TRUE(rig.log.wait_for("badge_fw_push_finished"));
    rig.svc->handle_apply_now(Json{{"command_id", "cmd-0001-aaaa"}});
    ASSERT_TRUE(rig.log.wait_for("badge_fw_apply_finished"));
    ASSERT_TRUE(rig.wait_idle());
    EXPECT_EQ(rig.log.last("badge_fw_apply_triggered").value()["apply_init_type_used"], "force_now");
    EXPECT_EQ(rig.push->applied(), std::vector<int>{0});
  }
  {
    PushRig rig;
    std::atomic<bool> pushed{false};
    rig.finder = [&](const std::string&, double, bool) -> BadgeDevicePtr {
      if (!pushed) return rig.device;
      return nullptr;  // unplugged after the push: the badge applies by itself
    };
    rig.build();
    Json p = rig.payload();
    p["apply_init_type"] = "user_popup";
    rig.svc->add_listener([&](const std::string& t, const std::shared_ptr<const Json>&) {
      if (t == "badge_fw_push_finished") pushed = true;
    });
    rig.svc->handle_push(p);
    ASSERT_TRUE(rig.log.wait_for("badge_fw_apply_finished"));
    ASSERT_TRUE(rig.wait_idle());
    EXPECT_EQ(rig.log.last("badge_fw_apply_triggered").value()["apply_init_type_used"], "user_popup");
    EXPECT_EQ(rig.log.last("badge_fw_apply_finished").value()["success"], true);
    EXPECT_TRUE(rig.push->applied().empty());
  }
}

TEST(BadgeFwPushRun, NewerPushSupersedesAndRepeatedIdKeepsNewerEntry) {
  PushRig rig;
  rig.fido->busy = true;  // both wait in push_init
  rig.build();
  rig.svc->handle_push(rig.payload("old-00001"));
  rig.svc->handle_push(rig.payload("new-00002"));
  EXPECT_EQ(rig.svc->command_for_serial("B1234"), "new-00002");
  ASSERT_TRUE(rig.log.wait_for("badge_fw_push_cancelled"));
  const Json cancelled = rig.log.last("badge_fw_push_cancelled").value();
  EXPECT_EQ(cancelled["command_id"], "old-00001");
  EXPECT_EQ(cancelled["reason"], "superseded_by_new_push");
  // The old run's clean-up left the newer command's entry alone.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (rig.svc->has_session("old-00001") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rig.svc->command_for_serial("B1234"), "new-00002");
  EXPECT_TRUE(rig.svc->has_session("new-00002"));

  // The same command id again: the older session is cancelled; the newer one
  // stays registered when the older one ends.
  rig.svc->handle_push(rig.payload("new-00002"));
  const auto end2 = std::chrono::steady_clock::now() + 20s;
  while (rig.svc->session_count() != 1 && std::chrono::steady_clock::now() < end2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rig.svc->session_count(), 1u);
  EXPECT_EQ(rig.svc->command_for_serial("B1234"), "new-00002");
  auto s = rig.svc->session("new-00002");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->cancel_event.is_set());
  rig.svc->shutdown(5.0);
  EXPECT_TRUE(rig.wait_idle());
}

TEST(BadgeFwPushRun, AnAbandonedPushKeepsTheDeviceLockUntilItsThreadEnds) {
  PushRig rig;
  auto first = std::make_shared<FakePush>();
  first->hold = true;
  first->ignore_abort = true;
  auto second = std::make_shared<FakePush>();
  std::atomic<int> made{0};
  std::atomic<int> b_finder_calls{0};
  rig.finder = [&](const std::string& serial, double, bool) -> BadgeDevicePtr {
    if (serial == "B2") b_finder_calls.fetch_add(1);
    return rig.device;
  };
  ServiceOptions o;
  o.fwpush_factory = [&](const BadgeDevicePtr&, devices::FidoInProgressFn, devices::ProgressCallback) -> PushSessionPtr {
    return made.fetch_add(1) == 0 ? first : second;
  };
  rig.build(std::move(o));
  Json a = rig.payload("a-000001", "B1");
  a["push_timeout_sec"] = 2;
  rig.svc->handle_push(a);
  ASSERT_TRUE(first->wait_started());
  rig.svc->handle_push(rig.payload("b-000002", "B2"));
  // The first session gives up on its push (abort, then the bounded wait)...
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!first->was_aborted() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(first->was_aborted());
  rig.clock.advance(10s);  // past the 5 s wait for the push thread
  // ...but no other session reaches a badge while that push still writes.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(b_finder_calls.load(), 0);
  EXPECT_FALSE(rig.log.last("badge_fw_push_finished"));
  first->release();
  ASSERT_TRUE(rig.wait_idle());
  bool a_failed = false, b_pushed = false;
  for (const auto& e : rig.log.events()) {
    if (e.type != "badge_fw_push_finished") continue;
    if (e.payload["command_id"] == "a-000001") a_failed = e.payload["error"] == "push exceeded 2s timeout";
    if (e.payload["command_id"] == "b-000002") b_pushed = e.payload["success"] == true;
  }
  EXPECT_TRUE(a_failed);
  EXPECT_TRUE(b_pushed);
  EXPECT_GT(b_finder_calls.load(), 0);
  EXPECT_EQ(second->applied(), std::vector<int>{0});
}

TEST(BadgeFwPushRun, ShutdownBoundsTheWaitAndCancelsEverySession) {
  PushRig rig;
  rig.push->hold = true;
  rig.build();
  rig.svc->handle_push(rig.payload("a-000001", "B1"));
  ASSERT_TRUE(rig.push->wait_started());
  rig.svc->shutdown(0.0);  // signals, does not wait
  ASSERT_TRUE(rig.log.wait_for("badge_fw_push_cancelled"));
  EXPECT_EQ(rig.log.last("badge_fw_push_cancelled").value()["reason"], "by_worker");
  rig.svc->shutdown(5.0);
  EXPECT_TRUE(rig.wait_idle());
}

// The service's end does not wait out a worker inside a call that ignores
// the cancel (here the download): it names the worker, which holds what it
// uses, reports its cancellation once the call returns, and is joined then.
TEST(BadgeFwPushRun, EndDoesNotWaitOutAWorkerInsideADownload) {
  PushRig rig;
  core::logging::ScopedCapture cap(LOGGER_NAME);
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
    pid_t tid = 0;
  };
  auto gate = std::make_shared<Gate>();
  ServiceOptions o;
  o.end_wait_sec = 0.05;
  o.download_fn = [gate](const std::string&, const std::string&, core::Clock::MonoTime) -> std::int64_t {
    std::unique_lock lk(gate->mu);
    gate->tid = core::current_tid();
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lk, 10s, [&] { return gate->open; });
    return 0;
  };
  rig.build(std::move(o));
  const std::size_t before = core::outlived_running();
  rig.svc->handle_push(rig.payload());
  pid_t tid = 0;
  {
    std::unique_lock lk(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lk, 5s, [&] { return gate->entered; }));
    tid = gate->tid;
  }
  auto dropped = std::async(std::launch::async, [&] { rig.svc.reset(); });
  const bool returned = dropped.wait_for(5s) == std::future_status::ready;
  {
    std::lock_guard lk(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  dropped.wait();
  EXPECT_TRUE(returned) << "the service's end waited for the download";
  EXPECT_TRUE(cap.contains("badge fw push worker badge-fw-push-cmd-0001 (tid " + std::to_string(tid) +
                           ") still running at service end; left to end on its own"));
  EXPECT_TRUE(rig.log.wait_for("badge_fw_push_cancelled"));
  bool reaped = false;
  for (int i = 0; i < 2500 && !reaped; ++i) {
    reaped = core::outlived_running() <= before;
    if (!reaped) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(reaped);
  EXPECT_FALSE(is_push_active());
}

TEST(BadgeFwPushRun, StartStopRaceFromTwoThreads) {
  PushRig rig;
  rig.fido->busy = true;
  rig.build();
  std::thread a([&] {
    for (int i = 0; i < 20; ++i) rig.svc->handle_push(rig.payload("race-" + std::to_string(i), "B" + std::to_string(i % 3)));
  });
  std::thread b([&] {
    for (int i = 0; i < 20; ++i) {
      rig.svc->handle_cancel(Json{{"command_id", "race-" + std::to_string(i)}});
      rig.svc->shutdown(0.0);
    }
  });
  a.join();
  b.join();
  rig.svc->shutdown(10.0);
  rig.svc.reset();
  EXPECT_FALSE(is_push_active());
}

// ---------------------------------------------------------------- authorization

TEST(BadgeFwPushAuthorize, ScriptedConsoleAndDelivery) {
  const std::string image = APP_DAT + APP_BIN;
  const std::string digest = core::hex_encode(devices::sha256_digest(image));
  struct Case {
    const char* name;
    std::function<std::optional<FirmwareAuthorization>(const std::string&)> console;
    bool delivered;
    std::string last_type;
    Json error;  // null: success
    bool reached_target;
  };
  auto auth = [](std::string sha) {
    return [sha](const std::string& id) -> std::optional<FirmwareAuthorization> {
      EXPECT_EQ(id, "qdm-77");
      return FirmwareAuthorization{"abc123", "signed", sha, "AA:BB:CC:DD:EE:FF"};
    };
  };
  const std::vector<Case> cases = {
      {"matching digest", auth(digest), true, "badge_fw_apply_finished", nullptr, true},
      {"upper-case digest", auth(core::pytext::upper(digest)), true, "badge_fw_apply_finished", nullptr, true},
      {"another image", auth(std::string(64, 'a')), true, "badge_fw_push_finished",
       "the badge's organisation authorized a different image than the one downloaded", false},
      {"none (404)", [](const std::string&) { return std::optional<FirmwareAuthorization>(); }, true,
       "badge_fw_apply_finished", nullptr, true},
      {"failing console",
       [](const std::string&) -> std::optional<FirmwareAuthorization> { throw std::runtime_error("no machine token"); },
       true, "badge_fw_apply_finished", nullptr, true},
      {"not delivered", auth(digest), false, "badge_fw_push_finished",
       "the organisation's firmware authorization did not reach the badge", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushRig rig;
    std::atomic<int> deliveries{0};
    ServiceOptions o;
    o.badgelink.current = [] { return std::make_shared<int>(1); };
    o.badgelink.firmware_authorization_from_qdm = c.console;
    o.badgelink.deliver_command = [&](const std::shared_ptr<void>&, const std::string& mac, const std::string& id,
                                      const std::string& cmd) {
      EXPECT_EQ(mac, "AA:BB:CC:DD:EE:FF");
      EXPECT_EQ(id, "abc123");
      EXPECT_EQ(cmd, "signed");
      deliveries.fetch_add(1);
      return c.delivered;
    };
    core::logging::ScopedCapture cap(LOGGER_NAME);
    rig.build(std::move(o));
    Json p = rig.payload();
    p["qdm_command_id"] = "qdm-77";
    rig.svc->handle_push(p);
    ASSERT_TRUE(rig.log.wait_for(c.last_type));
    ASSERT_TRUE(rig.wait_idle());
    const auto last = rig.log.events().back();
    EXPECT_EQ(last.type, c.last_type);
    EXPECT_EQ(last.payload["error"], c.error);
    EXPECT_EQ(rig.factory_calls.load() > 0, c.reached_target);
    if (std::string(c.name) == "failing console") {
      EXPECT_TRUE(cap.contains("badge fw push cmd-0001-aaaa: no firmware authorization from QDM (no machine token)"));
    }
    if (std::string(c.name) == "matching digest") {
      EXPECT_TRUE(cap.contains("badge fw push cmd-0001-aaaa: the badge's organisation authorized this image"));
    }
  }
}

TEST(BadgeFwPushDownload, BudgetSpentAndFailedDownloadLeaveNoFile) {
  PushRig rig;
  rig.download_error = "connection refused";
  rig.build();
  auto spent = rig.svc->_build_session_from_payload(
      Json{{"command_id", "c"}, {"badge_serial", "B"}, {"fw_url", FW_URL}, {"init_timeout_sec", 1}});
  rig.clock.advance(2s);
  try {
    rig.svc->_download_with_budget(*spent);
    ADD_FAILURE();
  } catch (const BadgePushError& e) {
    EXPECT_STREQ(e.what(), "no init-time budget remaining for download");
  }
  auto s = rig.svc->_build_session_from_payload(rig.payload());
  try {
    rig.svc->_download_with_budget(*s);
    ADD_FAILURE();
  } catch (const BadgePushError& e) {
    EXPECT_STREQ(e.what(), "firmware download failed: connection refused");
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "the cause is attached";
    } catch (const std::runtime_error& cause) {
      EXPECT_STREQ(cause.what(), "connection refused");
    }
  }
  EXPECT_TRUE(entries(rig.downloads.path()).empty());
  EXPECT_EQ(rig.download_urls, std::vector<std::string>{FW_URL});
}

// A package past the bound is neither kept after the download nor read by
// the push, whatever wrote it.
TEST(BadgeFwPushDownload, PackageBeyondTheBoundIsRefusedBeforeItIsRead) {
  PushRig rig;
  ServiceOptions o;
  o.max_package_bytes = static_cast<std::int64_t>(rig.pkg_bytes.size()) - 1;
  rig.build(std::move(o));
  auto s = rig.svc->_build_session_from_payload(rig.payload());
  try {
    rig.svc->_download_with_budget(*s);
    ADD_FAILURE() << "an oversized package was kept";
  } catch (const BadgePushError& e) {
    EXPECT_EQ(std::string(e.what()),
              "firmware download failed: firmware package larger than " + std::to_string(rig.pkg_bytes.size() - 1) +
                  " bytes");
  }
  EXPECT_TRUE(entries(rig.downloads.path()).empty());

  // Handed to the push as it is (a package the download did not bound):
  // refused before extraction, so nothing reaches the badge.
  const std::filesystem::path big = rig.pkg_dir.path() / "big.zip";
  std::ofstream(big, std::ios::binary) << rig.pkg_bytes;
  Json stats = Json::object();
  try {
    rig.svc->_do_push(s, rig.device, big.string(), stats);
    ADD_FAILURE() << "an oversized package was pushed";
  } catch (const BadgePushError& e) {
    EXPECT_EQ(std::string(e.what()), "firmware package of " + std::to_string(rig.pkg_bytes.size()) +
                                         " bytes is larger than the " + std::to_string(rig.pkg_bytes.size() - 1) +
                                         " allowed");
  }
  EXPECT_EQ(rig.factory_calls.load(), 0);
  EXPECT_TRUE(rig.push->pushed_bytes().empty());
}

TEST(BadgeFwPushDownload, DefaultBoundTakesTwoFullMembers) {
  EXPECT_EQ(_MAX_PACKAGE_BYTES, 2 * static_cast<std::int64_t>(devices::DFU_MEMBER_LIMIT));
  PushRig rig;
  rig.build();
  // A sparse file one byte past the default bound costs nothing to make.
  const std::filesystem::path big = rig.pkg_dir.path() / "sparse.zip";
  std::ofstream(big, std::ios::binary) << rig.pkg_bytes;
  std::filesystem::resize_file(big, static_cast<std::uintmax_t>(_MAX_PACKAGE_BYTES) + 1);
  auto s = rig.svc->_build_session_from_payload(rig.payload());
  Json stats = Json::object();
  EXPECT_THROW(rig.svc->_do_push(s, rig.device, big.string(), stats), BadgePushError);
  EXPECT_EQ(rig.factory_calls.load(), 0);
}

TEST(BadgeFwPushDownload, QuotePathKeepsSlashAndPercent) {
  EXPECT_EQ(_quote_path("/a b/%20c/\xc3\xa9~_.-"), "/a%20b/%20c/%C3%A9~_.-");
  EXPECT_EQ(_quote_path("/x?#"), "/x%3F%23");
}

TEST(BadgeFwPushDownload, RefusedUrlNeverConnects) {
  ScopedEnv env{std::string(BADGE_FW_HOSTS_ENV), std::string(FW_HOST)};
  platform::TempRegistry hive(true);
  TempDir dir("fwpush-refused");
  for (const std::string url : {"http://fw.talvenor.invalid/a.zip", "https://u:p@fw.talvenor.invalid/a.zip",
                                "https://elsewhere.invalid/a.zip"}) {
    try {
      _default_download(url, (dir.path() / "x.zip").string(), core::system_clock().monotonic() + 10s);
      ADD_FAILURE() << url;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "fw_url is not an https URL on an allowed firmware host");
    }
  }
}

}  // namespace
}  // namespace talvenor::badge::badge_fw_push_service
