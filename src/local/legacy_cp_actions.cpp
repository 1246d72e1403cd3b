// The single operating-system actions of the removal: child programs,
// installer uninstalls, service removal, and the DLLs still in use.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "core/process.h"
#include "core/pytext.h"
#include "local/legacy_cp.h"
#include "local/legacy_cp_internal.h"
#include "platform/program_data.h"

namespace talvenor::local::legacy_cp {

namespace {

std::optional<std::string_view> lookup(const auto& table, int code) {
  for (const auto& [c, text] : table)
    if (c == code) return text;
  return std::nullopt;
}

// The installer log's file name keeps letters, digits, '-' and '_' of the
// product code: the code comes from registry names, and a "/" or ".." must
// never place the log outside its folder.
std::string log_file_stem(std::string_view code) {
  std::string out(core::pytext::strip(code, "{}"));
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

// The last line of a text, as str.splitlines() cuts it.
std::string last_line(std::string_view text) {
  static const std::string_view breaks[] = {"\r\n", "\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e",
                                            "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    for (auto b : breaks) {
      if (text.compare(i, b.size(), b) == 0) {
        len = b.size();
        break;
      }
    }
    if (len) {
      i += len;
      if (i < text.size()) start = i;
    } else {
      ++i;
    }
  }
  std::string_view line = text.substr(start);
  for (auto b : breaks) {
    if (line.size() >= b.size() && line.compare(line.size() - b.size(), b.size(), b) == 0) {
      line.remove_suffix(b.size());
      break;
    }
  }
  return std::string(line);
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, double timeout_sec) {
  core::ProcessOptions options;
  options.separate_error = true;
  options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(std::max(0.0, timeout_sec) * 1000)));
  const core::ProcessResult r = core::run_process(argv, options);
  if (r.timed_out) {
    throw RunTimeout(core::pytext::format("%s did not finish within %s s", argv.empty() ? "" : argv.front(),
                                          core::pytext::repr_float(timeout_sec)));
  }
  return RunResult{r.returncode(), core::pytext::replace_invalid_utf8(r.output),
                   core::pytext::replace_invalid_utf8(r.error_output)};
}

std::string system32() { return platform::system32_program_path("placeholder").parent_path().string(); }

bool delete_at_reboot(const std::string&) {
  // Linux has no deletion at the next restart.
  return false;
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

void delete_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "cannot delete " + path);
}

std::string default_log_dir() {
  return (platform::program_data_dir(platform::ProgramDataRule::UnsetOrEmptyToDefault) / "legacy_cp").string();
}

Record uninstall_product(const Record& product, core::JobContext& ctx, const Runner& run_program,
                         const std::string& log_dir) {
  const std::string code = product.at("product_code").get<std::string>();
  // Installer logs may name the machine's products: private to root.
  std::filesystem::create_directories(log_dir);
  std::filesystem::permissions(log_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  const std::string log_file = join_path(log_dir, "uninstall_" + log_file_stem(code) + ".log");

  auto text_of = [&](const char* key) {
    auto it = product.find(key);
    if (it == product.end() || it->is_null()) return std::string();
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  std::string name = text_of("name");
  if (name.empty()) name = OLD_PRODUCT_NAME;
  ctx.log(core::pytext::format("Uninstalling %s %s (%s)", name, text_of("version"), code));

  Record r;
  r["product_code"] = code;
  try {
    const RunResult result =
        run_program({"msiexec.exe", "/x", code, "/qn", "/norestart", "/L*v", log_file}, MSIEXEC_TIMEOUT_SEC);
    const int rc = result.returncode;
    if (auto ok_text = lookup(MSI_OK, rc)) {
      r["ok"] = true;
      r["rc"] = rc;
      r["reboot"] = rc == MSI_RESTART_NEEDED;
      r["message"] = *ok_text;
    } else {
      r["ok"] = false;
      r["rc"] = rc;
      r["message"] = core::pytext::format("msiexec exit %d: %s", rc, lookup(MSI_EXPLAIN, rc).value_or("see the log"));
    }
  } catch (const RunTimeout&) {
    r["ok"] = false;
    r["message"] = core::pytext::format("msiexec did not finish within %d s", MSIEXEC_TIMEOUT_SEC);
  } catch (const std::exception& e) {
    r["ok"] = false;
    r["message"] = "msiexec could not be started: " + std::string(e.what());
  }
  r["log"] = log_file;
  return r;
}

Record remove_service(const std::string& name, core::JobContext& ctx, const Runner& run_program) {
  ctx.log("Stopping and deleting service " + core::pytext::repr_str(name));
  try {
    run_program({"sc.exe", "stop", name}, SERVICE_COMMAND_TIMEOUT_SEC);
  } catch (const std::exception&) {
    // The delete follows whatever the stop did.
  }
  Record r;
  r["service"] = name;
  try {
    const RunResult result = run_program({"sc.exe", "delete", name}, SERVICE_COMMAND_TIMEOUT_SEC);
    const std::string text(core::pytext::strip(result.stdout_text + result.stderr_text));
    const int rc = result.returncode;
    r["ok"] = std::find(SERVICE_OK_CODES.begin(), SERVICE_OK_CODES.end(), rc) != SERVICE_OK_CODES.end();
    r["rc"] = rc;
    r["reboot"] = rc == SERVICE_MARKED_FOR_DELETE;
    r["message"] = text.empty() ? std::string() : last_line(text);
  } catch (const std::exception& e) {
    Record failed;
    failed["service"] = name;
    failed["ok"] = false;
    failed["message"] = e.what();
    return failed;
  }
  return r;
}

std::set<std::string> remaining_dlls(const Registry& reg) {
  std::set<std::string> keep;
  for (const auto root : {PROVIDERS, FILTERS}) {
    for (const auto& name : reg.subkeys(root)) {
      if (core::pytext::lower(name) == OLD_CLSID) continue;
      if (auto dll = dll_of(reg, name); dll && !dll->empty()) keep.insert(normalise_for_compare(*dll));
    }
  }
  return keep;
}

}  // namespace talvenor::local::legacy_cp
