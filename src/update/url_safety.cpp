#include "update/url_safety.h"

#include <cctype>
#include <cstdint>

#include "core/http_client.h"
#include "core/pytext.h"

namespace talvenor::update {
namespace {

struct Authority {
  std::string host;              // brackets removed, lower case
  std::optional<long> port;      // none: no port given
  bool has_userinfo = false;
};

// Port and host of a netloc as the generic splitter reads them; none when
// the port is not ASCII digits in 0..65535.
std::optional<Authority> read_authority(std::string_view netloc) {
  Authority a;
  std::string_view hostinfo = netloc;
  if (auto at = hostinfo.rfind('@'); at != std::string_view::npos) {
    a.has_userinfo = true;
    hostinfo.remove_prefix(at + 1);
  }
  std::string_view port_text;
  bool has_port = false;
  if (auto lb = hostinfo.find('['); lb != std::string_view::npos) {
    auto rb = hostinfo.find(']', lb);
    if (rb == std::string_view::npos) return std::nullopt;
    a.host = core::pytext::lower(hostinfo.substr(lb + 1, rb - lb - 1));
    std::string_view after = hostinfo.substr(rb + 1);
    if (auto colon = after.find(':'); colon != std::string_view::npos) {
      has_port = true;
      port_text = after.substr(colon + 1);
    }
  } else {
    auto colon = hostinfo.find(':');
    a.host = core::pytext::lower(hostinfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = hostinfo.substr(colon + 1);
    }
  }
  if (has_port && !port_text.empty()) {
    long value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
      if (value > 65535) return std::nullopt;  // leading zeros keep it at 0
    }
    a.port = value;
  }
  return a;
}

}  // namespace

bool _bad_char(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 32 || c >= 127 || c == '\\') return true;
  }
  return false;
}

std::optional<std::string> strict_https(std::optional<std::string_view> url) {
  if (!url || url->empty()) return std::nullopt;
  if (_bad_char(*url)) return std::nullopt;
  auto parts = core::http::urlsplit(*url);
  if (!parts) return std::nullopt;
  auto auth = read_authority(parts->netloc);
  if (!auth) return std::nullopt;
  if (parts->scheme != "https") return std::nullopt;
  if (parts->netloc.find('@') != std::string::npos || auth->has_userinfo) return std::nullopt;
  if (auth->host.empty()) return std::nullopt;
  // Second, independent reading by the parser the HTTP client itself uses.
  // It keeps the brackets of an IPv6 literal as part of the host, so such a
  // host never matches the first reading's.
  if (parts->netloc.find('[') != std::string::npos) return std::nullopt;
  auto curl_host = core::http::curl_url_host(*url);
  if (!curl_host || core::pytext::lower(*curl_host) != auth->host) return std::nullopt;
  // That parser's host grammar admits "%" only as a percent escape.
  for (std::size_t i = 0; i < auth->host.size(); ++i) {
    if (auth->host[i] != '%') continue;
    if (i + 2 >= auth->host.size() || !std::isxdigit(static_cast<unsigned char>(auth->host[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(auth->host[i + 2])))
      return std::nullopt;
  }
  std::string out = "https://" + auth->host;
  if (auth->port) out += ":" + std::to_string(*auth->port);
  out += parts->path.empty() ? std::string("/") : parts->path;
  if (!parts->query.empty()) out += "?" + parts->query;
  return out;
}

std::string host_of(std::optional<std::string_view> url) {
  auto canon = strict_https(url);
  if (!canon) return "";
  auto parts = core::http::urlsplit(*canon);
  if (!parts || !parts->hostname) return "";
  return *parts->hostname;
}

bool https_url_on_hosts(std::optional<std::string_view> url, const std::vector<std::string>& hosts) {
  std::string host = host_of(url);
  if (host.empty()) return false;
  for (const auto& h : hosts) {
    if (h.empty()) continue;
    std::string name = core::pytext::lower(core::pytext::strip(h));
    if (!name.empty() && name == host) return true;
  }
  return false;
}

std::string percent_encode(std::string_view text, std::string_view safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                            c == '.' || c == '-' || c == '~';
    if (unreserved || (c != 0 && safe.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace talvenor::update
