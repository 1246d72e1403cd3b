#include "machine/computer_info.h"

#include <unistd.h>

#include <climits>
#include <regex>
#include <sstream>
#include <thread>

#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "core/version.h"
#include "platform/program_data.h"

namespace talvenor::machine {

namespace pytext = core::pytext;
using Json = nlohmann::ordered_json;

namespace {

core::logging::Logger& logger() { return core::logging::get_logger("talvenor_durer.computer_info"); }

const std::regex& guid_re() {
  static const std::regex re{std::string(GUID_RE)};
  return re;
}

// A registry value as the failure text shows it: text in quotes, numbers as
// numbers, anything else by type and size (its bytes stay out of the log).
std::string render_value(const platform::RegistryValue& v) {
  try {
    switch (v.type) {
      case platform::REG_SZ:
      case platform::REG_EXPAND_SZ:
        return pytext::repr_str(v.as_string());
      case platform::REG_DWORD:
      case platform::REG_DWORD_BIG_ENDIAN:
        return std::to_string(v.as_dword());
      case platform::REG_QWORD:
        return std::to_string(v.as_qword());
      case platform::REG_MULTI_SZ: {
        pytext::PyList items;
        for (const auto& s : v.as_multi_sz()) items.emplace_back(s);
        return pytext::repr(pytext::PyValue(std::move(items)));
      }
      default:
        break;
    }
  } catch (const std::exception&) {
    // A malformed number falls through to the generic form.
  }
  return "<registry value of type " + std::to_string(v.type) + ", " + std::to_string(v.data.size()) + " bytes>";
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_upper(a) == ascii_upper(b); }

// The first `n` code points of UTF-8 text.
std::string first_code_points(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) {  // a lead byte starts the next code point
      if (count == n) break;
      ++count;
    }
  }
  return std::string(s.substr(0, i));
}

std::vector<std::string> split_ws(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string tok;
  while (in >> tok) out.push_back(tok);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string_view without_comment(std::string_view line) {
  std::size_t hash = line.find('#');
  return hash == std::string_view::npos ? line : line.substr(0, hash);
}

std::string strip_trailing_dots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::optional<std::string> host_from_facts(const HostNameFacts& f) {
  if (f.kernel_hostname) {
    std::string h(pytext::strip(*f.kernel_hostname));
    if (!h.empty() && h != "(none)") return h;
  }
  if (f.etc_hostname) {
    for (std::string_view line : lines_of(*f.etc_hostname)) {
      std::string h(pytext::strip(without_comment(line)));
      if (!h.empty()) return h;
    }
  }
  return std::nullopt;
}

// "<label>.<domain>" among the names of the host's line in /etc/hosts.
std::optional<std::string> domain_from_hosts(std::string_view hosts, std::string_view label) {
  const std::string prefix = ascii_upper(label) + ".";
  for (std::string_view line : lines_of(hosts)) {
    std::vector<std::string> tokens = split_ws(without_comment(line));
    if (tokens.size() < 2) continue;
    bool mine = false;
    for (std::size_t i = 1; i < tokens.size() && !mine; ++i) {
      mine = iequals(tokens[i], label) || ascii_upper(tokens[i]).rfind(prefix, 0) == 0;
    }
    if (!mine) continue;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      if (ascii_upper(tokens[i]).rfind(prefix, 0) == 0) {
        std::string domain = strip_trailing_dots(tokens[i].substr(prefix.size()));
        if (!domain.empty()) return domain;
      }
    }
  }
  return std::nullopt;
}

// The resolver's local domain: the last "domain" or "search" line wins, as in
// the C library; "search" gives its first domain.
std::optional<std::string> domain_from_resolv(std::string_view resolv) {
  std::optional<std::string> domain;
  for (std::string_view line : lines_of(resolv)) {
    std::string_view l = line;
    if (std::size_t c = l.find_first_of("#;"); c != std::string_view::npos) l = l.substr(0, c);
    std::vector<std::string> tokens = split_ws(l);
    if (tokens.size() < 2) continue;
    if (tokens[0] == "domain" || tokens[0] == "search") {
      std::string d = strip_trailing_dots(tokens[1]);
      domain = d.empty() ? std::nullopt : std::optional<std::string>(d);
    }
  }
  return domain;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  try {
    return core::read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> system_hostname() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

void fill_defaults(ComputerInfoDeps& d) {
  if (!d.registry) d.registry = [] { return platform::default_registry(); };
  if (!d.read_machine_guid_value) {
    d.read_machine_guid_value = [registry = d.registry](RegistryView) {
      std::shared_ptr<platform::Registry> hive = registry();
      if (!hive) throw platform::RegistryError("no registry hive");
      return hive->get_value(platform::HKLM, CRYPTO_KEY, platform::MACHINE_GUID_VALUE);
    };
  }
  if (!d.state_dir) d.state_dir = computer_info_state_dir;
  if (!d.sleep) d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  if (d.clock == nullptr) d.clock = &core::system_clock();
  if (!d.new_uuid) d.new_uuid = core::uuid4;
  if (!d.names.hostname) d.names.hostname = system_hostname;
}

}  // namespace

std::filesystem::path computer_info_state_dir() {
  return platform::program_data_dir(platform::ProgramDataRule::UnsetOrEmptyToDefault);
}

bool valid_id(std::string_view value) {
  std::string_view stripped = pytext::strip(value);
  return std::regex_match(stripped.begin(), stripped.end(), guid_re());
}

bool valid_id(const Json& value) { return value.is_string() && valid_id(value.get_ref<const std::string&>()); }

std::optional<std::string> read_json_id(const std::filesystem::path& path) {
  std::string bytes;
  try {
    bytes = core::read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  core::json::ParseOptions options;
  options.invalid_utf8 = core::json::InvalidUtf8::kRefuse;  // strict UTF-8
  std::optional<Json> doc = core::json::try_parse(bytes, options);
  if (!doc) return std::nullopt;
  const bool falsy = doc->is_null() || (doc->is_boolean() && !doc->get<bool>()) ||
                     (doc->is_number() && doc->get<double>() == 0.0) ||
                     (doc->is_string() && doc->get_ref<const std::string&>().empty()) ||
                     (doc->is_array() && doc->empty());
  if (falsy) return std::nullopt;  // counts as an empty object: no member
  if (!doc->is_object()) return std::nullopt;
  auto it = doc->find("machine_id");
  if (it == doc->end() || !valid_id(*it)) return std::nullopt;
  return std::string(pytext::strip(it->get_ref<const std::string&>()));
}

std::string machine_id_file_text(std::string_view machine_id, std::string_view source, std::int64_t written_at) {
  Json j = Json::object();
  j["machine_id"] = std::string(machine_id);
  j["source"] = std::string(source);
  j["written_at"] = written_at;
  return pytext::dumps(j);
}

Json computer_names_from(const HostNameFacts& facts) {
  static constexpr const char* kKeys[] = {"netbios", "dns_hostname", "dns_domain", "dns_fully_qualified"};
  Json names = Json::object();
  std::optional<std::string> host = host_from_facts(facts);
  std::string forms[4];
  bool have = host.has_value();
  if (have) {
    std::string label = *host;
    std::optional<std::string> domain;
    if (std::size_t dot = host->find('.'); dot != std::string::npos) {
      label = host->substr(0, dot);
      domain = strip_trailing_dots(host->substr(dot + 1));
    }
    if (!domain && facts.etc_hosts) domain = domain_from_hosts(*facts.etc_hosts, label);
    if (!domain && facts.resolv_conf) domain = domain_from_resolv(*facts.resolv_conf);
    const std::string d = domain.value_or("");
    forms[0] = first_code_points(ascii_upper(label), 15);
    forms[1] = label;
    forms[2] = d;
    forms[3] = d.empty() ? label : label + "." + d;
    have = !label.empty();
  }
  auto value = [&](int i) -> std::string {
    if (!have || forms[i].size() >= COMPUTER_NAME_BUFFER_CHARS) return std::string(ERROR_RETRIEVING_NAME);
    return forms[i];
  };
  for (int i = 0; i < 4; ++i) names[kKeys[i]] = value(i);
  for (int i = 0; i < 4; ++i) names[std::string("physical_") + kKeys[i]] = value(i);
  return names;
}

// ---- ComputerInfo ------------------------------------------------------------

ComputerInfoDeps ComputerInfoDeps::defaults() {
  ComputerInfoDeps d;
  d.machine_id_source = platform::app_specific_machine_guid;
  fill_defaults(d);
  return d;
}

ComputerInfo::ComputerInfo(ComputerInfoDeps deps) : deps_(std::move(deps)) { fill_defaults(deps_); }

std::filesystem::path ComputerInfo::state_dir() const { return deps_.state_dir(); }

std::optional<std::string> ComputerInfo::read_machine_guid() {
  std::string last_failure = "no attempt made";
  if (deps_.machine_id_source) {
    try {
      std::shared_ptr<platform::Registry> hive = deps_.registry();
      if (hive) platform::publish_machine_guid(*hive, deps_.machine_id_source);
    } catch (const std::exception& e) {
      // The hive may still hold the value from an earlier start.
      logger().debug("could not publish MachineGuid: %s", e.what());
    }
  }
  static constexpr RegistryView kViews[] = {RegistryView::Wow64_64Key, RegistryView::Default};
  for (int pass = 0; pass < MACHINE_GUID_PASSES; ++pass) {
    for (RegistryView view : kViews) {
      try {
        platform::RegistryValue v = deps_.read_machine_guid_value(view);
        if (v.type == platform::REG_SZ || v.type == platform::REG_EXPAND_SZ) {
          const std::string text = v.as_string();
          std::string_view stripped = pytext::strip(text);
          if (!stripped.empty()) {
            // The value names this PC in console paths and MQTT topics:
            // only a canonical UUID is taken.
            if (valid_id(stripped)) return std::string(stripped);
            last_failure = "MachineGuid is not a canonical UUID: " + pytext::repr_str(text);
            continue;
          }
        }
        last_failure = "MachineGuid is empty or not a string: " + render_value(v);
      } catch (const std::exception& e) {
        last_failure = e.what();
      }
    }
    if (pass + 1 < MACHINE_GUID_PASSES) deps_.sleep(MACHINE_GUID_RETRY_PAUSE);
  }
  logger().error("Could not read MachineGuid from the registry: %s", last_failure);
  return std::nullopt;
}

bool ComputerInfo::remember(const std::string& machine_id, std::string_view source) {
  try {
    const std::filesystem::path dir = state_dir();
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / MACHINE_ID_FILE;
    if (read_json_id(file) == machine_id) return true;  // keeps its source and time
    const auto written_at =
        std::chrono::duration_cast<std::chrono::seconds>(deps_.clock->now().time_since_epoch()).count();
    // Unique temporary, fsync, rename, fsync of the folder: neither a second
    // process nor a power cut can leave a torn or empty file behind.
    core::atomic_write(file, machine_id_file_text(machine_id, source, written_at));
    return true;
  } catch (const std::exception& e) {
    logger().debug("could not persist machine id: %s", e.what());
  }
  return false;
}

std::string ComputerInfo::resolve_machine_uuid() {
  if (std::optional<std::string> guid = read_machine_guid()) {
    remember(*guid, "MachineGuid");
    return *guid;
  }
  static constexpr std::pair<std::string_view, std::string_view> kRemembered[] = {
      {ENROLLMENT_FILE, "enrollment state"},
      {MACHINE_ID_FILE, "last known MachineGuid / generated id"},
  };
  for (const auto& [file, label] : kRemembered) {
    if (std::optional<std::string> id = read_json_id(state_dir() / file)) {
      logger().error("MachineGuid unreadable; using the machine id from %s (%s): %s", file, label, *id);
      return *id;
    }
  }
  std::string fresh = deps_.new_uuid();
  if (remember(fresh, "generated")) {
    logger().error("MachineGuid unreadable and no machine id remembered; generated %s for this PC and stored it in %s",
                   fresh, (state_dir() / MACHINE_ID_FILE).string());
  } else {
    logger().error("MachineGuid unreadable and no machine id remembered; generated %s for this PC but could not store "
                   "it in %s, so a later start may generate another",
                   fresh, (state_dir() / MACHINE_ID_FILE).string());
  }
  return fresh;
}

std::string ComputerInfo::get_machine_uuid() {
  if (resolved_flag_.load(std::memory_order_acquire)) return resolved_;
  std::lock_guard lock(resolve_mutex_);
  if (!resolved_flag_.load(std::memory_order_relaxed)) {
    resolved_ = resolve_machine_uuid();
    resolved_flag_.store(true, std::memory_order_release);
  }
  return resolved_;
}

Json ComputerInfo::get_computer_names() const {
  HostNameFacts facts;
  facts.kernel_hostname = deps_.names.hostname();
  facts.etc_hostname = read_text(deps_.names.etc_hostname);
  facts.etc_hosts = read_text(deps_.names.etc_hosts);
  facts.resolv_conf = read_text(deps_.names.resolv_conf);
  return computer_names_from(facts);
}

void ComputerInfo::set_discover_auth_capabilities(std::function<Json()> discover) {
  std::lock_guard lock(discover_mutex_);
  deps_.discover_auth_capabilities = std::move(discover);
}

Json ComputerInfo::get_machine_info() {
  Json info = get_computer_names();
  info["machine_id"] = get_machine_uuid();
  info["durer_version"] = std::string(core::APP_VERSION);
  std::function<Json()> discover;
  {
    std::lock_guard lock(discover_mutex_);
    discover = deps_.discover_auth_capabilities;
  }
  auto fallback = [](std::string error) {
    Json f = Json::object();
    f["available_auth_methods"] = Json::array({"machine-id-only"});
    f["error"] = std::move(error);
    return f;
  };
  if (!discover) {
    info["auth_capabilities"] = fallback("machine authentication capability discovery is not available");
  } else {
    try {
      info["auth_capabilities"] = discover();
    } catch (const std::exception& e) {
      info["auth_capabilities"] = fallback(e.what());
    } catch (...) {
      info["auth_capabilities"] = fallback("unknown error");
    }
  }
  return info;
}

// ---- Process-wide ------------------------------------------------------------

ComputerInfo& process_computer_info() {
  static auto* info = new ComputerInfo();  // lives until the process ends
  return *info;
}

std::string get_machine_uuid() { return process_computer_info().get_machine_uuid(); }
Json get_computer_names() { return process_computer_info().get_computer_names(); }
Json get_machine_info() { return process_computer_info().get_machine_info(); }

}  // namespace talvenor::machine
