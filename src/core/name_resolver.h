// Host-name look-ups that end when their caller says: by a deadline, or at
// once when a stop is requested.
//
// The system's getaddrinfo cannot be cut short, and a name server that
// answers "truncated" and then holds the TCP retry keeps it blocked for good,
// so every outbound connection (HTTP and MQTT) looks its host up here
// instead, on the calling thread, with c-ares: no thread is started and none
// is left behind. Each look-up reads the system's configuration afresh
// (/etc/resolv.conf, then /etc/hosts before the name servers), so a fix of
// the network counts from the next look-up. IPv4 and IPv6 addresses both
// come back; an address given as the name is returned as it is.
//
// A and AAAA are asked apart (AAAA only while the PC has a global IPv6
// address), and once one family has addresses the other is given
// FAMILY_GRACE, so a name server that drops AAAA costs the A answer nothing.
// resolv.conf's `timeout:`, `attempts:`, `rotate` and `single-request`
// (`single-request-reopen` as `single-request`) hold, the time-out shortened
// so that every attempt fits before the caller's deadline; a name server
// given with its interface (`fe80::1%eth0`) is asked on that interface.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

namespace talvenor::core::names {

enum class LookupStatus {
  ok,         // addresses found
  not_found,  // the name has no address (or does not exist)
  failed,     // no answer to trust: the name servers failed or refused
  timed_out,  // the deadline came first
  cancelled,  // the stop came first
};

struct LookupResult {
  LookupStatus status = LookupStatus::failed;
  std::vector<std::string> addresses;  // "192.0.2.1", "2001:db8::1"; deduplicated, in preference order
  std::string error;                   // what went wrong, for a message; empty when ok
};

// Looks `host` up, ending by `deadline` or once `cancel` is stopped.
LookupResult look_up(const std::string& host, std::chrono::steady_clock::time_point deadline,
                     std::stop_token cancel = {});

inline constexpr std::chrono::milliseconds FAMILY_GRACE{150};

// As look_up, but an address list found within its TTL, and at most
// CACHED_ANSWER_LIFE ago, is given again without asking. Past that the name
// server is asked again; if it fails or times out, the answer kept is given
// once more (the name server is then given half the time left, so a connect
// to that answer still fits). A failure is never kept.
inline constexpr std::chrono::seconds CACHED_ANSWER_LIFE{60};
LookupResult look_up_cached(const std::string& host, std::chrono::steady_clock::time_point deadline,
                            std::stop_token cancel = {});

// Test hook: the name servers every look-up asks instead of the system's
// ("127.0.0.1:5353", comma-separated; an IPv6 one as "[::1]:5353"); empty
// gives the system's back. Forgets the kept answers.
void set_name_servers(const std::string& servers);
// Test hook: the resolv.conf every look-up reads instead of /etc/resolv.conf;
// empty gives the system's back. Forgets the kept answers.
void set_resolv_conf(const std::string& path);

}  // namespace talvenor::core::names
