// The password manager's costs, each beside its yardstick in the same run:
//   BM_DetectorCycle            one detector scan of 200 windows against 100 profiles on a fake
//                               scanner (10 windows match), with the detector's keys and sets
//   BM_BareComparisons          the RE2 and text comparisons that cycle makes, patterns compiled
//                               and lowered once, profiles sorted once (goal: cycle <= 1.5x)
//   BM_MatcherSearchOnly        breakdown: the matcher's profile search for those windows alone
//   BM_DetectorCycleAllPending  a cycle whose 200 windows are all pending already: counts one
//                               enumeration and no matching (no "matched" record, no callback)
//   BM_BrokerSession            resolve, create, password and complete through the broker
//                               client against the loopback HTTP fixture
//   BM_BareFourPosts            the same four posts, same bodies, on one bare core::http
//                               Session (goal: session <= 1.2x)
//   BM_LoopIdle                 p99 delay of handlers posted to the web loop while the
//                               orchestrator runs with no probe in flight
//   BM_LoopWhileProbeWaits      the same while a probe waits 1 s for a touch on the
//                               authenticator model (goal: p99 <= 2x idle)
//   BM_LoopDirectProbe          the same with the probe called directly on the loop (what the
//                               badge worker avoids: the loop is held the whole second)
//   BM_DetectorToSessionHandoff from the detector's report of a window to the session's first
//                               step on the loop (p50/p99 reported)
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/allocation_counter.h"
#include "core/bytes.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "core/transport_guard_fake.h"
#include "durer/config_fake.h"
#include "durer/wallet/hardware_wallet.h"
#include "durer/pwm/broker.h"
#include "durer/pwm/detection.h"
#include "durer/pwm/orchestrator.h"
#include "platform/desktop_input_fake.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/ctap2_authenticator.h"
#include "tests/fixtures/ctaphid_authenticator.h"
#include "tests/fixtures/scoped_env.h"

namespace {

using namespace talvenor;
using namespace talvenor::durer::pwm;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using talvenor::testing::BeastHttpServer;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void reset_settings() { static durer::testing::ScopedSettingsReset reset; }

// ---------------------------------------------------------------- detector cycle

constexpr int kWindows = 200;
constexpr int kProfiles = 100;
constexpr int kMatching = 10;  // windows that match a profile

const MatchType kTypes[] = {MatchType::CONTAINS, MatchType::STARTS_WITH, MatchType::EXACT, MatchType::ENDS_WITH,
                            MatchType::REGEX};

char digit2(int i, int d) { return static_cast<char>('0' + (i / d) % 10); }
std::string two(int i) { return {digit2(i, 10), digit2(i, 1)}; }

// 100 profiles: a title matcher of each kind in turn, a process matcher on every third,
// some case-sensitive, a few disabled or for other platforms, priorities mixed.
std::vector<AppProfile> make_profiles(bool catch_all) {
  std::vector<AppProfile> out;
  for (int i = 0; i < kProfiles; ++i) {
    AppProfile p;
    p.id = "app" + two(i);
    p.name = "App " + two(i);
    p.priority = i % 7;
    p.enabled = i % 25 != 24;
    if (i % 17 == 16) p.platforms = {"windows", "darwin"};
    StringMatcher title;
    title.match_type = kTypes[i % 5];
    title.case_sensitive = i % 7 == 3;
    switch (title.match_type) {
      case MatchType::CONTAINS: title.value = "Sign in to App" + two(i); break;
      case MatchType::STARTS_WITH: title.value = "App" + two(i) + " Login"; break;
      case MatchType::EXACT: title.value = "App" + two(i) + " - Sign In"; break;
      case MatchType::ENDS_WITH: title.value = "| App" + two(i) + " Account"; break;
      default: title.value = "^App" + two(i) + R"( \((Login|Sign in)\) - [A-Za-z ]+$)"; break;
    }
    p.matching.window_title = title;
    if (i % 3 == 0) {
      StringMatcher proc;
      proc.value = "app" + two(i);
      proc.match_type = MatchType::STARTS_WITH;
      p.matching.process_name = proc;
    }
    out.push_back(std::move(p));
  }
  if (catch_all) {
    AppProfile any;
    any.id = "any";
    any.name = "Any window";
    any.priority = -1;
    any.matching.window_title = StringMatcher{"", MatchType::CONTAINS, false};
    out.push_back(std::move(any));
  }
  return out;
}

// 200 windows, the first ten each matching one profile (titles of that profile's kind).
std::vector<WindowInfo> make_windows() {
  std::vector<WindowInfo> out;
  for (int w = 0; w < kWindows; ++w) {
    WindowInfo win;
    win.process_id = 1000 + w;
    if (w < kMatching) {
      const int i = w * 9 + 1;  // profiles 1, 10, 19, ... (enabled, linux, no process matcher but 10/19's kin)
      switch (kTypes[i % 5]) {
        case MatchType::CONTAINS: win.title = "Welcome - Sign in to App" + two(i) + " today"; break;
        case MatchType::STARTS_WITH: win.title = "App" + two(i) + " Login | Corporate"; break;
        case MatchType::EXACT: win.title = "App" + two(i) + " - Sign In"; break;
        case MatchType::ENDS_WITH: win.title = "Welcome back | App" + two(i) + " Account"; break;
        default: win.title = "App" + two(i) + " (Sign in) - Work account"; break;
      }
      win.process_name = "app" + two(i) + "-client";
    } else {
      win.title = "Quarterly report " + std::to_string(w) + ".docx - Document Editor (read only)";
      win.process_name = "editor-" + std::to_string(w);
    }
    win.window_class = "MainWindowClass";
    win.executable_path = "/opt/apps/editor/bin/editor-" + std::to_string(w);
    out.push_back(std::move(win));
  }
  return out;
}

struct DetectorRig {
  std::shared_ptr<const std::vector<AppProfile>> profiles;
  std::vector<WindowInfo> windows = make_windows();
  std::atomic<int> enumerations{0};
  std::vector<std::pair<std::optional<std::int64_t>, std::string>> detected;  // detector thread = caller here
  std::unique_ptr<AppDetector> detector;

  explicit DetectorRig(bool catch_all)
      : profiles(std::make_shared<const std::vector<AppProfile>>(make_profiles(catch_all))) {
    detector = std::make_unique<AppDetector>(profiles, 500, [this] {
      ++enumerations;
      return windows;
    });
    detector->register_callback(
        [this](const LoginPromptDetected& e) { detected.emplace_back(e.process_id, e.window_title); });
  }
  // Failed windows are reported again: the next cycle does the same work.
  void release() {
    for (const auto& [pid, title] : detected) detector->mark_window_failed(pid, title);
    detected.clear();
  }
};

void BM_DetectorCycle(benchmark::State& state) {
  DetectorRig rig(false);
  rig.detector->scan_for_windows();  // patterns compiled once, as in a running detector
  rig.release();
  std::uint64_t allocations = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const std::uint64_t a0 = g_allocations.load();
    const auto start = Clock::now();
    rig.detector->scan_for_windows();
    state.SetIterationTime(since(start));
    allocations += g_allocations.load() - a0;
    found += rig.detected.size();
    rig.release();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["detections"] = static_cast<double>(found) / n;
  state.counters["allocations"] = static_cast<double>(allocations) / n;
}
BENCHMARK(BM_DetectorCycle)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Breakdown: the matcher's profile search for the same 200 windows, without the detector's
// keys, sets and callbacks (patterns compiled once).
void BM_MatcherSearchOnly(benchmark::State& state) {
  const std::vector<AppProfile> profiles = make_profiles(false);
  const std::vector<WindowInfo> windows = make_windows();
  WindowMatcher matcher;
  for (const WindowInfo& w : windows) matcher.find_matching_profile(w, profiles);
  std::uint64_t allocations = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const std::uint64_t a0 = g_allocations.load();
    for (const WindowInfo& w : windows) found += matcher.find_matching_profile(w, profiles) != nullptr;
    allocations += g_allocations.load() - a0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["detections"] = static_cast<double>(found) / n;
  state.counters["allocations"] = static_cast<double>(allocations) / n;
}
BENCHMARK(BM_MatcherSearchOnly)->Unit(benchmark::kMicrosecond);

// The comparisons alone: the profiles that apply, in priority order, each set matcher
// evaluated (as the detector does: no short cut), first matching profile wins.
struct BareMatcher {
  const StringMatcher* m;
  std::unique_ptr<re2::RE2> re;
  std::string lowered;
};
struct BareProfile {
  std::vector<std::pair<int, BareMatcher>> matchers;  // field index: 0 title, 1 process name
  bool match_all;
};

void BM_BareComparisons(benchmark::State& state) {
  const std::vector<AppProfile> profiles = make_profiles(false);
  const std::vector<WindowInfo> windows = make_windows();
  std::vector<const AppProfile*> ordered;
  for (const AppProfile& p : profiles) {
    if (!p.enabled || std::find(p.platforms.begin(), p.platforms.end(), platform_name()) == p.platforms.end())
      continue;
    ordered.push_back(&p);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const AppProfile* a, const AppProfile* b) { return a->priority > b->priority; });
  std::vector<BareProfile> bare;
  for (const AppProfile* p : ordered) {
    BareProfile b{{}, p->matching.match_all};
    const std::pair<int, const std::optional<StringMatcher>*> fields[] = {{0, &p->matching.window_title},
                                                                          {1, &p->matching.process_name}};
    for (const auto& [field, m] : fields) {
      if (!*m) continue;
      BareMatcher bm{&**m, nullptr, core::pytext::lower((*m)->value)};
      if ((*m)->match_type == MatchType::REGEX) {
        re2::RE2::Options o;
        o.set_case_sensitive((*m)->case_sensitive);
        o.set_log_errors(false);
        o.set_max_mem(WindowMatcher::PATTERN_MAX_MEM);
        bm.re = std::make_unique<re2::RE2>((*m)->value, o);
      }
      b.matchers.emplace_back(field, std::move(bm));
    }
    bare.push_back(std::move(b));
  }
  std::size_t comparisons = 0, found = 0;
  for (auto _ : state) {
    for (const WindowInfo& w : windows) {
      const std::string* raw[2] = {&w.title, &*w.process_name};
      const std::string lowered[2] = {core::pytext::lower(w.title), core::pytext::lower(*w.process_name)};
      for (const BareProfile& p : bare) {
        bool all = true, any = false;
        for (const auto& [field, bm] : p.matchers) {
          bool r;
          const StringMatcher& m = *bm.m;
          ++comparisons;
          if (bm.re) {
            r = re2::RE2::PartialMatch(*raw[field], *bm.re);
          } else {
            const std::string& text = m.case_sensitive ? *raw[field] : lowered[field];
            const std::string& pat = m.case_sensitive ? m.value : bm.lowered;
            switch (m.match_type) {
              case MatchType::EXACT: r = text == pat; break;
              case MatchType::CONTAINS: r = text.find(pat) != std::string::npos; break;
              case MatchType::STARTS_WITH: r = text.starts_with(pat); break;
              default: r = text.ends_with(pat); break;
            }
          }
          all = all && r;
          any = any || r;
        }
        if (p.match_all ? all : any) {
          ++found;
          break;
        }
      }
    }
    benchmark::ClobberMemory();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["detections"] = static_cast<double>(found) / n;
  state.counters["comparisons"] = static_cast<double>(comparisons) / n;
}
BENCHMARK(BM_BareComparisons)->Unit(benchmark::kMicrosecond);

// Counts the records of one logger whose message starts with a prefix.
class CountingHandler : public core::logging::Handler {
 public:
  explicit CountingHandler(std::string prefix) : prefix_(std::move(prefix)) {}
  std::atomic<int> count{0};

 protected:
  void emit(const core::logging::Record& r) override {
    if (r.message.rfind(prefix_, 0) == 0) ++count;
  }

 private:
  std::string prefix_;
};

void BM_DetectorCycleAllPending(benchmark::State& state) {
  DetectorRig rig(true);  // a catch-all profile: every window matched once, then pending
  auto& log = core::logging::get_logger(DETECTION_LOGGER);
  const int old_level = log.level();
  auto matched = std::make_shared<CountingHandler>("Window matched profile");
  log.set_level(core::logging::DEBUG);
  log.add_handler(matched);
  log.set_propagate(false);
  rig.detector->scan_for_windows();
  const std::size_t pending = rig.detected.size();
  rig.detected.clear();
  matched->count = 0;
  rig.enumerations = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t a0 = g_allocations.load();
    rig.detector->scan_for_windows();
    allocations += g_allocations.load() - a0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pending"] = static_cast<double>(pending);
  state.counters["enumerations"] = rig.enumerations.load() / n;
  state.counters["matchings"] = matched->count.load() / n;
  state.counters["callbacks"] = static_cast<double>(rig.detected.size()) / n;
  state.counters["allocations"] = static_cast<double>(allocations) / n;
  log.remove_handler(matched);
  log.set_propagate(true);
  log.set_level(old_level);
}
BENCHMARK(BM_DetectorCycleAllPending)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- broker session

const std::string kChallenge = std::string("\x01\x02\xfe\xff", 4) + std::string(28, '\x42');

struct BrokerRig {
  BeastHttpServer server;
  std::map<std::string, HttpReply> replies;
  std::string assertion;  // an assertion document of the usual size

  BrokerRig() {
    const auto json = [](std::string body) {
      return HttpReply{200, {{"Content-Type", "application/json"}}, std::move(body)};
    };
    replies["POST /internal/pwm/resolve-user"] = json(R"({"userUpn": "ann@corp.invalid", "displayName": "Ann"})");
    replies["POST /s/api/v1/sessions"] =
        json(R"({"sessionId": "bench-1", "fidoChallenge": ")" + core::base64_encode(kChallenge) +
             R"(", "rpId": "login.microsoftonline.com", "expiresAt": "2026-12-19T13:05:09.1234567Z"})");
    replies["POST /s/api/v1/sessions/bench-1/password"] =
        json(R"({"username": "ann", "password": "p\"w\\d 1", "domain": "CORP", "ttlSeconds": 900})");
    replies["POST /s/api/v1/sessions/bench-1/complete"] = json("{}");
    // The replies are fixed before the server sees a request: read without a lock.
    server.set_handler([this](const HttpExchange& x) {
      auto it = replies.find(x.method + " " + x.target);
      return it != replies.end() ? it->second : HttpReply{404, {}, "{}"};
    });
    assertion = R"({"id": ")" + std::string(43, 'c') + R"(", "rawId": ")" + std::string(43, 'c') +
                R"(", "type": "public-key", "response": {"authenticatorData": ")" + std::string(49, 'a') +
                R"(", "clientDataJSON": ")" + std::string(180, 'j') + R"(", "signature": ")" +
                std::string(96, 's') + R"(", "userHandle": null}})";
  }
};

void BM_BrokerSession(benchmark::State& state) {
  reset_settings();
  BrokerRig rig;
  BrokerClient::Options o;
  o.guard = std::make_shared<core::RecordingTransportGuard>();
  o.timeout = core::http::Seconds(5.0);
  BrokerClient broker(rig.server.base_url(), rig.server.base_url() + "/s", "", std::move(o));
  const CredentialRequest request{"work", "ann@corp.invalid", "Sign in | Work account", "Editor"};
  broker.complete_session("bench-1", "", true);  // both connections open
  const std::size_t before = rig.server.request_count();
  std::size_t failures = 0;
  for (auto _ : state) {
    const std::optional<std::string> upn = broker.resolve_user_from_wallet({"Y3JlZC1hbm4"}, durer::DEFAULT_RP_ID);
    const std::optional<SessionCreated> created = broker.create_session(request);
    const CredentialResponse password = broker.get_password(created ? created->session_id : "bench-1", rig.assertion);
    const bool done = broker.complete_session("bench-1", "", true);
    if (!upn || !created || !password.success || !done) ++failures;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["requests"] = static_cast<double>(rig.server.request_count() - before) / n;
  state.counters["connections"] = static_cast<double>(rig.server.connection_count());
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_BrokerSession)->Unit(benchmark::kMicrosecond);

void BM_BareFourPosts(benchmark::State& state) {
  reset_settings();
  BrokerRig rig;
  core::http::Session session(std::make_shared<core::RecordingTransportGuard>());
  const std::string base = rig.server.base_url();
  const auto opts = [](nlohmann::ordered_json body) {
    core::http::RequestOptions r;
    r.timeout = core::http::Seconds(5.0);
    r.allow_redirects = false;
    r.json = std::move(body);
    return r;
  };
  const core::http::RequestOptions resolve =
      opts({{"credentialIds", nlohmann::ordered_json::array({"Y3JlZC1hbm4"})}, {"rpId", durer::DEFAULT_RP_ID}});
  const core::http::RequestOptions create =
      opts({{"durerId", "qcm-agent"}, {"appId", "work"}, {"userUpn", "ann@corp.invalid"}});
  const core::http::RequestOptions password = opts({{"fidoAssertion", core::base64_encode(rig.assertion)}});
  const core::http::RequestOptions complete = opts({{"result", "success"}, {"sessionToken", ""}});
  session.post(base + "/s/api/v1/sessions/bench-1/complete", complete);
  const std::size_t before = rig.server.request_count();
  std::size_t failures = 0;
  for (auto _ : state) {
    const int a = session.post(base + "/internal/pwm/resolve-user", resolve).status_code;
    const int b = session.post(base + "/s/api/v1/sessions", create).status_code;
    const int c = session.post(base + "/s/api/v1/sessions/bench-1/password", password).status_code;
    const int d = session.post(base + "/s/api/v1/sessions/bench-1/complete", complete).status_code;
    if (a != 200 || b != 200 || c != 200 || d != 200) ++failures;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["requests"] = static_cast<double>(rig.server.request_count() - before) / n;
  state.counters["connections"] = static_cast<double>(rig.server.connection_count());
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_BareFourPosts)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- the loop while a probe waits

// The authenticator model behind a relay node: the wallet talks to the relay, which passes
// every report to the model and, for a getAssertion, holds the answer for the touch time
// while sending "user presence needed" keepalives every 100 ms, as a badge does.
class TouchRelay {
 public:
  TouchRelay(platform::hid::VirtualHidBus& front, talvenor::testing::Ctap2Authenticator& model,
             platform::hid::VirtualHidBus& back)
      : back_(back.open(model.path(), 64)) {
    platform::hid::HidNodeRecord record;
    record.vid = 0x1050;
    record.pid = 0x0407;
    record.product_name = "Scripted Key";
    record.serial_number = "SK0001";
    node_ = front.plug(record, platform::hid::make_report_descriptor(0xF1D0, 0x01, 64, 64),
                       [this](platform::hid::VirtualHidDevice& dev, std::span<const std::uint8_t> report) {
                         on_report(dev, report);
                       });
    thread_ = std::thread([this] { run(); });
  }
  ~TouchRelay() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    back_->close();
  }

  void set_touch(std::chrono::milliseconds t) {
    std::lock_guard lock(mu_);
    touch_ = t;
  }
  // Touch waits begun and ended so far.
  int begun() const {
    std::lock_guard lock(mu_);
    return begun_;
  }
  int ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  double last_wait_seconds() const {
    std::lock_guard lock(mu_);
    return last_wait_;
  }

 private:
  void on_report(platform::hid::VirtualHidDevice& dev, std::span<const std::uint8_t> report) {
    // Initialisation packet of a CBOR message whose CTAP command is getAssertion.
    const bool assertion = report.size() >= 8 && report[4] == 0x90 && report[7] == 0x02;
    back_->write_report(report);
    std::vector<std::string> out;
    for (;;) {
      try {
        const std::vector<std::uint8_t> r = back_->read_report(platform::hid::Clock::now());
        out.emplace_back(r.begin(), r.end());
      } catch (const platform::TimeoutError&) {
        break;
      }
    }
    std::unique_lock lock(mu_);
    if (assertion && touch_.count() > 0) {
      held_ = true;
      release_ = Clock::now() + touch_;
      started_ = Clock::now();
      channel_ = std::string(reinterpret_cast<const char*>(report.data()), 4);
      ++begun_;
    }
    if (held_) {
      for (auto& p : out) queue_.push_back(std::move(p));
      if (!queue_.empty()) wake_.notify_all();
      return;
    }
    lock.unlock();
    for (const std::string& p : out) dev.push_input({reinterpret_cast<const std::uint8_t*>(p.data()), p.size()});
  }

  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (!held_ || queue_.empty()) {
        wake_.wait(lock);
        continue;
      }
      if (Clock::now() < release_) {
        const std::string keepalive = std::string(channel_) + std::string("\xBB\x00\x01\x02", 4);
        std::string p = keepalive;
        p.resize(64, '\0');
        lock.unlock();
        node_->push_input({reinterpret_cast<const std::uint8_t*>(p.data()), p.size()});
        lock.lock();
        wake_.wait_until(lock, std::min(release_, Clock::now() + std::chrono::milliseconds(100)),
                         [this] { return stopping_; });
        continue;
      }
      std::deque<std::string> answer;
      answer.swap(queue_);
      held_ = false;
      last_wait_ = since(started_);
      lock.unlock();
      for (const std::string& p : answer)
        node_->push_input({reinterpret_cast<const std::uint8_t*>(p.data()), p.size()});
      lock.lock();
      ++ended_;
    }
  }

  std::unique_ptr<platform::hid::ReportConnection> back_;
  std::shared_ptr<platform::hid::VirtualHidDevice> node_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  std::chrono::milliseconds touch_{0};
  bool held_ = false;
  bool stopping_ = false;
  Clock::time_point release_{}, started_{};
  std::string channel_;
  std::deque<std::string> queue_;
  int begun_ = 0, ended_ = 0;
  double last_wait_ = 0;
  std::thread thread_;
};

// Stamps the detector's hand-off and the session's first step, by their records.
class StepClock : public core::logging::Handler {
 public:
  std::vector<Clock::time_point> detected() const {
    std::lock_guard lock(mu_);
    return detected_;
  }
  std::vector<Clock::time_point> begun() const {
    std::lock_guard lock(mu_);
    return begun_;
  }

 protected:
  void emit(const core::logging::Record& r) override {
    if (r.name != ORCHESTRATOR_LOGGER) return;
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    if (r.message.rfind("Login detected: ", 0) == 0) detected_.push_back(now);
    if (r.message.rfind("Probing wallet for credential", 0) == 0) begun_.push_back(now);
  }

 private:
  mutable std::mutex mu_;  // guards the stamps
  std::vector<Clock::time_point> detected_, begun_;
};

talvenor::testing::Ctap2Authenticator::Options model_options() {
  talvenor::testing::Ctap2Authenticator::Options o;
  o.hid.product_name = std::string("Scripted Key");
  o.hid.serial_number = std::string("SK0001");
  return o;
}

struct LoopRig {
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  std::thread loop{[this] { io.run(); }};

  BeastHttpServer broker;
  std::mutex mu;  // guards windows
  std::vector<WindowInfo> windows;
  int next_window = 0;

  talvenor::testing::ScopedEnv pin_env{"DURER_HARDWARE_PIN", std::nullopt};
  platform::hid::VirtualHidBus back_bus, front_bus;
  talvenor::testing::Ctap2Authenticator key{back_bus, model_options()};
  TouchRelay relay{front_bus, key, back_bus};
  std::shared_ptr<BadgeInterface> badge = std::make_shared<BadgeInterface>(
      [this] { return std::make_shared<durer::HardwareWalletProvider>(std::make_shared<durer::Settings>(), &front_bus); });
  platform::desktop_input::FakeDesktop desktop;
  std::shared_ptr<SessionOrchestrator> orchestrator;
  std::shared_ptr<StepClock> steps = std::make_shared<StepClock>();

  LoopRig() {
    reset_settings();
    auto& log = core::logging::get_logger("durer.pwm");
    log.set_level(core::logging::INFO);
    log.set_propagate(false);
    log.add_handler(steps);
    key.add_credential(durer::DEFAULT_RP_ID, "user-1", "ann", "cred-ann");
    const std::string profiles =
        R"({"profiles": [{"id": "work", "name": "Work", "priority": 5, "platforms": "[\"linux\"]",
             "matching": {"windowTitle": {"value": "Sign in", "matchType": "starts_with"}}}]})";
    // No user for the credential: each session ends after its probe.
    broker.set_handler([profiles](const HttpExchange& x) {
      if (x.target == "/internal/pwm/policies") return HttpReply{200, {{"Content-Type", "application/json"}}, profiles};
      return HttpReply{404, {}, "{}"};
    });
    BrokerClient::Options bo;
    bo.guard = std::make_shared<core::RecordingTransportGuard>();
    bo.timeout = core::http::Seconds(5.0);
    SessionOrchestrator::Options o;
    o.executor = io.get_executor();
    o.broker = std::make_shared<BrokerClient>(broker.base_url(), broker.base_url() + "/session", "", std::move(bo));
    o.injector.desktop = desktop.input();
    o.injector.pause = [](auto) {};
    o.scanner = [this] {
      std::lock_guard lock(mu);
      return windows;
    };
    o.settings = [] {
      durer::Settings s;
      s.password_manager_enabled = true;
      s.pwm_detection_interval_ms = 5;
      s.pwm_auto_inject = true;
      return std::make_shared<const durer::Settings>(s);
    };
    o.poll_interval = std::chrono::milliseconds(20);
    orchestrator = std::make_shared<SessionOrchestrator>(nullptr, nullptr, badge, std::move(o));
    on_loop([this] { orchestrator->start(); });
  }
  ~LoopRig() {
    on_loop([this] { orchestrator->stop(); });
    work.reset();
    io.stop();
    loop.join();
    orchestrator.reset();
    auto& log = core::logging::get_logger("durer.pwm");
    log.remove_handler(steps);
    log.set_propagate(true);
    log.set_level(core::logging::NOTSET);
  }
  template <class F>
  void on_loop(F f) {
    std::packaged_task<void()> task(std::move(f));
    std::future<void> done = task.get_future();
    net::post(io, [&task] { task(); });
    done.get();
  }
  // A new login window on the desktop (the previous one closed).
  void show_window() {
    std::lock_guard lock(mu);
    windows = {WindowInfo{"Sign in | Work account " + std::to_string(next_window++), std::nullopt,
                          std::string("Editor"), 412, std::nullopt, std::nullopt, std::nullopt}};
  }
};

template <class P>
bool wait_for(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return pred();
}

// Posts a stamped handler to the loop every 500 us until `until` says stop; the delays seen
// (in microseconds).
template <class Until>
std::vector<double> sample_loop(net::io_context& io, Until until) {
  auto delays = std::make_shared<std::vector<double>>();
  auto mu = std::make_shared<std::mutex>();
  auto outstanding = std::make_shared<std::atomic<int>>(0);
  while (!until()) {
    const auto t0 = Clock::now();
    ++*outstanding;
    net::post(io, [t0, delays, mu, outstanding] {
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      {
        std::lock_guard lock(*mu);
        delays->push_back(us);
      }
      --*outstanding;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  wait_for([&] { return outstanding->load() == 0; }, std::chrono::milliseconds(5000));
  std::lock_guard lock(*mu);
  return *delays;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

void report(benchmark::State& state, const std::vector<double>& delays) {
  state.counters["p50_us"] = percentile(delays, 0.50);
  state.counters["p99_us"] = percentile(delays, 0.99);
  state.counters["max_us"] = percentile(delays, 1.0);
  state.counters["samples"] = static_cast<double>(delays.size());
}

void BM_LoopIdle(benchmark::State& state) {
  LoopRig rig;
  std::vector<double> all;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(1);
    const std::vector<double> d = sample_loop(rig.io, [&] { return Clock::now() >= end; });
    state.SetIterationTime(since(start));
    all.insert(all.end(), d.begin(), d.end());
  }
  report(state, all);
}
BENCHMARK(BM_LoopIdle)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LoopWhileProbeWaits(benchmark::State& state) {
  LoopRig rig;
  rig.relay.set_touch(std::chrono::milliseconds(1000));
  std::vector<double> all;
  double waited = 0;
  for (auto _ : state) {
    const int begun = rig.relay.begun(), ended = rig.relay.ended();
    rig.show_window();
    if (!wait_for([&] { return rig.relay.begun() > begun; })) {
      state.SkipWithError("no probe reached the authenticator");
      break;
    }
    const auto start = Clock::now();
    const std::vector<double> d = sample_loop(rig.io, [&] { return rig.relay.ended() > ended; });
    state.SetIterationTime(since(start));
    all.insert(all.end(), d.begin(), d.end());
    waited += rig.relay.last_wait_seconds();
  }
  rig.relay.set_touch(std::chrono::milliseconds(0));
  report(state, all);
  state.counters["touch_wait_s"] = waited / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_LoopWhileProbeWaits)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LoopDirectProbe(benchmark::State& state) {
  LoopRig rig;
  rig.relay.set_touch(std::chrono::milliseconds(1000));
  std::vector<double> all;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    net::post(rig.io, [&] {
      rig.badge->probe_credential(durer::DEFAULT_RP_ID);
      done = true;
    });
    const std::vector<double> d = sample_loop(rig.io, [&] { return done.load(); });
    state.SetIterationTime(since(start));
    all.insert(all.end(), d.begin(), d.end());
  }
  rig.relay.set_touch(std::chrono::milliseconds(0));
  report(state, all);
}
BENCHMARK(BM_LoopDirectProbe)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_DetectorToSessionHandoff(benchmark::State& state) {
  LoopRig rig;
  rig.relay.set_touch(std::chrono::milliseconds(0));
  std::vector<double> handoffs;
  for (auto _ : state) {
    const std::size_t seen_detected = rig.steps->detected().size(), seen_begun = rig.steps->begun().size();
    rig.show_window();
    if (!wait_for([&] {
          return rig.steps->begun().size() > seen_begun && rig.steps->detected().size() > seen_detected;
        })) {
      state.SkipWithError("no session began");
      break;
    }
    const auto detected = rig.steps->detected();
    const auto begun = rig.steps->begun();
    const double s = std::chrono::duration<double>(begun[seen_begun] - detected[seen_detected]).count();
    state.SetIterationTime(s);
    handoffs.push_back(s * 1e6);
    // Let the session's probe finish before the next window.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  report(state, handoffs);
}
BENCHMARK(BM_DetectorToSessionHandoff)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
