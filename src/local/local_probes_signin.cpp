/*
 * Works out how Windows will treat sign-in here from registry values, the S mode answer and the
 * cloud-sync configuration. The exclusion list is cut into pieces, each resolved to an upper-case
 * CLSID, and security_key_signin searches the result for Windows' own FIDO provider. That probe
 * turns failures into record entries, whereas excluded_providers and cloud_sync_status let them
 * reach the caller.
 */
#include "local/local_probes_signin.h"

#include <cctype>
#include <exception>
#include <utility>
#include <vector>

#include "core/pytext.h"
#include "platform/com.h"

namespace talvenor::local::local_setup {

namespace {

// Rethrows the exception being handled to get its text, so it may only be called inside a catch
// block; elsewhere the bare throw ends the process.
std::string current_message() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The comma-separated pieces that are not empty; blanks stay in their piece.
std::vector<std::string_view> pieces_of(std::string_view text) {
  // The pieces are views into the caller's text, which must outlive them. For ",a,,b" the result
  // is "a" and "b"; for "a, b" the second piece is " b", which later fails to resolve.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    // Treating the end as a comma yields the last piece and moves start past the size, which ends
    // the loop.
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return pieces;
}

// CLSIDFromString for a ProgID, as the registry names its class: the default
// value of SOFTWARE\Classes\<ProgID>\CLSID. A text that opens with a brace
// is read only as a CLSID, and a key name cannot hold a backslash.
std::optional<std::string> clsid_of_progid(std::string_view progid, const Machine& machine) {
  if (progid.empty() || progid.front() == '{' || progid.find('\\') != std::string_view::npos) return std::nullopt;
  const std::shared_ptr<Hklm> hklm = machine.registry();
  // The empty value name asks for the key's default value.
  const auto value = _reg_value(*hklm, std::string(CLASSES) + "\\" + std::string(progid) + "\\CLSID", "");
  const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
  if (text == nullptr) return std::nullopt;
  const auto guid = platform::parse_guid(*text);
  if (!guid) return std::nullopt;
  return platform::format_guid(*guid);
}

}  // namespace

bool CLSID_RE(std::string_view text) {
  // 38 characters are two braces, 32 digits and four hyphens. With the brace at index 0, groups of
  // 8, 4, 4 and 4 digits put the hyphens at 9, 14, 19 and 24.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const bool hyphen_place = i == 9 || i == 14 || i == 19 || i == 24;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

std::optional<std::string> _clsid_of(std::string_view piece, const Machine& machine) {
  if (CLSID_RE(piece)) return core::pytext::upper(piece);
  try {
    return clsid_of_progid(piece, machine);
  } catch (...) {
    // Any failure of the lookup makes the entry unusable, nothing more.
    return std::nullopt;
  }
}

Record excluded_providers(const Machine& machine) {
  const std::shared_ptr<Hklm> hklm = machine.registry();
  const auto [data, type] = _reg_typed(*hklm, EXCLUDED, "ExcludedCredentialProviders");
  const auto* text = data ? std::get_if<std::string>(&*data) : nullptr;
  if (!data || (text != nullptr && text->empty())) return Record{{"clsids", Record::array()}, {"ignored", nullptr}};
  // Past this check the value is a text, since the readers give both accepted types as text, so
  // text can be dereferenced below.
  if (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ)
    return Record{{"clsids", Record::array()}, {"ignored", NOT_A_STRING_VALUE}};
  Record clsids = Record::array();
  for (std::string_view piece : pieces_of(*text)) {
    const std::optional<std::string> clsid = _clsid_of(piece, machine);
    if (!clsid) {
      // One unusable entry discards the whole list, including CLSIDs already resolved. The piece
      // is quoted so that a stray blank shows.
      return Record{{"clsids", Record::array()},
                    {"ignored", core::pytext::repr_str(piece) +
                                    " is neither a CLSID nor a registered ProgID (comma-separated, no spaces)"}};
    }
    clsids.push_back(*clsid);
  }
  return Record{{"clsids", std::move(clsids)}, {"ignored", nullptr}};
}

std::optional<bool> _s_mode(const Machine& machine) {
  if (!machine.lockdown_mode) return std::nullopt;  // no lockdown library
  try {
    const LockdownAnswer answer = machine.lockdown_mode();
    if (answer.result != 0) return std::nullopt;
    return answer.mode != 0;
  } catch (...) {
    return std::nullopt;
  }
}

Record cloud_sync_status(const CloudSyncRead& read, const CloudSyncUrl& url) {
  const settings::CloudSyncState state = read ? read() : settings::cloud_sync_config()._get_cloud_sync_state();
  const std::string& source = state.source;
  // rfind with position 0 is a prefix test. Both where and unreadable are derived from the wording
  // of source, so a change of that wording changes the record.
  const char* where = source.rfind("Policy registry", 0) == 0  ? "policy"
                      : source.rfind("Durer registry", 0) == 0 ? "machine"
                                                                : "default";
  const bool unreadable =
      source.find("unreadable") != std::string::npos || source.find("could not") != std::string::npos;
  const settings::SourcedText address = url ? url() : settings::cloud_sync_config()._get_cloud_sync_url();
  return Record{{"enabled", state.enabled ? Record(*state.enabled) : Record(nullptr)},
                {"where", where},
                {"source", source},
                {"unreadable", unreadable},
                {"url", address.value}};
}

Record security_key_signin(const Machine& machine) {
  Record record = Record::object();
  try {
    const std::shared_ptr<Hklm> hklm = machine.registry();
    const auto gpo = _reg_dword(*hklm, FIDO_GPO, "EnableFIDODeviceLogon");
    const auto mdm = _reg_dword(*hklm, FIDO_CSP, "UseSecurityKeyForSignin");
    bool policy = false;
    std::string_view source = "not set";
    // Kept as a lambda so that these values are read only when neither policy above has decided.
    // The external sign-on permission is required first, then either Shared PC or S mode.
    auto shared_pc_or_s_mode = [&] {
      const auto allow = _reg_dword(*hklm, FIDO_GPO, "AllowExternalDeviceSignon");
      if (!allow || *allow == 0) return false;
      const auto shared = _reg_dword(*hklm, SHARED_PC, "SharedPCMode");
      if (shared && *shared != 0) return true;
      return _s_mode(machine) == true;  // none counts as not in S mode
    };
    if (gpo && *gpo != 0) {
      policy = true;
      source = "Group Policy";
    } else if (mdm) {
      // A present MDM value decides even when it is 0, and it outranks a Group Policy of 0: with
      // both at 0 the source is MDM.
      policy = *mdm != 0;
      source = "MDM or a provisioning package";
    } else if (shared_pc_or_s_mode()) {
      policy = true;
      source = "Shared PC or S mode";
    } else if (gpo) {
      // Reached when Group Policy is 0 and nothing else decided: policy stays false, but the
      // source is named.
      source = "Group Policy";
    }
    const std::string wanted = core::pytext::upper(FIDO_CREDPROV_CLSID);
    bool registered = false;
    for (const auto& name : _reg_subkeys(*hklm, PROVIDERS)) {
      // Registry key names ignore case, so both sides are raised to upper case.
      if (core::pytext::upper(name) == wanted) {
        registered = true;
        break;
      }
    }
    const bool disabled =
        registered &&
        is_set(_reg_value(*hklm, std::string(PROVIDERS) + "\\" + std::string(FIDO_CREDPROV_CLSID), "Disabled"));
    record = Record{{"policy", policy}, {"source", source}, {"registered", registered}, {"disabled", disabled}};
  } catch (...) {
    logger().log_exception(core::logging::DEBUG, "local_setup: security-key policy unreadable");
    record = Record{{"policy", nullptr}, {"error", current_message()}};
  }
  // A separate try, so a failure in either half leaves the other's results in the record.
  try {
    Record list = excluded_providers(machine);
    bool excluded = false;
    // An exact comparison suffices because the entries and the constant are both upper-case. It
    // must precede the move of the list below.
    for (const auto& clsid : list["clsids"])
      if (clsid.get_ref<const std::string&>() == FIDO_CREDPROV_CLSID) excluded = true;
    record["excluded_providers"] = std::move(list["clsids"]);
    record["excluded_list_ignored"] = std::move(list["ignored"]);
    record["excluded"] = excluded;
  } catch (...) {
    logger().log_exception(core::logging::DEBUG, "local_setup: exclusion list unreadable");
    record["excluded_error"] = current_message();
  }
  return record;
}

}  // namespace talvenor::local::local_setup
