// Private download folders: "upd-<32 hex digits>" under a trusted base that
// only root (or the agent's own account) owns, created owner-only; and the
// process's record of the files it downloaded itself.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvenor::update {

// A folder that must not receive downloads.
class UntrustedDownload : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view DIR_PREFIX = "upd-";

// The text itself when it is a bare file name (an ASCII letter or digit, then
// letters, digits and "._+-", and no ".." anywhere); none otherwise.
std::optional<std::string> bare_name(std::optional<std::string_view> filepath);

// Download address and local file name of an installer a database row names
// (`filepath`; none stands for a value that is not text): a bare name inside
// the channel folder (`channel_url` is the folder or its
// installer_database.json), or a strict https address on an allowed update
// host whose last segment is a bare name. Both none for anything else.
struct InstallerSource {
  std::optional<std::string> url;
  std::optional<std::string> name;
};
InstallerSource installer_source(std::optional<std::string_view> filepath,
                                 std::optional<std::string_view> channel_url);

// $LOCALAPPDATA/TalvenorDurer/updates, else cache_dir("updates"); created,
// checked and made private.
std::filesystem::path private_base();
// A new, empty owner-only folder under `base` (private_base() when empty).
std::filesystem::path new_private_dir(const std::filesystem::path& base = {});
// Removes download folders under `base` except `keep`; the count removed.
int cleanup_old_dirs(const std::filesystem::path& base = {}, const std::filesystem::path& keep = {});
// UntrustedDownload for a link, or a folder owned by anyone but root or us.
void check_trusted_dir(const std::filesystem::path& path);

// Own-download registry: paths are compared absolute and lexically normal
// (case kept: Linux file names are case-sensitive).
void register_download(const std::filesystem::path& path, std::optional<std::string_view> sha256_hex);
bool is_own(const std::filesystem::path& path);
std::optional<std::string> own_digest(const std::filesystem::path& path);

}  // namespace talvenor::update
