// DFU zip packages: manifest.json names the init packet and firmware image
// members of the application (or, failing that, softdevice_bootloader) entry.

#include <zip.h>

#include <memory>

#include "core/json.h"
#include "core/pytext.h"
#include "devices/upkeep/fw_push.h"

namespace talvenor::devices {

namespace {

struct ArchiveCloser {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }  // read-only: nothing to write
};
struct MemberCloser {
  void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Member = std::unique_ptr<zip_file_t, MemberCloser>;

std::string libzip_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

Archive open_archive(const std::string& path) {
  // The C interface would open the shorter path before a NUL.
  if (path.find('\0') != std::string::npos) throw DfuPackageError("embedded null byte in the package path");
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!archive) throw DfuPackageError(core::pytext::repr_str(path) + ": " + libzip_text(code));
  return Archive(archive);
}

// The whole member `name` (exact name, letter case included), refused above
// the member limit whatever its header claims.
std::string read_member(zip_t* archive, const std::string& name) {
  const std::string quoted = core::pytext::repr_str(name);
  // A name with a NUL would match a shorter member through the C interface.
  const zip_int64_t index =
      name.find('\0') == std::string::npos ? zip_name_locate(archive, name.c_str(), 0) : -1;
  if (index < 0) throw DfuPackageError("There is no item named " + quoted + " in the archive");
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
    throw DfuPackageError(quoted + ": " + zip_strerror(archive));
  }
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > DFU_MEMBER_LIMIT) {
    throw DfuPackageError(quoted + " is larger than " + std::to_string(DFU_MEMBER_LIMIT) + " bytes");
  }
  Member file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!file) throw DfuPackageError(quoted + ": " + zip_strerror(archive));
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
    if (got < 0) throw DfuPackageError(quoted + ": " + zip_file_strerror(file.get()));
    if (got == 0) break;
    if (content.size() + static_cast<std::size_t>(got) > DFU_MEMBER_LIMIT) {
      throw DfuPackageError(quoted + " is larger than " + std::to_string(DFU_MEMBER_LIMIT) + " bytes");
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

const nlohmann::ordered_json& require_key(const nlohmann::ordered_json& object, const std::string& key) {
  const auto* value = core::json::member(object, key);
  if (!value) {
    if (!object.is_object()) {
      throw DfuPackageError(std::string(core::json::python_type_name(object)) + " has no key " +
                            core::pytext::repr_str(key));
    }
    throw DfuPackageError("missing key " + core::pytext::repr_str(key));
  }
  return *value;
}

const std::string& member_name(const nlohmann::ordered_json& entry, const std::string& key) {
  const auto& value = require_key(entry, key);
  if (!value.is_string()) {
    throw DfuPackageError(core::pytext::repr_str(key) + " is " + std::string(core::json::python_type_name(value)) +
                          ", not a member name");
  }
  return value.get_ref<const std::string&>();
}

DfuPackage read_package(const Archive& archive) {
  DfuPackage package;
  {
    const std::string text = read_member(archive.get(), "manifest.json");
    auto parsed = core::json::parse(text);
    if (!parsed) throw DfuPackageError("manifest.json: " + parsed.error);
    const auto& manifest = require_key(*parsed.value, "manifest");
    const nlohmann::ordered_json* entry = nullptr;
    if (manifest.is_object()) {
      entry = core::json::member(manifest, "application");
      if (!entry) entry = core::json::member(manifest, "softdevice_bootloader");
      if (!entry) {
        std::vector<core::pytext::PyValue> keys;
        for (const auto& item : manifest.items()) keys.emplace_back(item.key());
        throw FwPushError("Unknown DFU manifest keys: " + core::pytext::repr(core::pytext::PyValue::list(keys)));
      }
    } else {
      throw DfuPackageError("'manifest' is " + std::string(core::json::python_type_name(manifest)) +
                            ", not an object");
    }
    const std::string dat_name = member_name(*entry, "dat_file");
    const std::string bin_name = member_name(*entry, "bin_file");
    package.init_pkt = read_member(archive.get(), dat_name);
    package.fw_bin = read_member(archive.get(), bin_name);
  }
  return package;
}

}  // namespace

DfuPackage extract_dfu_package(const std::string& path) {
  DfuPackage package;
  {
    const Archive archive = open_archive(path);
    package = read_package(archive);
  }
  // The archive is closed before the version search.
  package.version = parse_dfu_version(package.init_pkt);
  return package;
}

DfuPackage extract_dfu_package_bytes(std::string_view archive_bytes) {
  DfuPackage package;
  {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(archive_bytes.data(), archive_bytes.size(), 0, &error);
    if (!source) {
      const std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      throw DfuPackageError(text);
    }
    zip_t* raw = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!raw) {
      zip_source_free(source);
      const std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      throw DfuPackageError(text);
    }
    zip_error_fini(&error);
    const Archive archive(raw);
    package = read_package(archive);
  }
  package.version = parse_dfu_version(package.init_pkt);
  return package;
}

std::optional<std::string> parse_dfu_version(std::string_view init_pkt) {
  std::size_t i = 0;
  while (i + 1 < init_pkt.size() && static_cast<std::uint8_t>(init_pkt[i]) != 0x50) ++i;
  if (i + 1 >= init_pkt.size()) return std::nullopt;
  std::uint64_t val = 0;
  unsigned shift = 0;
  for (std::size_t k = i + 1; k < init_pkt.size(); ++k) {
    const auto b = static_cast<std::uint8_t>(init_pkt[k]);
    // Groups beyond 64 bits are dropped.
    if (shift < 64) val |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    shift += 7;
    if (!(b & 0x80)) break;
  }
  if (val == 0) return std::nullopt;
  return std::to_string(val / 10000) + "." + std::to_string(val % 10000 / 100) + "." + std::to_string(val % 100);
}

}  // namespace talvenor::devices
