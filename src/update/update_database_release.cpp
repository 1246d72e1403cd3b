// The firmware database release tool's routines: an export folder with every
// package, one copy of each flashing tool under its digest, and the
// channel's firmware_database.json.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/atomic_file.h"
#include "core/crypto.h"
#include "core/pytext.h"
#include "settings/cloud_sync_config.h"
#include "update/update_database.h"

namespace talvenor::update {
namespace fs = std::filesystem;

namespace {

// The path relative to the export folder, written with "/".
std::string export_relative(const fs::path& path, const fs::path& export_dir) {
  std::string rel = fs::path(path).lexically_relative(export_dir).generic_string();
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  return rel;
}

std::string last_component(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> record_texts(const FirmwareDatabase& db) {
  std::vector<std::string> out;
  for (const auto& f : db.firmware_list) out.push_back(f.str());
  return out;
}

// An earlier export is deleted only when the export folder is this working
// folder's own FW_export: never a folder the caller named by mistake. The
// real paths are compared, as the deletion follows every link on the way
// ("link/../FW_export" names the FW_export beside the link's target).
bool is_working_export(const fs::path& export_dir) {
  std::error_code ec;
  const fs::path own = fs::current_path(ec) / "FW_export";
  if (ec || !fs::is_directory(fs::symlink_status(own, ec))) return false;
  const fs::path named = fs::canonical(export_dir, ec);
  if (ec) return false;
  const fs::path real_own = fs::canonical(own, ec);
  if (ec) return false;
  return named == real_own;
}

// Every byte of the open file `fd` (read from its start).
std::string read_all(int fd, const std::string& shown) {
  std::string bytes;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fs::filesystem_error("cannot read the package", shown, std::error_code(errno, std::generic_category()));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return bytes;
}

// The bytes that are exported are the bytes hashed for the record: the
// listing's digest was taken over another descriptor, and a file replaced or
// rewritten since would go out under a digest it does not have.
void check_digest(const std::string& bytes, const nlohmann::json& listed, const std::string& shown) {
  const std::string digest = core::crypto::sha256_hex(bytes);
  if (!listed.is_string() || core::pytext::lower(listed.get<std::string>()) != digest) {
    throw std::runtime_error("changed since it was listed: " + shown);
  }
}

// The descriptor of open_regular_no_links, closed at the end of its scope.
class OpenedPackage {
 public:
  explicit OpenedPackage(const std::string& path) : fd_(open_regular_no_links(path)) {}
  ~OpenedPackage() { ::close(fd_); }
  OpenedPackage(const OpenedPackage&) = delete;
  OpenedPackage& operator=(const OpenedPackage&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string database_json_text(const FirmwareDatabase& db) {
  core::pytext::DumpOptions options;
  options.indent = 4;
  const std::string lf = core::pytext::dumps(db.as_dict(), options);
  std::string out;
  out.reserve(lf.size() + lf.size() / 8);
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void create_firmware_database_release(const std::string& source_dir, const std::string& dest_dir) {
  print_line("Creating firmware database from " + source_dir + " to " + dest_dir);
  FirmwareDatabase db = FirmwareDatabase::from_raw_zip_files_directory(source_dir);
  print_line(pformat_list(record_texts(db)));
  print_line(database_json_text(db));
  export_firmware_database_release(std::move(db), dest_dir);
}

void export_firmware_database_release(FirmwareDatabase db, const std::string& dest_dir) {
  const fs::path export_dir = dest_dir;
  print_line("Checking if 'FW_export' exists in the current directory...");
  if (is_working_export(export_dir)) {
    print_line("Deleting existing export directory: " + dest_dir);
    fs::remove_all(export_dir);
  }
  print_line("Copying firmware files to export directory...");
  for (auto& f : db.firmware_list) {
    fs::create_directories(export_dir);
    const std::string source = f.filepath.is_string() ? f.filepath.get<std::string>() : std::string();
    const std::string package = f.root_package_name.is_string() ? f.root_package_name.get<std::string>() : "";
    const fs::path dest = export_dir / package / last_component(source);
    fs::create_directories(dest.parent_path());
    print_line("Copying " + source + " to " + dest.string());
    // Read as it was extracted: no link on the way is followed.
    const OpenedPackage from(source);
    const std::string bytes = read_all(from.get(), source);
    check_digest(bytes, f.sha256_digest, source);
    core::atomic_write(dest, bytes, 0644);
    f.filepath = export_relative(dest, export_dir);
  }
  print_line("Hashing and copying nrf_util_path...");
  for (auto& f : db.firmware_list) {
    if (!f.nrf_util_path.is_string() || f.nrf_util_path.get<std::string>().empty()) continue;
    const std::string tool = f.nrf_util_path.get<std::string>();
    const OpenedPackage from(tool);
    const std::string bytes = read_all(from.get(), tool);
    check_digest(bytes, f.nrf_util_sha256_digest, tool);
    const fs::path folder = export_dir / "nrf_util" / core::crypto::sha256_hex(bytes);
    fs::create_directories(folder);
    const fs::path dest = folder / "nrfutil.exe";
    print_line("Copying " + tool + " to " + dest.string());
    core::atomic_write(dest, bytes, 0644);
    f.nrf_util_path = export_relative(dest, export_dir);
  }
  print_line("Saving the database to a JSON file...");
  const std::string text = database_json_text(db);
  core::atomic_write(export_dir / "firmware_database.json", text, 0644);
  print_line(text);
  print_line("Exported to " + dest_dir);
}

void test_best_fw() {
  const FirmwareDatabase db = FirmwareDatabase::from_directory(".");
  print_line(pformat_list(record_texts(db)));
  FirmwareSearch search;
  search.hw_version = 200;
  search.bl_version = 3;
  const auto best = db.search_best_firmware(search);
  print_line("Best firmware: " + (best ? best->str() : std::string("None")));
}

void load_databse_from_remote() {
  const FirmwareDatabase db =
      FirmwareDatabase::from_remote_endpoint(std::string(settings::DEFAULT_FIRMWARE_UPDATE_URL));
  print_line(database_json_text(db));
}

}  // namespace talvenor::update
