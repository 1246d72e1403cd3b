/*
 * Probes the machine's services, domain and Entra join and Windows version, and gives each answer
 * as a record. Registry data passes through _reg_typed(), which tells an absent value from a
 * failing read, and value_of(), which turns raw data into a variant; is_set() and text_of() then
 * treat that variant as Python would. Service states go from systemd's words to Windows codes and
 * from there to the words of a table. The probes let nothing escape: any exception is logged at
 * debug level and becomes a record with nulls and an "error" text.
 */
#include "local/local_probes_machine.h"

#include <cctype>
#include <exception>

#include "core/pytext.h"

namespace talvenor::local::local_setup {

namespace {

// This must agree with the "domain" case of join_kind(), as domain_membership() derives "joined"
// from one and "kind" from the other.
constexpr std::uint32_t JOIN_STATUS_DOMAIN = 3;

// The message of the error being handled, for a failure record.
std::string current_message() {
  // The bare throw raises the current exception again to learn its type. Call this only inside a
  // catch block; with no exception in flight it ends the program.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The first matching entry wins, and a code missing from the table comes back as its digits.
std::string word_of(std::uint32_t code, const auto& table) {
  for (const auto& [c, word] : table)
    if (c == code) return std::string(word);
  return std::to_string(code);
}

// CPython reads a value of no data as none whatever its type claims, and a
// number from the first bytes of its data; a number of the wrong size is
// kept here as its bytes instead.
std::optional<RegValue> value_of(const platform::RegistryValue& v) {
  switch (v.type) {
    case platform::REG_SZ:
    case platform::REG_EXPAND_SZ:
      return RegValue{v.as_string()};
    case platform::REG_MULTI_SZ:
      return RegValue{v.as_multi_sz()};
    case platform::REG_DWORD:
      // A DWORD without data becomes the number 0, not none, so it is present but is_set() is
      // false for it. Three bytes of data would fail the size test below and be kept as bytes.
      if (v.data.empty()) return RegValue{std::uint64_t{0}};
      if (v.data.size() == 4) return RegValue{std::uint64_t{v.as_dword()}};
      return RegValue{RegBytes{v.data}};
    case platform::REG_QWORD:
      if (v.data.empty()) return RegValue{std::uint64_t{0}};
      if (v.data.size() == 8) return RegValue{v.as_qword()};
      return RegValue{RegBytes{v.data}};
    default:
      // Types without a case of their own, such as REG_BINARY, are none when empty and bytes
      // otherwise.
      if (v.data.empty()) return std::nullopt;
      return RegValue{RegBytes{v.data}};
  }
}

// int(text) of Python, failing as the probe must.
std::int64_t int_of_text(const std::string& text) {
  if (const auto n = core::pytext::parse_int(text)) return *n;
  // The exception ends up in windows_version(), whose failure record carries this text.
  throw std::invalid_argument("invalid literal for int() with base 10: " + core::pytext::repr_str(text));
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Equal lengths are checked first because the loop uses one index for both strings. The casts
  // matter as well: tolower() is undefined for negative values.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The service control manager's state code of a unit's ActiveState; none
// for a word systemd may add later.
std::optional<std::uint32_t> state_code(std::string_view active) {
  // The codes are 1 stopped, 2 starting, 3 stopping and 4 running. A word not listed, such as
  // "maintenance", gives none, and service_state() then reports systemd's own word.
  if (active == "active" || active == "reloading" || active == "refreshing") return 4;
  if (active == "activating") return 2;
  if (active == "deactivating") return 3;
  if (active == "inactive" || active == "failed") return 1;
  return std::nullopt;
}

// The start type code of a UnitFileState. A unit without one (transient or
// generated) starts only when asked.
std::optional<std::uint32_t> start_code(std::string_view file_state) {
  if (file_state == "enabled" || file_state == "enabled-runtime" || file_state == "alias") return 2;
  // "disabled" belongs here and not with code 4: systemd can still start such a unit on request,
  // which matches a manual service. Only a masked unit refuses to start, as a disabled Windows
  // service does.
  if (file_state.empty() || file_state == "static" || file_state == "indirect" || file_state == "generated" ||
      file_state == "transient" || file_state == "disabled" || file_state == "linked" ||
      file_state == "linked-runtime")
    return 3;
  if (file_state == "masked" || file_state == "masked-runtime") return 4;
  return std::nullopt;
}

// A masked unit is still there (Windows' disabled service); every other
// load state but "loaded" is a unit the manager could not open.
bool unit_present(std::string_view load_state) { return load_state == "loaded" || load_state == "masked"; }

JoinInformation this_systems_join_information() {
  // No NetGetJoinInformation on Linux.
  throw std::runtime_error(std::string(JOIN_INFORMATION_MISSING));
}

std::string join_kind(std::uint32_t status) {
  switch (status) {
    case 0:
      return "unknown";
    case 1:
      return "not joined";
    case 2:
      return "workgroup";
    case 3:
      return "domain";
    default:
      return std::to_string(status);
  }
}

}  // namespace

core::logging::Logger& logger() {
  // The reference is bound once, on first use, and later calls reuse it.
  static core::logging::Logger& l = core::logging::get_logger(LOGGER_NAME);
  return l;
}

// ------------------------------------------------------- registry readers

std::pair<std::optional<RegValue>, std::optional<std::uint32_t>> _reg_typed(Hklm& hklm, std::string_view path,
                                                                            std::string_view name) {
  std::optional<platform::RegistryValue> raw;
  try {
    raw = hklm.read_value(path, name);
  } catch (const HklmError& e) {
    // Only a missing key or value is turned into none. Other errors, such as a denied access, go
    // on to the caller, so that a refusal is not mistaken for a setting that is absent.
    if (!e.not_found()) throw;
  }
  if (!raw) return {std::nullopt, std::nullopt};
  // The type is given even when the value is none, as for a REG_BINARY without data.
  return {value_of(*raw), raw->type};
}

std::optional<RegValue> _reg_value(Hklm& hklm, std::string_view path, std::string_view name) {
  return _reg_typed(hklm, path, name).first;
}

std::optional<std::uint64_t> _reg_dword(Hklm& hklm, std::string_view path, std::string_view name) {
  auto [value, type] = _reg_typed(hklm, path, name);
  // The stored type decides, not the look of the value: a string "1" gives none. A DWORD of the
  // wrong size is held as bytes, so it passes this test and gives none below.
  if (!value || type != platform::REG_DWORD) return std::nullopt;
  if (const auto* n = std::get_if<std::uint64_t>(&*value)) return *n;
  return std::nullopt;
}

std::vector<std::string> _reg_subkeys(Hklm& hklm, std::string_view path) {
  try {
    // Opening the key first separates the two kinds of failure: a missing key is an empty list and
    // a refused one throws, while an error in the enumeration that follows is swallowed.
    hklm.open_key(path);
  } catch (const HklmError& e) {
    if (e.not_found()) return {};
    throw;
  }
  try {
    return hklm.subkey_names(path);
  } catch (const HklmError&) {
    // A failing enumeration ends the list (nothing was gathered before it).
    return {};
  }
}

// This is Python's truth test: none, 0 and empty strings, bytes or lists are false. The string "0"
// is true, since it is not empty.
bool is_set(const std::optional<RegValue>& value) {
  if (!value) return false;
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::uint64_t>) {
          return v != 0;
        } else if constexpr (std::is_same_v<T, RegBytes>) {
          return !v.bytes.empty();
        } else {
          return !v.empty();
        }
      },
      *value);
}

std::string text_of(const std::optional<RegValue>& value) {
  // Unset values become empty text, so a DWORD of 0 gives "" and not "0", while 22631 gives
  // "22631". Bytes and lists come out as Python would print them.
  if (!is_set(value)) return "";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, RegBytes>) {
          return core::pytext::repr_bytes(v.bytes);
        } else {
          core::pytext::PyList items;
          for (const auto& s : v) items.emplace_back(s);
          return core::pytext::str(core::pytext::PyValue(std::move(items)));
        }
      },
      *value);
}

// ------------------------------------------------------------ probes

std::string unit_of_service(std::string_view name) {
  // The smart card service is matched in any case, as Windows treats service names; other names
  // keep their spelling, so "acme" becomes "acme.service".
  if (equals_ignoring_ascii_case(name, SMART_CARD_SERVICE)) return std::string(SMART_CARD_UNIT);
  return std::string(name) + ".service";
}

Record service_state(std::string_view name, const Machine& machine) {
  try {
    const std::string unit = unit_of_service(name);
    // A function set in the machine replaces the real query over the bus.
    const platform::UnitProperties props =
        machine.unit_properties ? machine.unit_properties(unit) : platform::query_unit_properties(unit);
    if (!unit_present(props.load_state)) return Record{{"present", false}, {"state", nullptr}, {"start", nullptr}};
    const auto state = state_code(props.active_state);
    const auto start = start_code(props.unit_file_state);
    // Where a systemd word has no code, the word itself is passed on instead of failing the probe.
    return Record{{"present", true},
                  {"state", state ? word_of(*state, SERVICE_STATES) : props.active_state},
                  {"start", start ? word_of(*start, START_TYPES) : props.unit_file_state}};
  } catch (...) {
    logger().log_exception(core::logging::DEBUG, "local_setup: service %s unreadable", name);
    return Record{{"present", nullptr}, {"state", nullptr}, {"start", nullptr}, {"error", current_message()}};
  }
}

Record domain_membership(const Machine& machine) {
  try {
    const JoinInformation info =
        machine.join_information ? machine.join_information() : this_systems_join_information();
    // Only status 3 counts as joined; a workgroup gives false with the kind "workgroup". Null is
    // left for the failure record below.
    return Record{{"joined", info.status == JOIN_STATUS_DOMAIN},
                  {"name", info.name.value_or("")},
                  {"kind", join_kind(info.status)}};
  } catch (...) {
    logger().log_exception(core::logging::DEBUG, "local_setup: join information unreadable");
    return Record{{"joined", nullptr}, {"name", ""}, {"kind", "unknown"}, {"error", current_message()}};
  }
}

Record entra_join(const std::optional<Record>& domain, const Machine& machine) {
  try {
    const std::shared_ptr<Hklm> hklm = machine.registry();
    const std::vector<std::string> entries = _reg_subkeys(*hklm, JOIN_INFO);
    if (entries.empty())
      return Record{{"joined", false}, {"kind", "none"}, {"tenant_id", ""}, {"tenant_name", ""}};
    // Only the first subkey is read; further join entries have no effect on the answer.
    const std::string entry = std::string(JOIN_INFO) + "\\" + entries.front();
    const std::string tenant_id = text_of(_reg_value(*hklm, entry, "TenantId"));
    std::string tenant_name;
    // Without an id the path would end in a bare backslash and name no tenant, so the lookup is
    // skipped and the name stays empty.
    if (!tenant_id.empty())
      tenant_name = text_of(_reg_value(*hklm, std::string(TENANT_INFO) + "\\" + tenant_id, "DisplayName"));
    const Record membership = domain ? *domain : domain_membership(machine);
    const auto joined = membership.find("joined");
    // A failed domain probe leaves "joined" null, hence the type test before get(). An unreadable
    // membership thus reads as "entra", not "hybrid", and does not fail this probe.
    const bool hybrid = joined != membership.end() && joined->is_boolean() && joined->get<bool>();
    return Record{{"joined", true},
                  {"kind", hybrid ? "hybrid" : "entra"},
                  {"tenant_id", tenant_id},
                  {"tenant_name", tenant_name}};
  } catch (...) {
    logger().log_exception(core::logging::DEBUG, "local_setup: Entra join unreadable");
    return Record{{"joined", nullptr},
                  {"kind", "unknown"},
                  {"tenant_id", ""},
                  {"tenant_name", ""},
                  {"error", current_message()}};
  }
}

Record windows_version(const Machine& machine) {
  try {
    const std::shared_ptr<Hklm> hklm = machine.registry();
    const auto build_value = _reg_value(*hklm, WINDOWS_NT, "CurrentBuild");
    // Going through text lets the build be stored as a string or a number. Text that is no number
    // throws and fails the whole probe, while a missing value counts as 0.
    const std::int64_t build = is_set(build_value) ? int_of_text(text_of(build_value)) : 0;

    Record ubr = 0;
    // An absent, zero or empty value skips the conversions and leaves 0.
    if (const auto v = _reg_value(*hklm, WINDOWS_NT, "UBR"); is_set(v)) {
      if (const auto* n = std::get_if<std::uint64_t>(&*v)) {
        ubr = *n;
      } else if (const auto* s = std::get_if<std::string>(&*v)) {
        ubr = int_of_text(*s);
      } else if (const auto* b = std::get_if<RegBytes>(&*v)) {
        ubr = int_of_text(b->bytes);  // int() reads bytes of digits too
      } else {
        throw std::invalid_argument("int() argument must be a string, a bytes-like object or a real number, not 'list'");
      }
    }
    const std::string display = text_of(_reg_value(*hklm, WINDOWS_NT, "DisplayVersion"));
    const std::string installation = core::pytext::lower(text_of(_reg_value(*hklm, WINDOWS_NT, "InstallationType")));
    const bool server = installation.find("server") != std::string::npos;
    // The server test comes first, because server builds can also be 22000 or higher. Otherwise
    // 22631 gives "Windows 11" and 19045 gives "Windows 10".
    const char* name = server ? "Windows Server" : build >= 22000 ? "Windows 11" : "Windows 10";
    return Record{{"build", build}, {"ubr", std::move(ubr)}, {"display", display}, {"server", server}, {"name", name}};
  } catch (...) {
    logger().log_exception(core::logging::DEBUG, "local_setup: Windows version unreadable");
    // A failure record holds just these two keys, so a reader must look for "error" or a null
    // build before using the others.
    return Record{{"build", nullptr}, {"error", current_message()}};
  }
}

}  // namespace talvenor::local::local_setup
