#include "core/transport_guard.h"

#include <idn2.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace talvenor::core {

namespace {

std::shared_ptr<const TransportGuard> require_guard(TransportGuardPtr guard) {
  if (!guard) throw std::invalid_argument("transport guard must not be null");
  return guard;
}

bool has_non_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

}  // namespace

std::function<void(const std::string& host)> lookup_check(TransportGuardPtr guard) {
  return [g = require_guard(std::move(guard))](const std::string& host) { g->check_lookup(host); };
}

std::function<void(const std::string& host)> tunnel_check(TransportGuardPtr guard) {
  return [g = require_guard(std::move(guard))](const std::string& host) { g->check_tunnel(host); };
}

std::string normalize_host(std::string_view host) {
  // Brackets at both ends (an IPv6 literal), then trailing dots.
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (out.empty() || !has_non_ascii(out)) return out;
  // An internationalised name compares in its A-label form, the form the
  // resolver is asked for, so "QDM.bücher.example" and its xn-- spelling are
  // one host. Only names without NUL reach libidn2.
  if (out.find('\0') != std::string::npos) return out;
  char* ascii = nullptr;
  int rc = idn2_to_ascii_8z(out.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || ascii == nullptr) {
    // Transitional processing accepts a few names the strict form refuses.
    if (ascii) idn2_free(ascii);
    ascii = nullptr;
    rc = idn2_to_ascii_8z(out.c_str(), &ascii, IDN2_TRANSITIONAL | IDN2_NFC_INPUT);
  }
  if (rc == IDN2_OK && ascii != nullptr) {
    std::string a(ascii);
    idn2_free(ascii);
    for (char& c : a)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    while (!a.empty() && a.back() == '.') a.pop_back();
    return a;
  }
  if (ascii) idn2_free(ascii);
  return out;
}

}  // namespace talvenor::core
