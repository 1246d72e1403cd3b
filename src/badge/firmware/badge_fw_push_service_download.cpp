// The firmware download: a fresh private folder per session, a streamed body,
// and a firmware host check on every hop.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "badge/firmware/badge_fw_push_service.h"
#include "core/bytes.h"
#include "core/logging.h"
#include "settings/qdm_gate.h"
#include "update/private_download.h"
#include "update/url_safety.h"

namespace talvenor::badge::badge_fw_push_service {

namespace {

// Fetches a firmware package over https into a file. _download_with_budget turns the rest of the
// session's init timeout into a deadline, creates a private folder with an empty file in it and
// calls the injected download function. _default_download streams a response into such a file and
// checks host, deadline and size on the way. When the download or the size check after it fails,
// the file and its folder are removed and the error comes out as BadgePushError; on success both
// stay and the caller gets the path.
constexpr std::string_view REFUSED_URL = "fw_url is not an https URL on an allowed firmware host";

// Python's ValueError for a refused firmware URL.
class FwUrlRefused : public std::invalid_argument {
 public:
  FwUrlRefused() : std::invalid_argument(std::string(REFUSED_URL)) {}
};

// Python's TimeoutError.
class DownloadDeadline : public std::runtime_error {
 public:
  DownloadDeadline() : std::runtime_error("download deadline exceeded mid-stream") {}
};

// Thrown by the body sink and by the size check after the download, so both give the same message.
class PackageTooLarge : public std::length_error {
 public:
  explicit PackageTooLarge(std::int64_t bound)
      : std::length_error("firmware package larger than " + std::to_string(bound) + " bytes") {}
};

// The error_code overload does not throw on a failed removal, so cleanup does not replace the
// download error that led to it.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The file and its private folder.
void remove_package(const std::filesystem::path& path) {
  remove_quietly(path);
  std::error_code ec;
  // This deletes the whole parent folder, so path must lie in a folder made for this one download.
  std::filesystem::remove_all(path.parent_path(), ec);
}

}  // namespace

// Encodes byte by byte everything but letters, digits and the few marks listed. Because '%' passes
// through, a path that is already quoted is not quoted twice: a|b%20c becomes a%7Cb%20c.
std::string _quote_path(std::string_view path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that a byte from 0x80 up gives a valid table index: 0xC3 gives 12 and 3, which is
  // written as %C3.
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~' || c == '/' || c == '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  return out;
}

std::int64_t _default_download(const std::string& url, const std::string& dest_path,
                               core::Clock::MonoTime deadline_monotonic, const core::Clock& clock,
                               core::http::SessionOptions session_options, platform::tls::TlsContextPtr tls_context,
                               std::int64_t max_bytes) {
  const std::optional<std::string> canonical = update::strict_https(url);
  // Both checks come before the file is opened, so a refused URL leaves dest_path untouched.
  if (!canonical || !firmware_url_allowed(std::string_view(url))) throw FwUrlRefused();
  std::string fetch = *canonical;
  if (auto parts = core::http::urlsplit(fetch); parts && !parts->path.empty()) {
    fetch = parts->scheme + "://" + parts->netloc + _quote_path(parts->path);
    if (!parts->query.empty()) fetch += "?" + parts->query;
    if (!parts->fragment.empty()) fetch += "#" + parts->fragment;
  }
  // Every hop, redirects included, must stay strict https on an allowed host.
  core::http::HopCheck inner = std::move(session_options.hop_check);
  // A hop check supplied by the caller still runs, after the host check. It is captured by value
  // because the lambda moves into the session with the options.
  session_options.hop_check = [inner](const core::http::Hop& hop) {
    if (!update::strict_https(hop.url) || !firmware_url_allowed(hop.url)) throw FwUrlRefused();
    if (inner) inner(hop);
  };
  const double left = std::chrono::duration<double>(deadline_monotonic - clock.monotonic()).count();
  core::http::RequestOptions o;
  // Held between 1 s and 1e6 s, so a budget that is already spent still gives a positive timeout:
  // 0.3 s left gives 1 s.
  o.timeout = core::http::Seconds(std::max(1.0, std::min(left, 1e6)));
  // The budget bounds the whole fetch, every redirect hop included; the body sink checks
  // it as well, on the push's own clock (and alone ends one already spent).
  if (left > 0) o.deadline = core::http::Seconds(std::min(left, 1e6));
  o.tls_context = std::move(tls_context);
  // The client refuses a longer body too; the sink below counts what it is given.
  o.max_response_bytes = static_cast<std::size_t>(std::max<std::int64_t>(0, max_bytes));

  // Without O_EXCL the file may exist already, as it does when _download_with_budget has made it;
  // O_TRUNC then empties it.
  const int fd = ::open(dest_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + dest_path);
  std::int64_t written = 0;
  o.on_body = [&](std::string_view chunk) {
    if (chunk.empty()) return;
    if (clock.monotonic() >= deadline_monotonic) throw DownloadDeadline();
    // Subtracting avoids a sum that could overflow, and a chunk that does not fit is refused
    // before a byte of it is written. With a bound of 102400 and 98304 written, a chunk of 4096
    // passes and one of 4097 throws.
    if (static_cast<std::int64_t>(chunk.size()) > max_bytes - written) throw PackageTooLarge(max_bytes);
    const char* p = chunk.data();
    std::size_t n = chunk.size();
    // write may take just a part of the chunk, so the loop moves on by what was taken; after EINTR
    // the same call is repeated.
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "write " + dest_path);
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    written += static_cast<std::int64_t>(chunk.size());
  };
  // Errors from the sink, the hop check and raise_for_status all leave through the catch, which
  // closes the descriptor and leaves a partial file to the caller.
  try {
    core::http::Session session(settings::transport_guard(), std::move(session_options));
    const core::http::Response r = session.get(fetch, o);
    r.raise_for_status();
  } catch (...) {
    ::close(fd);
    throw;
  }
  // close can report a delayed write error, so its result decides whether the package counts as
  // complete.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + dest_path);
  return written;
}

std::string PushEngine::_download_with_budget(_PushSession& session) {
  const double remaining = session.init_timeout_sec - elapsed(session);
  if (!(remaining > 0)) throw BadgePushError("no init-time budget remaining for download");
  const std::filesystem::path dir = update::new_private_dir(download_base_);
  std::filesystem::path path;
  // Up to nine names are tried, attempts 0 to 8, and only a name that exists already leads to
  // another try. O_EXCL makes sure that the file is new.
  for (int attempt = 0;; ++attempt) {
    path = dir / ("badge_fw_" + core::uuid4().substr(0, 8) + ".zip");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (errno != EEXIST || attempt >= 8) {
      // Saved first, because remove_all may overwrite errno.
      const int err = errno;
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      throw std::system_error(err, std::generic_category(), "create " + path.string());
    }
  }
  const auto deadline = clock_->monotonic() + std::chrono::duration_cast<core::Clock::Duration>(
                                                  std::chrono::duration<double>(std::min(remaining, 1e9)));
  // If the download function leaves no file behind, file_size throws and ends in the same cleanup
  // as a failed download.
  try {
    download_fn_(session.fw_url, path.string(), deadline);
    // Whatever wrote it: a package past the bound is not kept.
    const auto size = std::filesystem::file_size(path);
    if (size > static_cast<std::uintmax_t>(max_package_bytes_)) throw PackageTooLarge(max_package_bytes_);
  } catch (const std::exception& e) {
    remove_package(path);
    // The message carries the text of the cause, and nesting keeps the original exception within
    // reach of a handler.
    std::throw_with_nested(BadgePushError(std::string("firmware download failed: ") + e.what()));
  } catch (...) {
    remove_package(path);
    throw BadgePushError("firmware download failed: unknown error");
  }
  return path.string();
}

}  // namespace talvenor::badge::badge_fw_push_service
