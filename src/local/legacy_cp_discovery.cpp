// What the old provider left in the registry: installer products and
// provider or filter registrations. Reads only.
#include <algorithm>
#include <map>
#include <string>

#include "core/pytext.h"
#include "local/legacy_cp.h"
#include "local/legacy_cp_internal.h"

namespace talvenor::local::legacy_cp {

namespace {

using detail::join_key;
using detail::text_or_null;

std::string lower_name_of(const std::optional<std::string>& dll) {
  return dll ? core::pytext::lower(file_name_part(*dll)) : std::string();
}

}  // namespace

std::vector<Record> products(const Registry& reg) {
  std::map<std::string, Record> found;  // product code in upper case -> record
  const std::string upgrade_key = join_key(UPGRADE_CODES, pack_guid(OLD_UPGRADE_CODE));
  for (const auto& name : reg.value_names(upgrade_key)) {
    std::string code;
    try {
      code = unpack_guid(name);
    } catch (const NotAGuid&) {
      continue;
    }
    Record r;
    r["product_code"] = code;
    r["via"] = "upgrade code";
    found[core::pytext::upper(code)] = std::move(r);
  }
  for (const auto root : UNINSTALL_KEYS) {
    for (const auto& sub : reg.subkeys(root)) {
      if (sub.empty() || sub.front() != '{') continue;
      const std::string entry = join_key(root, sub);
      const std::optional<RegData> name = reg.value(entry, "DisplayName");
      const std::string code = core::pytext::upper(sub);
      const bool old_name = name && std::holds_alternative<std::string>(*name) &&
                            std::get<std::string>(*name) == OLD_PRODUCT_NAME;
      auto it = found.find(code);
      if (it == found.end() && !old_name) continue;
      if (it == found.end()) {
        Record r;
        r["product_code"] = sub;
        r["via"] = "display name";
        it = found.emplace(code, std::move(r)).first;
      }
      Record& r = it->second;
      if (truthy(name) && std::holds_alternative<std::string>(*name)) {
        r["name"] = std::get<std::string>(*name);
      } else if (!r.contains("name")) {
        r["name"] = nullptr;
      }
      r["version"] = text_or_null(reg.value(entry, "DisplayVersion"));
      r["install_date"] = text_or_null(reg.value(entry, "InstallDate"));
    }
  }
  std::vector<Record> out;
  for (auto& [code, r] : found) {
    if (!r.contains("name")) r["name"] = OLD_PRODUCT_NAME;
    if (!r.contains("version")) r["version"] = nullptr;
    out.push_back(std::move(r));
  }
  // Code-point order of the codes as spelled (UTF-8 byte order is the same).
  std::stable_sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    return a["product_code"].get_ref<const std::string&>() < b["product_code"].get_ref<const std::string&>();
  });
  return out;
}

std::optional<std::string> dll_of(const Registry& reg, std::string_view clsid) {
  const auto data = reg.value(join_key(join_key(CLSID_ROOT, clsid), "InprocServer32"));
  if (!data) return std::nullopt;
  const auto* text = std::get_if<std::string>(&*data);
  if (!text || text->empty()) return std::nullopt;
  return expand_vars(*text, environment_variable);
}

bool is_talvenor_dll(const std::optional<std::string>& dll) {
  if (!dll || dll->empty()) return false;
  return lower_name_of(dll).rfind("talvenor", 0) == 0;
}

std::string generation_of(const std::optional<std::string>& dll) {
  const std::string base = dll && !dll->empty() ? lower_name_of(dll) : std::string();
  for (const auto& [file, label] : GENERATIONS)
    if (file == base && !label.empty()) return std::string(label);
  if (dll && !dll->empty()) return file_name_part(*dll);
  return "unknown DLL";
}

std::vector<Record> old_registrations(const Registry& reg) {
  std::vector<Record> out;
  const std::pair<std::string_view, std::string_view> roots[] = {{PROVIDERS, "provider"}, {FILTERS, "filter"}};
  for (const auto& [root, kind] : roots) {
    for (const auto& clsid : reg.subkeys(root)) {
      const std::string low = core::pytext::lower(clsid);
      if (low == CP3_CLSID) continue;
      const std::optional<std::string> dll = dll_of(reg, clsid);
      const std::string base = lower_name_of(dll);
      const std::string key = join_key(root, clsid);
      const bool old_clsid = std::find(OLD_CLSIDS.begin(), OLD_CLSIDS.end(), low) != OLD_CLSIDS.end();
      auto name_of = [&] {
        const auto data = reg.value(key);
        const auto* text = data ? std::get_if<std::string>(&*data) : nullptr;
        return text ? *text : std::string();
      };
      Record r;
      if (old_clsid || (is_talvenor_dll(dll) && base != CP3_DLL)) {
        r["clsid"] = clsid;
        r["kind"] = kind;
        r["name"] = name_of();
        r["dll"] = dll ? Record(*dll) : Record(nullptr);
        r["generation"] = generation_of(dll);
        r["disabled"] = truthy(reg.value(key, "Disabled"));
        r["key"] = key;
      } else if (low == SAMPLE_CLSID && !dll) {
        r["clsid"] = clsid;
        r["kind"] = kind;
        r["name"] = name_of();
        r["dll"] = nullptr;
        r["generation"] = "unknown DLL";
        r["disabled"] = false;
        r["key"] = key;
      } else {
        continue;
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace talvenor::local::legacy_cp
