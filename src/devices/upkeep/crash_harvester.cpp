// The crash listeners, the report cache and the submission.
#include "devices/upkeep/crash_harvester.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/atomic_file.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "platform/program_data.h"
#include "settings/qdm_gate.h"

namespace talvenor::devices {

namespace crash_harvester {

core::logging::Logger& log();

namespace {

std::mutex listeners_mu;  // guards listeners; never held while one runs
// Append-only, in order of registration. Nothing here removes an entry, so whatever a listener
// captures must stay valid for as long as notifications can come.
std::vector<CrashListener> listeners;

// Sort key for trim_cache. It accepts an entry of any shape, because the entries come from a file
// on disk and get<double> would throw on a value that is not a number.
double timestamp_of(const nlohmann::ordered_json& entry) {
  if (!entry.is_object()) return 0.0;
  const auto it = entry.find("timestamp");
  if (it == entry.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

}  // namespace

void register_crash_listener(CrashListener listener) {
  std::lock_guard lock(listeners_mu);
  listeners.push_back(std::move(listener));
}

void _notify_crash_reported(const std::string& device_serial, const std::string& crash_url) {
  // Running from a copy lets a listener register another one without deadlocking on the
  // non-recursive mutex. The newcomer is first called at the next notification.
  std::vector<CrashListener> copy;
  {
    std::lock_guard lock(listeners_mu);
    copy = listeners;
  }
  for (const CrashListener& listener : copy) {
    try {
      // An empty std::function would throw bad_function_call, so it is skipped without a log line.
      if (listener) listener(device_serial, crash_url);
    } catch (...) {
      log().log_exception(core::logging::DEBUG, "crash listener error");
    }
  }
}

std::filesystem::path default_cache_dir() { return platform::program_data_dir() / "local_db"; }

nlohmann::ordered_json parse_cache(std::string_view text) {
  core::json::ParseResult parsed = core::json::parse(text);
  if (!parsed) throw std::runtime_error(parsed.error);
  // The store looks entries up by string key, which throws on an array or a scalar, so it must
  // always be given an object.
  if (!parsed.value->is_object()) return nlohmann::ordered_json::object();
  return std::move(*parsed.value);
}

void trim_cache(nlohmann::ordered_json& cache) {
  if (!cache.is_object() || cache.size() <= CACHE_MAX_ENTRIES) return;
  // Sorts iterators rather than whole records. They stay valid because nothing is inserted into or
  // erased from the cache until it is replaced at the end.
  std::vector<std::pair<double, nlohmann::ordered_json::iterator>> order;
  order.reserve(cache.size());
  for (auto it = cache.begin(); it != cache.end(); ++it) order.emplace_back(timestamp_of(*it), it);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  nlohmann::ordered_json kept = nlohmann::ordered_json::object();
  // The early return guarantees more than CACHE_MAX_ENTRIES elements, so the index stays in range.
  // Only the value is moved out; the key is still intact when it is read.
  for (std::size_t i = 0; i < CACHE_MAX_ENTRIES; ++i) kept[order[i].second.key()] = std::move(*order[i].second);
  cache = std::move(kept);
}

std::string dump_cache(const nlohmann::ordered_json& cache) {
  core::pytext::DumpOptions options;
  options.indent = 2;
  return core::pytext::dumps(cache, options);
}

}  // namespace crash_harvester

// One per cache file in the process: its map, loaded once, and the file,
// both under `mu`.
class CrashHarvester::Store {
 public:
  // Relies on path_ being declared before cache_: members are initialised in declaration order,
  // and load reads path_.
  explicit Store(std::filesystem::path path) : path_(std::move(path)), cache_(load(path_)) {}

  bool contains(const std::string& hash) const {
    std::lock_guard lock(mu_);
    return cache_.contains(hash);
  }

  nlohmann::ordered_json snapshot() const {
    std::lock_guard lock(mu_);
    return cache_;
  }

  // The map changes before the file does. If saving fails, the hash still counts as reported in
  // this process, and the next mark writes the whole map again. The lock is held through the
  // write, so an older map cannot overwrite a newer one.
  void mark(const std::string& hash, nlohmann::ordered_json entry) {
    std::lock_guard lock(mu_);
    cache_[hash] = std::move(entry);  // an existing key keeps its place
    try {
      // Whole crash records: private, as every other record of the agent.
      core::make_private_dir(path_.parent_path());
      // Trimming before the dump keeps map and file alike. With 500 entries stored, a new hash
      // makes 501 and the one with the lowest timestamp goes; contains then returns false for it.
      crash_harvester::trim_cache(cache_);
      core::atomic_write(path_, crash_harvester::dump_cache(cache_), core::PRIVATE_FILE_MODE);
    } catch (...) {
      crash_harvester::log().log_exception(core::logging::WARNING, "Failed to save crash cache");
    }
  }

 private:
  static nlohmann::ordered_json load(const std::filesystem::path& path) {
    std::error_code ec;
    // A file that does not exist yet is the normal first run and gives no warning. If the check
    // itself fails, the code goes on to the open, where a failure is logged.
    if (!std::filesystem::exists(path, ec) && !ec) return nlohmann::ordered_json::object();
    try {
      std::ifstream in(path, std::ios::binary);
      if (!in) throw std::runtime_error("cannot open " + path.string());
      std::ostringstream text;
      text << in.rdbuf();
      if (in.bad()) throw std::runtime_error("cannot read " + path.string());
      return crash_harvester::parse_cache(text.str());
    } catch (...) {
      // The unreadable file is left as it is until the next mark replaces it with the new map.
      crash_harvester::log().log_exception(core::logging::WARNING, "Failed to load crash cache, starting fresh");
      return nlohmann::ordered_json::object();
    }
  }

  const std::filesystem::path path_;
  mutable std::mutex mu_;  // guards cache_ and the file
  nlohmann::ordered_json cache_;
};

namespace {

struct Stores {
  std::mutex mu;  // guards by_path
  std::map<std::string, std::shared_ptr<CrashHarvester::Store>> by_path;
};

Stores& stores() {
  static Stores s;
  return s;
}

// Different spellings of one path must give one key, or two stores would write the same file. From
// /srv, "a/../b/x.json" and "b/x.json" both become "/srv/b/x.json".
std::shared_ptr<CrashHarvester::Store> store_for(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  key = key.lexically_normal();
  // Held while the constructor loads the file, so two harvesters built at once cannot both load
  // it. If construction throws, the slot stays null and the next call tries again.
  std::lock_guard lock(stores().mu);
  auto& slot = stores().by_path[key.string()];
  if (!slot) slot = std::make_shared<CrashHarvester::Store>(key);
  return slot;
}

}  // namespace

void crash_harvester::reset_stores_for_testing() {
  std::lock_guard lock(stores().mu);
  stores().by_path.clear();
}

CrashHarvester::CrashHarvester() : CrashHarvester(Options{}) {}

// cache_path_ must stay declared before store_, which is built from it. A clock passed in is
// borrowed and must outlive the harvester.
CrashHarvester::CrashHarvester(Options options)
    : cache_path_(options.cache_dir.value_or(crash_harvester::default_cache_dir()) /
                  std::string(crash_harvester::CACHE_FILENAME)),
      store_(store_for(cache_path_)),
      clock_(options.clock ? options.clock : &core::system_clock()) {}

bool CrashHarvester::is_already_reported(const std::string& crash_hash) const { return store_->contains(crash_hash); }

void CrashHarvester::mark_reported(const std::string& crash_hash, const std::string& url,
                                   const std::string& device_serial) {
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  // trim_cache ranks by this field, so it has to remain a number. Marking a hash again renews it.
  entry["timestamp"] = clock_->time();
  entry["url"] = url;
  entry["device_serial"] = device_serial;
  store_->mark(crash_hash, std::move(entry));
}

nlohmann::ordered_json CrashHarvester::cache() const { return store_->snapshot(); }

bool CrashHarvester::submit_crash_url(const std::string& url, double timeout_sec) {
  // Kept outside the try, since the catch-all below would turn its exception into a plain false.
  settings::require("crash report upload");
  try {
    core::http::RequestOptions options;
    options.headers = core::http::Headers{{"User-Agent", std::string(crash_harvester::USER_AGENT)}};
    options.timeout = core::http::Seconds(timeout_sec);
    const core::http::Response response = core::http::get(settings::transport_guard(), url, options);
    // A 404 throws here into the catch below, so it is logged and returned as false just like a
    // failed connection.
    if (response.status_code < 200 || response.status_code >= 300) {
      throw std::runtime_error("HTTP " + std::to_string(response.status_code) + " for url: " + url);
    }
    crash_harvester::log().debug("Crash report submitted: HTTP %d", response.status_code);
    return response.status_code >= 200 && response.status_code < 400;
  } catch (...) {
    crash_harvester::log().log_exception(core::logging::WARNING, "Failed to submit crash report to %s", url);
    return false;
  }
}

}  // namespace talvenor::devices
