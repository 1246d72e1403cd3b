#include "ui/callers_environment.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <string>

namespace talvenor::ui {
namespace {

// Tcl and Tk: their script folders and Tcl's package path. Xlib: the resource file, colour
// database, key name and locale databases, the folder of its locale modules (code), compose
// file and compose cache (a folder it writes), the input method. Xt's resource paths.
// Fontconfig: its configuration, folders and the XDG folders it reads and writes. OpenSSL:
// its configuration (which names providers and engines to load: code) and its module and
// engine folders. glibc: iconv's module path and the locale folder, both code or data it
// loads. The home folder, where Tk reads ~/.Xdefaults, Xlib ~/.XCompose and fontconfig its
// own, is set to root's below.
constexpr std::array<std::string_view, 26> kCallersFileVariables = {
    "TCL_LIBRARY", "TK_LIBRARY", "TCLLIBPATH",
    "XENVIRONMENT", "XCMSDB", "XKEYSYMDB", "XLOCALEDIR", "XLOCALELIBDIR", "XCOMPOSEFILE", "XCOMPOSECACHE", "XMODIFIERS",
    "XAPPLRESDIR", "XFILESEARCHPATH", "XUSERFILESEARCHPATH",
    "FONTCONFIG_FILE", "FONTCONFIG_PATH", "FONTCONFIG_SYSROOT",
    "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS",
    "OPENSSL_CONF", "OPENSSL_MODULES", "OPENSSL_ENGINES",
    "GCONV_PATH", "LOCPATH",
};

// A cookie file is a few records; anything larger is not one.
constexpr std::size_t kCookieFileMaxBytes = 64 * 1024;

// True when `path` names a plain file, looked at without opening it: a FIFO is never opened,
// since its writer would see a reader.
bool names_a_plain_file(const char* path) {
  struct stat named{};
  return ::stat(path, &named) == 0 && S_ISREG(named.st_mode);
}

// The file at `path`, read through one descriptor that is checked to be a plain file of at
// most kCookieFileMaxBytes; nothing otherwise.
std::optional<std::string> read_plain_file(const char* path) {
  if (!names_a_plain_file(path)) return std::nullopt;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            static_cast<std::size_t>(st.st_size) <= kCookieFileMaxBytes;
  char buf[4096];
  for (ssize_t n; ok && (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > kCookieFileMaxBytes) ok = false;
    else bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

// An in-memory file holding `bytes`, kept open for the process: each display Xlib opens
// reads it again by its /proc name.
std::optional<std::string> in_memory_file(const std::string& bytes) {
  const int fd = ::memfd_create("talvenor-xauthority", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    written += static_cast<std::size_t>(n);
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

std::mutex g_mu;  // guards g_copied_from and g_copy
std::string g_copied_from;  // the caller's path the copy was taken from
std::optional<std::string> g_copy;

}  // namespace

std::span<const std::string_view> callers_file_variables() { return kCallersFileVariables; }

void drop_callers_environment() {
  if (::geteuid() != 0) return;
  const passwd* root = ::getpwuid(0);
  const char* home = root != nullptr && root->pw_dir != nullptr ? root->pw_dir : "/root";
  if (const char* now = std::getenv("HOME"); now == nullptr || std::string_view(now) != home) ::setenv("HOME", home, 1);
  for (std::string_view name : kCallersFileVariables) ::unsetenv(std::string(name).c_str());
  // The display's cookie file is the caller's to give, but only as a plain file; without it
  // Xlib reads root's own.
  if (const char* cookies = std::getenv("XAUTHORITY"); cookies != nullptr && !names_a_plain_file(cookies))
    ::unsetenv("XAUTHORITY");
}

std::optional<std::string> private_cookie_file() {
  if (::geteuid() != 0) return std::nullopt;
  const char* cookies = std::getenv("XAUTHORITY");
  if (cookies == nullptr) return std::nullopt;
  std::lock_guard lock(g_mu);
  if (g_copy && g_copied_from == cookies) return g_copy;
  const std::optional<std::string> bytes = read_plain_file(cookies);
  if (!bytes) return std::nullopt;
  std::optional<std::string> copy = in_memory_file(*bytes);
  if (!copy) return std::nullopt;
  g_copied_from = cookies;
  g_copy = std::move(copy);
  return g_copy;
}

}  // namespace talvenor::ui
