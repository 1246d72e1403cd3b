#pragma once

// The time authority signer: answers a badge's 16-byte nonce with a clock
// envelope of the authority's whole-second time, signed with the authority's
// key. It refuses while the host clock is not synchronised, and never signs a
// time below one it has signed already: that floor is kept in memory and, when
// a floor file is set, on disk across restarts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "badgelink/protocol/clock.h"
#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/time_authority.h"

namespace talvenor::badgelink::time_service {

using crypto::Bytes;
using crypto::ByteView;

// The host clock cannot be trusted (not synchronised, or behind the floor).
class NotSynchronised : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest a synchronisation tool may run before its answer counts as false.
inline constexpr std::chrono::milliseconds SYNC_CHECK_TIMEOUT{3000};

// Whether the host clock is synchronised, by `chronyc -n tracking` ("Leap
// status" is "Normal") or else `timedatectl show -p NTPSynchronized --value`
// ("yes"). True when neither tool is on PATH; false when a tool cannot start,
// runs past SYNC_CHECK_TIMEOUT, or its "Leap status" line holds no ":".
bool system_synchronised();

// Whole seconds since the Unix epoch.
using Clock = std::function<std::int64_t()>;
using Predicate = std::function<bool()>;

struct TimeAuthorityOptions {
  std::int64_t epoch = 1;
  // Empty: no floor file.
  std::filesystem::path floor_path;
  // Unset: the wall clock, the fraction dropped.
  Clock clock;
  Predicate synchronised = system_synchronised;
  std::int64_t window = static_cast<std::int64_t>(time_authority::TIME_WINDOW);
};

class TimeAuthority {
 public:
  // Reads the floor file: a missing file or blank text is 0; text outside
  // ASCII or not a decimal integer (Python's int()) fails construction with
  // std::invalid_argument, an unreadable file with core::FileError.
  TimeAuthority(credential::Signer signer, Bytes public_key, TimeAuthorityOptions options = {});

  // An unencrypted PEM private key (an encrypted one fails, nothing prompts);
  // core::pkey::PkeyError for text that holds no private key.
  // A fresh lock; the floor as it stands. Not while another thread issues.
  TimeAuthority(TimeAuthority&& other) noexcept;
  TimeAuthority& operator=(TimeAuthority&&) = delete;

  static TimeAuthority from_pem(std::string_view pem, TimeAuthorityOptions options = {});

  const Bytes public_key;
  const Bytes kid;
  const std::int64_t epoch;

  std::int64_t floor() const noexcept { return floor_.load(); }
  // The synchronisation predicate, as the server's health route asks it.
  bool _synchronised() const { return synchronised_(); }

  // CredentialError "a time request needs the badge's 16-byte nonce";
  // NotSynchronised for an unsynchronised clock or one behind the floor;
  // the floor write's core::FileError and the signer's errors pass through.
  clock::ClockEnvelope issue(ByteView nonce);

  std::int64_t _read_floor() const;
  void _write_floor(std::int64_t t) const;

 private:
  credential::Signer signer_;
  std::filesystem::path floor_path_;
  Clock clock_;
  Predicate synchronised_;
  std::int64_t window_;
  std::mutex lock_;  // serialises issue from the clock read to the signature
  std::atomic<std::int64_t> floor_{0};
};

}  // namespace talvenor::badgelink::time_service
