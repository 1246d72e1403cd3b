/*
 * Signs the current time together with a caller's 16-byte nonce, as long as the host's clock is
 * synchronised and not behind the last time signed. That last time, the floor, is read from a file
 * at construction and raised by issue() under a lock before signing, so it holds across restarts
 * when a path is given. Without a predicate in the options, system_synchronised() asks chronyc, or
 * timedatectl where chronyc is not found.
 */
#include "badgelink/console/time_service.h"

#include <openssl/evp.h>

#include <memory>
#include <utility>
#include <vector>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"
#include "core/atomic_file.h"
#include "core/pkey.h"
#include "core/process.h"
#include "core/pytext.h"

namespace talvenor::badgelink::time_service {

namespace {

std::int64_t wall_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Standard output of a tool as text, or nullopt when it cannot start or runs too long.
std::optional<std::string> tool_output(const std::filesystem::path& program, std::vector<std::string> args) {
  args.insert(args.begin(), program.string());
  core::ProcessOptions options;
  // issue() runs the predicate before each signature, so a hanging tool must not hold a request
  // for long.
  options.timeout = SYNC_CHECK_TIMEOUT;
  options.kill_grace = std::chrono::milliseconds(200);
  options.separate_error = true;
  try {
    const core::ProcessResult result = core::run_process(args, options);
    if (result.timed_out) return std::nullopt;
    return core::pytext::replace_invalid_utf8(result.output);
  } catch (const core::ProcessError&) {
    return std::nullopt;
  }
}

}  // namespace

// chronyc, once found, decides alone: a failed run or a missing line means false, and timedatectl
// is not asked. "Leap status     : Normal" gives true.
bool system_synchronised() {
  if (const auto chronyc = core::find_program("chronyc")) {
    const auto out = tool_output(*chronyc, {"-n", "tracking"});
    if (!out) return false;
    for (const std::string_view line : core::pytext::splitlines(*out)) {
      if (!line.starts_with("Leap status")) continue;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      return core::pytext::strip(line.substr(colon + 1)) == "Normal";
    }
    return false;
  }
  if (const auto timedatectl = core::find_program("timedatectl")) {
    const auto out = tool_output(*timedatectl, {"show", "-p", "NTPSynchronized", "--value"});
    return out && core::pytext::strip(*out) == "yes";
  }
  // Neither tool: a host without them passes its own predicate.
  return true;
}

// kid is computed from the member public_key, so public_key has to stay declared before it.
TimeAuthority::TimeAuthority(credential::Signer signer, Bytes public_key_in, TimeAuthorityOptions options)
    : public_key(std::move(public_key_in)),
      kid(credential::kid_of(public_key)),
      epoch(options.epoch),
      signer_(std::move(signer)),
      floor_path_(std::move(options.floor_path)),
      clock_(options.clock ? std::move(options.clock) : Clock(wall_seconds)),
      synchronised_(options.synchronised ? std::move(options.synchronised) : Predicate(system_synchronised)),
      window_(options.window) {
  floor_ = _read_floor();
}

// lock_ is left out, so the new object gets its own; no other thread may use the source during the
// move.
TimeAuthority::TimeAuthority(TimeAuthority&& other) noexcept
    : public_key(other.public_key),
      kid(other.kid),
      epoch(other.epoch),
      signer_(std::move(other.signer_)),
      floor_path_(std::move(other.floor_path_)),
      clock_(std::move(other.clock_)),
      synchronised_(std::move(other.synchronised_)),
      window_(other.window_),
      floor_(other.floor_.load()) {}

TimeAuthority TimeAuthority::from_pem(std::string_view pem, TimeAuthorityOptions options) {
  const core::pkey::Key key = core::pkey::load_private_pem(pem);
  // key drops its reference when this function returns; the added one keeps the key alive for
  // priv.
  EVP_PKEY_up_ref(key.get());
  auto priv = std::make_shared<const crypto::PrivateKey>(key.get());
  Bytes point = crypto::public_bytes(*priv);
  return TimeAuthority(credential::Signer(std::move(priv)), std::move(point), std::move(options));
}

// No path, no file or a blank file gives 0. Other text that is not a whole number throws, since
// starting from 0 instead would let earlier times be signed.
std::int64_t TimeAuthority::_read_floor() const {
  if (floor_path_.empty()) return 0;
  const auto text = core::read_file_if_exists(floor_path_);
  if (!text) return 0;
  for (const char c : *text) {
    if (static_cast<unsigned char>(c) > 0x7F) {
      throw std::invalid_argument("floor file " + floor_path_.string() + " is not ASCII text");
    }
  }
  const std::string_view stripped = core::pytext::strip(*text);
  if (stripped.empty()) return 0;
  const auto value = core::pytext::parse_int(stripped);
  if (!value) {
    throw std::invalid_argument("invalid literal for int() with base 10: " + core::pytext::repr_str(stripped));
  }
  return *value;
}

void TimeAuthority::_write_floor(std::int64_t t) const {
  if (floor_path_.empty()) return;
  // A unique temporary, fsync, rename and a folder fsync: after a power loss
  // the floor on disk is never older than a time already signed.
  core::atomic_write(floor_path_, std::to_string(t));
}

clock::ClockEnvelope TimeAuthority::issue(ByteView nonce) {
  if (nonce.size() != clock::NONCE_LEN) throw CredentialError("a time request needs the badge's 16-byte nonce");
  // Asked before the lock is taken, so a slow tool does not hold up other threads' signing.
  if (!synchronised_()) throw NotSynchronised("the authority's clock is not synchronised");
  const std::lock_guard hold(lock_);
  const std::int64_t now = clock_();
  const std::int64_t floor = floor_.load();
  // With floor 1000, a clock of 970 is refused, 1000 is signed without a write, and 1001 is stored
  // first.
  if (now < floor) {
    throw NotSynchronised("the clock (" + std::to_string(now) + ") is behind a time already signed (" +
                          std::to_string(floor) + ")");
  }
  if (now > floor) {
    // The file comes first: if the write throws, nothing is signed and floor_ keeps its old value.
    _write_floor(now);
    floor_ = now;
  }
  const clock::ClockEnvelope envelope(std::string(time_authority::TIME_ORG), kid, epoch,
                                      static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(now + window_),
                                      Bytes(nonce.begin(), nonce.end()));
  return envelope.sign_with(signer_);
}

}  // namespace talvenor::badgelink::time_service
