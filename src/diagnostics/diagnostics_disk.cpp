// The disk section and the folder sizing helpers.
#include <system_error>

#include "core/pytext.h"
#include "diagnostics/diagnostics.h"
#include "platform/program_data.h"

namespace talvenor::diagnostics {

namespace {

// Measures the install folder, the data folder and the event database file, and adds the event
// counts from the hub. Sizes are summed as whole bytes and turned into megabytes at the end, so
// rounding does not build up. A folder or file that cannot be read lowers a figure or leaves it
// out instead of ending the section, and a failure to count events is noted beside the database's
// path and size.
constexpr double MB = 1048576.0;

// Sizes of the files of one folder tree, top-down: a folder's files before
// its subfolders, subfolders depth-first in listing order. Links to folders
// are not entered; a folder that cannot be listed is skipped with all below.
template <class OnFile>
void walk(const fs::path& dir, const OnFile& on_file) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> subdirs;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // Tested before is_directory, which follows links: a link to a parent folder would otherwise
    // be entered again and again.
    if (it->is_symlink(entry_ec)) {
      if (fs::is_directory(it->path(), entry_ec)) continue;  // a link to a folder counts nothing
    } else if (it->is_directory(entry_ec)) {
      subdirs.push_back(it->path());
      continue;
    }
    const std::uintmax_t size = fs::file_size(it->path(), entry_ec);  // follows a file link
    // A broken link, or a file that vanished since the listing, has no size and is left out.
    if (!entry_ec) on_file(size);
  }
  for (const fs::path& sub : subdirs) walk(sub, on_file);
}

}  // namespace

std::optional<fs::path> _find_install_dir() {
  std::error_code ec;
  const fs::path dir = platform::executable_path().parent_path();
  if (!dir.empty() && fs::is_directory(dir, ec)) return dir;
  return std::nullopt;
}

// Gives 0.0 for a path that is no folder. A link passed as the path itself is followed, unlike
// links met below it.
double _dir_size_mb(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return 0.0;
  std::uintmax_t total = 0;
  walk(path, [&](std::uintmax_t size) { total += size; });
  return static_cast<double>(total) / MB;
}

// An empty file gives 0.0, a missing one gives no value.
std::optional<double> _file_size_mb(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<double>(size) / MB;
}

// Files directly in the folder get a bucket under their own name, and everything below a subfolder
// goes to one bucket. With a.bin of 1048576 bytes and logs/x/y of 524288, the result is 1.5 and
// {"a.bin": 1.0, "logs/": 0.5}. A subfolder without files gets no bucket.
std::pair<double, Json> _dir_total_and_breakdown(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return {0.0, Json::object()};
  std::vector<std::pair<std::string, std::uintmax_t>> buckets;  // in the order first counted
  std::uintmax_t total = 0;
  auto add = [&](const std::string& bucket, std::uintmax_t size) {
    total += size;
    for (auto& [name, bytes] : buckets) {
      if (name == bucket) {
        bytes += size;
        return;
      }
    }
    buckets.emplace_back(bucket, size);
  };
  fs::directory_iterator it(path, ec);
  std::vector<std::pair<std::string, fs::path>> subdirs;
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code entry_ec;
      const std::string name = it->path().filename().string();
      if (it->is_symlink(entry_ec)) {
        if (fs::is_directory(it->path(), entry_ec)) continue;
      } else if (it->is_directory(entry_ec)) {
        // The slash keeps a folder's bucket apart from a file's.
        subdirs.emplace_back(name + "/", it->path());
        continue;
      }
      const std::uintmax_t size = fs::file_size(it->path(), entry_ec);
      if (!entry_ec) add(name, size);
    }
  }
  for (const auto& [bucket, dir] : subdirs) {
    walk(dir, [&, b = bucket](std::uintmax_t size) { add(b, size); });
  }
  Json breakdown = Json::object();
  for (const auto& [name, bytes] : buckets) breakdown[name] = core::pytext::round(static_cast<double>(bytes) / MB, 3);
  return {static_cast<double>(total) / MB, breakdown};
}

Json _collect_disk(const DiagnosticsInputs& in) {
  return _safe(
      [&in] {
        Json out = Json::object();
        // A hook that is set has the last word: when it finds nothing, no other search follows.
        const std::optional<fs::path> install = in.env.find_install_dir ? in.env.find_install_dir() : _find_install_dir();
        if (install) {
          out["install_dir"] = {{"path", install->string()},
                                {"size_mb", core::pytext::round(_dir_size_mb(*install), 2)}};
        }
        const fs::path data_dir = in.env.program_data_dir ? *in.env.program_data_dir : PROGRAMDATA_DIR();
        auto [total, breakdown] = _dir_total_and_breakdown(data_dir);
        out["programdata_dir"] = {
            {"path", data_dir.string()}, {"size_mb", core::pytext::round(total, 2)}, {"breakdown", breakdown}};

        const fs::path db = data_dir / DB_FILE_NAME;
        Json local = Json::object();
        local["path"] = db.string();
        const std::optional<double> size = _file_size_mb(db);
        // A missing and an empty database both show the integer 0. One of 4096 bytes is 0.0039 MB
        // and rounds to 0.0.
        if (size && *size != 0.0) {
          local["size_mb"] = core::pytext::round(*size, 2);
        } else {
          local["size_mb"] = 0;
        }
        // Caught here so that path and size survive a failed count; counts stored before the
        // failure stay beside db_error.
        try {
          if (!in.hub || !in.hub->count_events) throw std::runtime_error("no event database session");
          local["total_events"] = in.hub->count_events(std::nullopt);
          local["events_unsent"] = in.hub->count_events(false);
          local["events_sent"] = in.hub->count_events(true);
        } catch (const std::exception& e) {
          local["db_error"] = e.what();
        }
        out["local_db"] = std::move(local);
        return out;
      },
      Json::object());
}

}  // namespace talvenor::diagnostics
