#include "durer_v2/devices/self_updater.h"

#include <openssl/evp.h>
#include <sys/utsname.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "cloud/durer_v2_computer_info.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/pytext.h"
#include "core/threads.h"
#include "core/wait_event.h"
#include "devices/manager/device_protocol.h"
#include "platform/program_data.h"
#include "update/durer_install.h"
#include "update/monitor_msi.h"
#include "update/security_keys.h"

namespace talvenor::durer_v2 {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const core::structlog::Logger& log() { return self_updater_log(); }

// Days from 1970-01-01 to the proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Reads `n` ASCII digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The date part: its day number and its length, or nullopt.
std::optional<std::pair<std::int64_t, std::size_t>> parse_date(std::string_view s) {
  const std::optional<int> year = digits(s, 0, 4);
  if (!year || *year < 1) return std::nullopt;
  std::size_t pos = 4;
  const bool extended = pos < s.size() && s[pos] == '-';
  if (extended) ++pos;
  if (pos < s.size() && s[pos] == 'W') {
    ++pos;
    const std::optional<int> week = digits(s, pos, 2);
    if (!week) return std::nullopt;
    pos += 2;
    int day = 1;
    const bool has_day = extended ? (pos < s.size() && s[pos] == '-') : (pos < s.size() && s[pos] >= '0' && s[pos] <= '9');
    if (has_day) {
      if (extended) ++pos;
      const std::optional<int> d = digits(s, pos, 1);
      if (!d) return std::nullopt;
      day = *d;
      ++pos;
    }
    // ISO week 1 holds January 4th; a year has 53 weeks when it starts on a
    // Thursday, or on a Wednesday in a leap year.
    const std::int64_t jan4 = days_from_civil(*year, 1, 4);
    const int jan4_weekday = static_cast<int>(((jan4 % 7) + 7 + 3) % 7);  // Monday = 0
    const std::int64_t jan1 = days_from_civil(*year, 1, 1);
    const int jan1_weekday = static_cast<int>(((jan1 % 7) + 7 + 3) % 7);
    const int weeks = (jan1_weekday == 3 || (jan1_weekday == 2 && leap(*year))) ? 53 : 52;
    if (*week < 1 || *week > weeks || day < 1 || day > 7) return std::nullopt;
    const std::int64_t monday = jan4 - jan4_weekday;
    const std::int64_t result = monday + (*week - 1) * 7 + (day - 1);
    if (result < days_from_civil(1, 1, 1) || result > days_from_civil(9999, 12, 31)) return std::nullopt;
    return std::make_pair(result, pos);
  }
  const std::optional<int> month = digits(s, pos, 2);
  if (!month) return std::nullopt;
  pos += 2;
  if (extended) {
    if (pos >= s.size() || s[pos] != '-') return std::nullopt;
    ++pos;
  }
  const std::optional<int> day = digits(s, pos, 2);
  if (!day) return std::nullopt;
  pos += 2;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  return std::make_pair(days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)), pos);
}

// The time part as seconds of the day; nullopt for a bad time or a zone.
std::optional<double> parse_time(std::string_view s) {
  const std::optional<int> hour = digits(s, 0, 2);
  if (!hour) return std::nullopt;
  std::size_t pos = 2;
  int minute = 0;
  int second = 0;
  double fraction = 0.0;
  std::optional<bool> colon;
  auto component = [&](int& out) -> bool {
    if (pos >= s.size()) return false;
    const bool has_colon = s[pos] == ':';
    if (colon && *colon != has_colon) return false;
    const std::optional<int> v = digits(s, pos + (has_colon ? 1 : 0), 2);
    if (!v) return false;
    colon = has_colon;
    pos += (has_colon ? 1 : 0) + 2;
    out = *v;
    return true;
  };
  if (pos < s.size() && (s[pos] == ':' || (s[pos] >= '0' && s[pos] <= '9'))) {
    if (!component(minute)) return std::nullopt;
    if (pos < s.size() && (s[pos] == ':' || (s[pos] >= '0' && s[pos] <= '9'))) {
      if (!component(second)) return std::nullopt;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        const std::size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
        // Microseconds: the first six digits, the rest dropped.
        const std::string_view frac = s.substr(start, std::min<std::size_t>(pos - start, 6));
        int micro = 0;
        for (char c : frac) micro = micro * 10 + (c - '0');
        for (std::size_t i = frac.size(); i < 6; ++i) micro *= 10;
        fraction = micro / 1e6;
      }
    }
  }
  if (pos != s.size()) return std::nullopt;  // a zone, an offset or trailing text
  if (*hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return *hour * 3600.0 + minute * 60.0 + second + fraction;
}

struct Expiry {
  bool expired = false;
  double elapsed = 0.0;  // seconds
};

// Anything that does not parse, or lies in the future, has not expired.
Expiry expiry_of(const Json& entry, double now_wall) {
  Expiry out;
  const Json* last = core::json::member(entry, "last_attempt");
  if (!last || !last->is_string()) return out;
  const std::string& text = last->get_ref<const std::string&>();
  if (text.empty()) return out;
  const std::optional<double> then = parse_naive_iso(text);
  if (!then) return out;
  out.elapsed = naive_local_seconds(now_wall) - *then;
  out.expired = out.elapsed > _ATTEMPT_EXPIRY_HOURS * 3600.0;
  return out;
}

// Python's `entry.get("attempts", 0)` compared or added as a number.
double attempts_number(const Json& entry) {
  const Json* a = core::json::member(entry, "attempts");
  if (!a) return 0;
  if (a->is_boolean()) return a->get<bool>() ? 1 : 0;
  if (!a->is_number()) throw std::runtime_error("attempts is not a number");
  return a->get<double>();
}

const Json& entry_object(const Json& ledger, const std::string& msi_hash, const Json& fallback) {
  if (!ledger.is_object()) {
    throw std::runtime_error("'" + std::string(core::json::python_type_name(ledger)) +
                             "' object has no attribute 'get'");
  }
  const auto it = ledger.find(msi_hash);
  return it == ledger.end() ? fallback : *it;
}

}  // namespace

// ------------------------------------------------------------------ paths and times

fs::path _PERSISTENT_DIR() { return platform::program_data_dir(); }
fs::path _ATTEMPTS_FILE() { return _PERSISTENT_DIR() / ATTEMPTS_FILE_NAME; }
fs::path _CACHE_DIR() { return _PERSISTENT_DIR() / "update_cache"; }

std::optional<double> parse_naive_iso(std::string_view text) {
  const auto date = parse_date(text);
  if (!date) return std::nullopt;
  const double day_seconds = static_cast<double>(date->first) * 86400.0;
  if (date->second == text.size()) return day_seconds;
  // One separator character of any kind between date and time.
  std::size_t sep = date->second;
  if (static_cast<unsigned char>(text[sep]) >= 0x80) {
    // A multi-byte separator: one UTF-8 character.
    const unsigned char lead = static_cast<unsigned char>(text[sep]);
    const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (sep + len > text.size() || !core::pytext::is_valid_utf8(text.substr(sep, len))) return std::nullopt;
    sep += len;
  } else {
    sep += 1;
  }
  if (sep >= text.size()) return std::nullopt;
  const std::optional<double> t = parse_time(text.substr(sep));
  if (!t) return std::nullopt;
  return day_seconds + *t;
}

double naive_local_seconds(double wall) {
  const double whole = std::floor(wall);
  const std::time_t t = static_cast<std::time_t>(whole);
  std::tm tm{};
  localtime_r(&t, &tm);
  const std::int64_t days =
      days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
  return static_cast<double>(days) * 86400.0 + tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + (wall - whole);
}

std::string local_isoformat(double wall) {
  double whole = std::floor(wall);
  long micro = std::lround((wall - whole) * 1e6);
  if (micro >= 1000000) {
    whole += 1;
    micro -= 1000000;
  }
  const std::time_t t = static_cast<std::time_t>(whole);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
  if (micro != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", micro);
    out += buf;
  }
  return out;
}

// ------------------------------------------------------------------ the checker's own forms

namespace {

class OwnUpdateChecker final : public SelfUpdateChecker {
 public:
  OwnUpdateChecker(const std::string& cache_dir, const std::string& public_key_pem)
      : checker_([&] {
          update::UpdateCheckerOptions o;
          o.cache_dir = cache_dir;
          o.public_key_pem = public_key_pem;
          return o;
        }()) {}
  bool load_database_from_url(const std::string& url) override { return checker_.load_database_from_url(url); }
  std::optional<update::UpdateCheckResult> check_for_update(std::string_view current, std::string_view arch) override {
    return checker_.check_for_update(current, arch);
  }
  std::optional<fs::path> download_installer(const Json& installer) override {
    return checker_.download_installer(installer);
  }
  bool verify_signature(const Json& installer, const std::string& local_path) override {
    return checker_.verify_signature(installer, local_path);
  }

 private:
  update::UpdateChecker checker_;
};

std::string uname_machine() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.machine;
}

}  // namespace

// ------------------------------------------------------------------ state

struct SelfUpdaterService::State {
  explicit State(Options o)
      : clock(o.clock ? *o.clock : core::system_clock()),
        public_key_pem(o.public_key_pem ? *o.public_key_pem : std::string(update::MSI_UPDATE_PUBLIC_KEY_PEM)),
        options(std::move(o)) {}

  const core::Clock& clock;
  const std::string public_key_pem;
  Options options;
  std::atomic<std::shared_ptr<const ServiceContext>> ctx;
  std::atomic<bool> disabled_no_url{false};

  // Host thread only.
  std::shared_ptr<core::WaitEvent> stop_event;
  core::NamedThread thread;
  std::vector<core::NamedThread> leftovers;  // threads that outlived their stop's join

  void join_leftovers() {
    for (core::NamedThread& t : leftovers) t.join();
    leftovers.clear();
  }

  std::unique_ptr<SelfUpdateChecker> make_checker(const std::string& cache_dir) {
    if (options.make_checker) return options.make_checker(cache_dir, public_key_pem);
    if (!devices::device_protocol().UpdateChecker) return nullptr;
    return std::make_unique<OwnUpdateChecker>(cache_dir, public_key_pem);
  }

  bool has_checker() const {
    return static_cast<bool>(options.make_checker) || static_cast<bool>(devices::device_protocol().UpdateChecker);
  }

  std::string current_version() {
    try {
      if (options.current_version) return options.current_version();
      return std::string(cloud::durer_v2::APP_VERSION);
    } catch (const std::exception&) {
      return "0.0.0";
    }
  }

  bool should_attempt_install(const std::string& msi_hash) {
    const Json ledger = _load_attempts();
    const Json none;
    const Json& entry = entry_object(ledger, msi_hash, none);
    if (!core::json::truthy(entry)) return true;
    if (!entry.is_object()) throw std::runtime_error("install attempt entry is not an object");
    const Expiry e = expiry_of(entry, clock.time());
    if (e.expired) {
      log().info("install_attempts_expired", {{"hash", msi_hash.substr(0, 16)}, {"hours_elapsed", e.elapsed / 3600.0}});
      return true;
    }
    return attempts_number(entry) < _MAX_INSTALL_ATTEMPTS;
  }

  void record_attempt(const std::string& msi_hash, const std::string& version) {
    Json ledger = _load_attempts();
    const Json fresh = Json{{"attempts", 0}};
    Json entry = entry_object(ledger, msi_hash, fresh);
    if (!entry.is_object()) throw std::runtime_error("install attempt entry is not an object");
    const double now = clock.time();
    if (expiry_of(entry, now).expired) entry = fresh;
    const Json* a = core::json::member(entry, "attempts");
    Json next;
    if (a && a->is_number_float()) {
      next = a->get<double>() + 1;
    } else {
      next = static_cast<std::int64_t>(attempts_number(entry)) + 1;
    }
    entry["attempts"] = next;
    entry["last_attempt"] = local_isoformat(now);
    entry["version"] = version;
    ledger[msi_hash] = entry;
    _save_attempts(ledger);
    log().info("install_attempt_recorded", {{"hash", msi_hash.substr(0, 16)}, {"attempt", next}, {"version", version}});
  }

  void schedule_install(const std::string& msi_path, const std::string& version) {
    try {
      log().info("scheduling_install", {{"msi_path", msi_path}, {"version", version}});
      // The absolute program, never a search.
      const std::vector<std::string> argv = {platform::system32_program_path(update::MSIEXEC_PROGRAM).string(), "/i",
                                             msi_path, "/quiet", "/norestart"};
      if (options.launch) {
        options.launch(argv);
      } else {
        (void)update::_launch_detached(argv);
      }
      log().info("install_scheduled", {{"version", version}});
    } catch (const std::exception&) {
      log().exception("install_schedule_error");
    }
  }

  // Removes a download that is not launched, with its own folder below the cache.
  static void discard_download(const fs::path& msi_path, const fs::path& cache_dir) {
    std::error_code ec;
    fs::remove(msi_path, ec);
    const fs::path folder = msi_path.parent_path();
    const fs::path rel = folder.lexically_relative(cache_dir);
    if (!rel.empty() && rel != "." && *rel.begin() != "..") fs::remove_all(folder, ec);
  }

  void check_for_update() {
    const std::shared_ptr<const ServiceContext> c = ctx.load();
    if (!c) return;
    if (!has_checker()) {
      log().debug("update_checker_unavailable");
      return;
    }
    const std::string update_url = c->config ? c->config->update_url : std::string();
    const fs::path cache_dir = _CACHE_DIR();
    core::make_private_dir(cache_dir);
    std::unique_ptr<SelfUpdateChecker> checker = make_checker(cache_dir.string());
    if (!checker) {
      log().debug("update_checker_unavailable");
      return;
    }
    try {
      if (!checker->load_database_from_url(update_url)) {
        log().warning("update_database_load_failed");
        return;
      }
    } catch (const std::exception&) {
      log().log_exception(core::logging::WARNING, "update_database_load_failed");
      return;
    }
    const std::string current = current_version();
    const std::string machine = options.machine ? options.machine() : uname_machine();
    const std::optional<update::UpdateCheckResult> result =
        checker->check_for_update(current, update::arch_from_machine(machine));
    if (!result || !result->update_available || !result->installer) {
      log().debug("no_update_available", {{"current_version", current}});
      return;
    }
    const Json& installer = *result->installer;
    const Json* v = core::json::member(installer, "version");
    const std::string version = v && v->is_string() ? v->get<std::string>() : "unknown";
    log().info("update_available", {{"current", current}, {"new", version}});
    std::optional<fs::path> downloaded;
    try {
      downloaded = checker->download_installer(installer);
    } catch (const std::exception&) {
      log().exception("update_download_error");
      return;
    }
    if (!downloaded) {
      log().warning("update_download_failed");
      return;
    }
    const std::string msi_path = downloaded->string();
    bool launched = false;
    struct Discard {
      const bool& launched;
      const fs::path& path;
      const fs::path& cache;
      ~Discard() {
        if (!launched) discard_download(path, cache);
      }
    } discard{launched, *downloaded, cache_dir};
    const std::string msi_hash = SelfUpdaterService::_file_hash(*downloaded);
    if (!should_attempt_install(msi_hash)) {
      log().warning("update_skipped_max_attempts", {{"hash", msi_hash.substr(0, 16)}, {"version", version}});
      return;
    }
    try {
      if (!checker->verify_signature(installer, msi_path)) {
        log().error("update_signature_verification_failed", {{"version", version}});
        return;
      }
      log().info("update_signature_verified", {{"version", version}});
    } catch (const std::exception&) {
      log().exception("update_verify_error");
      return;
    }
    launched = true;  // from here the file is the installer's
    record_attempt(msi_hash, version);
    schedule_install(msi_path, version);
  }

  static void check_loop(const std::shared_ptr<State>& self, const std::shared_ptr<core::WaitEvent>& stop) {
    try {
      stop->wait_for(std::chrono::seconds(_FIRST_CHECK_DELAY), self->clock);
      while (!stop->is_set()) {
        try {
          self->check_for_update();
        } catch (const std::exception&) {
          log().exception("update_check_error");
        }
        stop->wait_for(std::chrono::seconds(_CHECK_INTERVAL), self->clock);
      }
    } catch (const std::exception&) {
      log().exception("self_updater_thread_error");
    }
  }
};

// ------------------------------------------------------------------ service

SelfUpdaterService::SelfUpdaterService() : SelfUpdaterService(Options{}) {}
SelfUpdaterService::SelfUpdaterService(Options options) : st_(std::make_shared<State>(std::move(options))) {}

SelfUpdaterService::~SelfUpdaterService() {
  if (st_->stop_event) st_->stop_event->set();
  st_->thread.join();
  st_->join_leftovers();
}

void SelfUpdaterService::start(const ServiceContext& ctx) {
  State& s = *st_;
  s.ctx.store(std::make_shared<const ServiceContext>(ctx));
  const std::string url = ctx.config ? ctx.config->update_url : std::string();
  if (url.empty()) {
    s.disabled_no_url.store(true);
    log().info("self_updater_disabled_no_url");
    return;
  }
  s.disabled_no_url.store(false);
  if (s.stop_event) s.stop_event->set();
  if (s.thread.joinable()) s.leftovers.push_back(std::move(s.thread));
  s.join_leftovers();
  auto stop = std::make_shared<core::WaitEvent>(core::WaitEvent::Reset::manual);
  s.stop_event = stop;
  auto self = st_;
  s.thread = core::NamedThread("self_updater", [self, stop] { State::check_loop(self, stop); });
  log().info("self_updater_started", {{"url", url}});
}

void SelfUpdaterService::stop() {
  State& s = *st_;
  if (s.stop_event) s.stop_event->set();
  if (s.thread.joinable() && !s.thread.join_for(std::chrono::seconds(_SELF_UPDATER_STOP_JOIN_TIMEOUT_S))) {
    s.leftovers.push_back(std::move(s.thread));
  }
  log().info("self_updater_stopped");
}

std::optional<bool> SelfUpdaterService::is_healthy() {
  // Disabled for want of an update URL is a healthy state, not a dead one.
  if (st_->disabled_no_url.load()) return true;
  return st_->thread.is_alive();
}

void SelfUpdaterService::_check_for_update() { st_->check_for_update(); }

std::string SelfUpdaterService::_file_hash(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  std::vector<char> buf(FILE_HASH_BLOCK_BYTES);
  while (true) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::streamsize n = in.gcount();
    if (n > 0) EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    if (n <= 0 || in.eof()) break;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest.data(), &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

Json SelfUpdaterService::_load_attempts() {
  const fs::path path = _ATTEMPTS_FILE();
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json::object();
  try {
    const std::string text = core::read_file(path);
    core::json::ParseResult parsed = core::json::parse(text);
    if (!parsed) throw std::runtime_error(parsed.error);
    return std::move(*parsed.value);
  } catch (const std::exception&) {
    log().log_exception(core::logging::DEBUG, "load_attempts_error");
    return Json::object();
  }
}

void SelfUpdaterService::_save_attempts(const Json& attempts) {
  try {
    const fs::path path = _ATTEMPTS_FILE();
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    core::pytext::DumpOptions o;
    o.indent = 2;
    core::atomic_write(path, core::pytext::dumps(attempts, o), 0600);
  } catch (const std::exception&) {
    log().log_exception(core::logging::WARNING, "save_attempts_error");
  }
}

bool SelfUpdaterService::_should_attempt_install(const std::string& msi_hash) {
  return st_->should_attempt_install(msi_hash);
}
void SelfUpdaterService::_record_attempt(const std::string& msi_hash, const std::string& version) {
  st_->record_attempt(msi_hash, version);
}
void SelfUpdaterService::_schedule_install(const std::string& msi_path, const std::string& version) {
  st_->schedule_install(msi_path, version);
}

}  // namespace talvenor::durer_v2
