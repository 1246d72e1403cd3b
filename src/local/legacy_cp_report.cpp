// The detection report: whether the old provider is still on this PC, in
// which form, and the state of the current provider's registration.
#include <string>
#include <vector>

#include "core/pytext.h"
#include "local/legacy_cp.h"
#include "local/legacy_cp_internal.h"

namespace talvenor::local::legacy_cp {

namespace {

using detail::join_key;
using detail::text_or_null;

// A record's text field, or "" when missing, null, empty or not text.
std::string text_field(const Record& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

Record detect(const DetectOptions& options) {
  const std::shared_ptr<const Registry> reg_holder =
      options.reg ? options.reg : std::make_shared<const Registry>();
  const Registry& reg = *reg_holder;
  const std::string folder = options.system32.empty() ? system32() : options.system32;
  const PathTest exists = options.exists ? options.exists : PathTest(file_exists);

  const std::vector<Record> registrations = old_registrations(reg);
  std::vector<const Record*> providers, filters;
  for (const auto& r : registrations) (r["kind"] == "provider" ? providers : filters).push_back(&r);
  const bool registered = !providers.empty();
  bool disabled = registered;
  for (const auto* p : providers) disabled = disabled && (*p)["disabled"].get<bool>();
  const bool filter_registered = !filters.empty();

  const std::vector<Record> found_products = products(reg);

  Record services = Record::array();
  for (const auto name : OLD_SERVICES) {
    const std::string key = std::string(SERVICES_ROOT) + "\\" + std::string(name);
    if (!reg.exists(key)) continue;
    Record s;
    s["name"] = name;
    s["image"] = text_or_null(reg.value(key, "ImagePath"));
    s["display"] = text_or_null(reg.value(key, "DisplayName"));
    services.push_back(std::move(s));
  }

  Record files = Record::array();
  for (const auto name : OLD_SYSTEM32_FILES) {
    std::string path = join_path(folder, name);
    if (exists(path)) files.push_back(std::move(path));
  }

  const std::string cp3_key = std::string(PROVIDERS) + "\\" + std::string(CP3_CLSID);
  const bool cp3_registered = reg.exists(cp3_key);
  const bool cp3_disabled = cp3_registered && truthy(reg.value(cp3_key, "Disabled"));

  const bool present = registered || filter_registered || !found_products.empty() || !services.empty();

  std::vector<std::string> parts;
  for (const auto* p : providers) {
    parts.push_back(core::pytext::format("%s registered as a logon provider (%s)%s", text_field(*p, "generation"),
                                         text_field(*p, "clsid"),
                                         (*p)["disabled"].get<bool>() ? " but disabled" : ""));
  }
  for (const auto* f : filters) {
    parts.push_back(core::pytext::format("%s registered as a provider FILTER (%s; it can hide other providers)",
                                         text_field(*f, "generation"), text_field(*f, "clsid")));
  }
  for (const auto& product : found_products) {
    std::string name = text_field(product, "name");
    if (name.empty()) name = OLD_PRODUCT_NAME;
    std::string version;
    if (auto it = product.find("version"); it != product.end() && !it->is_null()) {
      version = it->is_string() ? it->get<std::string>() : it->dump();
    }
    parts.push_back(core::pytext::format("installed: %s %s", name, version));
  }
  for (const auto& s : services) parts.push_back("service " + core::pytext::repr_str(s["name"].get<std::string>()));
  if (!files.empty() && !present)
    parts.push_back(core::pytext::format("left-over files only (%d), not registered", static_cast<int>(files.size())));

  std::string summary;
  for (const auto& part : parts) {
    if (!summary.empty()) summary += "; ";
    summary += core::pytext::strip(part);
  }

  Record dll = nullptr;
  if (!providers.empty()) {
    dll = (*providers.front())["dll"];
  } else if (auto old_dll = dll_of(reg, OLD_CLSID)) {
    dll = *old_dll;
  }

  Record cp3;
  cp3["registered"] = cp3_registered;
  cp3["disabled"] = cp3_disabled;
  const auto cp3_dll = dll_of(reg, CP3_CLSID);
  cp3["dll"] = cp3_dll ? Record(*cp3_dll) : Record(nullptr);

  Record report;
  report["present"] = present;
  report["registered"] = registered;
  report["disabled"] = disabled;
  report["filter_registered"] = filter_registered;
  report["registrations"] = Record::array();
  for (const auto& r : registrations) report["registrations"].push_back(r);
  report["dll"] = std::move(dll);
  report["products"] = Record::array();
  for (const auto& p : found_products) report["products"].push_back(p);
  report["services"] = std::move(services);
  report["files"] = std::move(files);
  report["cp3"] = std::move(cp3);
  report["summary"] = summary;
  return report;
}

}  // namespace talvenor::local::legacy_cp
