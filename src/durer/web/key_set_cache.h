#pragma once

// The backend's key set as the token checks of one server share it: a key
// set found serves every check for a few minutes; a check whose key id it
// does not hold may have it fetched again early, but fetches (successful or
// not) start at most once every few seconds for all callers together, and
// one runs at a time while the others wait for its outcome. A check whose key
// is still unknown after that is answered from what is kept, without a
// fetch: a client inventing key ids costs the backend nothing.
//
// The default fetch keeps one HTTPS session, so its trust (the CA bundle) is
// built once, not for every fetch; the session is renewed with the key set's
// keep time so that a change of the machine's trust is seen within minutes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace talvenor::core::http {
class Session;
}  // namespace talvenor::core::http

namespace talvenor::durer::auth {

// What a check given only the key set kept is told when its answer needs a
// fetch (or a wait for one): it asks again where it may block.
class KeySetWouldFetch : public std::exception {
 public:
  const char* what() const noexcept override { return "the key set must be fetched"; }
};

struct KeySetCacheLimits {
  // How long a key set found answers every check.
  std::chrono::steady_clock::duration keep = std::chrono::minutes(5);
  // The least time between two fetches, whoever asks.
  std::chrono::steady_clock::duration refetch_gap = std::chrono::seconds(5);
};

// Any thread.
class KeySetCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Limits = KeySetCacheLimits;
  // The body at a URL; throws (KeySetFetchError and its kinds, or anything).
  using Fetch = std::function<std::string(const std::string& url)>;
  // Whether a body holds the key a check looks for.
  using Holds = std::function<bool(const std::string& body)>;

  explicit KeySetCache(Limits limits = {}, std::function<Clock::time_point()> now = {});
  ~KeySetCache();
  KeySetCache(const KeySetCache&) = delete;
  KeySetCache& operator=(const KeySetCache&) = delete;

  // The body to look a key up in: the kept one while it is young and
  // `holds` it; else a fetch's by `fetch` (this call's, or the outcome of one
  // under way, waited for until `cancel`), when the gap since the last fetch
  // allows; else the last fetch's failure thrown again, or the body kept.
  // `fetched` says whether this call ran a fetch. With `may_block` false,
  // KeySetWouldFetch instead of a fetch or a wait.
  std::string body(const std::string& url, const Holds& holds, const Fetch& fetch, std::stop_token cancel = {},
                   bool* fetched = nullptr, bool may_block = true);

  // One HTTPS GET of the key set through the kept session (see above).
  std::string fetch_https(const std::string& url, std::chrono::duration<double> timeout, std::stop_token cancel);

  std::uint64_t fetches() const;  // started, for the host's figures and tests
  const Limits& limits() const noexcept { return limits_; }

 private:
  struct Outcome {
    std::string url;
    std::optional<std::string> body;  // the last body a fetch of `url` gave
    Clock::time_point found{};        // when it came
    std::exception_ptr failure;       // the last fetch's, when it failed
  };
  Clock::time_point now() const;

  Limits limits_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;  // guards the members below
  std::condition_variable_any changed_;
  Outcome kept_;
  bool fetching_ = false;
  std::optional<Clock::time_point> last_start_;
  std::uint64_t generation_ = 0;  // completed fetches
  std::uint64_t fetches_ = 0;

  std::mutex session_mu_;  // guards the two below
  std::shared_ptr<core::http::Session> session_;
  Clock::time_point session_made_{};
};

}  // namespace talvenor::durer::auth
