// The removal sequence, run as the local job "remove_legacy_cp": uninstall
// the old products, unregister the old provider and filters, remove the old
// services and processes, delete the old files, then confirm.
#include <algorithm>
#include <set>
#include <system_error>

#include "core/pytext.h"
#include "local/legacy_cp.h"
#include "local/legacy_cp_internal.h"

namespace talvenor::local::legacy_cp {

namespace {

bool flag(const Record& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Record remove(core::JobContext& ctx, const RemoveOptions& options) {
  const std::shared_ptr<const Registry> reg_holder =
      options.reg ? options.reg : std::make_shared<const Registry>();
  const Registry& reg = *reg_holder;
  const Runner run_program = options.run ? options.run : Runner(run);
  const PathTest exists = options.exists ? options.exists : PathTest(file_exists);
  const PathAction delete_one = options.delete_file ? options.delete_file : PathAction(delete_file);
  const PathTest delete_later = options.delete_at_reboot ? options.delete_at_reboot : PathTest(delete_at_reboot);
  const std::string folder = options.system32.empty() ? system32() : options.system32;
  const std::string log_dir = options.log_dir.empty() ? default_log_dir() : options.log_dir;
  const DetectOptions detect_options{reg_holder, exists, folder};

  const Record before = detect(detect_options);
  Record done;
  done["products"] = Record::array();
  done["registry"] = Record::array();
  done["services"] = Record::array();
  done["files"] = Record::array();
  bool reboot_needed = false;

  const Record& old_products = before["products"];
  const std::size_t n = old_products.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Record& product = old_products[i];
    std::string name;
    if (auto it = product.find("name"); it != product.end() && it->is_string()) name = it->get<std::string>();
    if (name.empty()) name = OLD_PRODUCT_NAME;
    ctx.progress(5.0 + 50.0 * static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(1, n)),
                 "Uninstalling " + name);
    Record result = uninstall_product(product, ctx, run_program, log_dir);
    ctx.log("  " + result["message"].get<std::string>());
    reboot_needed = reboot_needed || flag(result, "reboot");
    done["products"].push_back(std::move(result));
  }

  ctx.progress(60.0, "Unregistering the old provider");
  std::vector<Record> registrations = old_registrations(reg);
  std::stable_partition(registrations.begin(), registrations.end(),
                        [](const Record& r) { return r["kind"] == "filter"; });
  std::vector<std::string> paths;
  for (const auto& r : registrations) {
    paths.push_back(r["key"].get<std::string>());
    const std::string clsid = r["clsid"].get<std::string>();
    const std::string low = core::pytext::lower(clsid);
    const std::optional<std::string> dll =
        r["dll"].is_string() ? std::optional<std::string>(r["dll"].get<std::string>()) : std::nullopt;
    if (std::find(OLD_CLSIDS.begin(), OLD_CLSIDS.end(), low) != OLD_CLSIDS.end() || is_talvenor_dll(dll))
      paths.push_back(detail::join_key(CLSID_ROOT, clsid));
  }
  const std::string old_class = detail::join_key(CLSID_ROOT, OLD_CLSID);
  if (reg.exists(old_class)) paths.push_back(old_class);
  std::set<std::string> seen;
  for (const auto& path : paths) {
    const std::string low = core::pytext::lower(path);
    if (seen.count(low) || !reg.exists(path)) continue;
    seen.insert(low);
    const bool gone = reg.delete_tree(path);
    ctx.log(core::pytext::format("  %s HKLM\\%s", gone ? "deleted" : "COULD NOT delete", path));
    Record entry;
    entry["key"] = path;
    entry["ok"] = gone;
    done["registry"].push_back(std::move(entry));
  }

  ctx.progress(70.0, "Removing the old services");
  const Record middle = detect(detect_options);
  for (const auto& service : middle["services"]) {
    Record result = remove_service(service["name"].get<std::string>(), ctx, run_program);
    reboot_needed = reboot_needed || flag(result, "reboot");
    done["services"].push_back(std::move(result));
  }
  for (const auto image : OLD_PROCESSES) {
    try {
      run_program({"taskkill.exe", "/F", "/IM", std::string(image)}, TASKKILL_TIMEOUT_SEC);
    } catch (const std::exception&) {
      // Nothing running under that name, or no taskkill: either way nothing to do.
    }
  }

  ctx.progress(85.0, "Deleting the old files");
  const std::set<std::string> keep = remaining_dlls(reg);
  for (const auto name : OLD_SYSTEM32_FILES) {
    const std::string path = join_path(folder, name);
    if (!exists(path)) continue;
    Record entry;
    entry["file"] = path;
    if (keep.count(normalise_for_compare(path))) {
      ctx.log(core::pytext::format("  kept %s: another provider still uses it", path));
      entry["ok"] = false;
      entry["kept"] = true;
    } else {
      try {
        delete_one(path);
        ctx.log(core::pytext::format("  deleted %s", path));
        entry["ok"] = true;
      } catch (const std::system_error&) {
        const bool later = delete_later(path);
        ctx.log(core::pytext::format("  %s %s", later ? "will be deleted at the next restart:" : "COULD NOT delete",
                                     path));
        entry["ok"] = later;
        entry["at_reboot"] = later;
        reboot_needed = reboot_needed || later;
      }
    }
    done["files"].push_back(std::move(entry));
  }

  Record after = detect(detect_options);
  done["reboot_needed"] = reboot_needed;
  done["after"] = after;
  ctx.progress(100.0, "Done");

  if (flag(after, "registered") || flag(after, "filter_registered")) {
    throw LegacyRemovalError("The old provider is still registered after the removal: " +
                             after["summary"].get<std::string>());
  }
  std::string failures;
  for (const auto& product : done["products"]) {
    if (flag(product, "ok")) continue;
    if (!failures.empty()) failures += "; ";
    failures += product["message"].get<std::string>();
  }
  if (!failures.empty()) throw LegacyRemovalError(failures);
  return done;
}

}  // namespace talvenor::local::legacy_cp
