// The service process's one holder of the minted device token (the bearer
// with which the service calls the console once the PC is enrolled), with two
// meeting points: a refresher anyone can ask for a fresh token, and listeners
// told when the PC has become enrolled.
//
// The token lives only in memory: it is never stored or logged. No operation
// throws to its caller; a refresher or listener that throws is absorbed.
// Neither the refresher nor a listener runs under the module's lock, so both
// may call back into this module.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::machine {

// Takes the reason, returns the token to use from now on (or none). It
// stores what it mints itself through set_token.
using TokenRefresher = std::function<std::optional<std::string>(std::string_view reason)>;
using EnrolledListener = std::function<void()>;

class MintedToken {
 public:
  // Blank or absent text stores none; otherwise the text without white space
  // at either end.
  void set_token(const std::optional<std::string>& token);
  std::optional<std::string> get_token() const;
  void clear();

  // Replaces the refresher atomically; nullptr removes it.
  void set_refresher(TokenRefresher refresher);

  // Registers `listener` under `key` unless a listener is already registered
  // under that key (callables have no identity, so the key names "the same
  // listener"). Listeners stay for the life of the holder, in the order of
  // their first registration.
  void on_enrolled(std::string key, EnrolledListener listener);
  // Calls the listeners registered before the call, in order, on this thread;
  // a listener that throws is skipped silently.
  void notify_enrolled();

  // A fresh token after the console refused `stale`: the held token when it
  // already differs from `stale`; otherwise what the refresher gives when that
  // is a non-empty text other than `stale`; otherwise none. Writes nothing.
  std::optional<std::string> refresh(const std::optional<std::string>& stale, std::string_view reason);

 private:
  mutable std::mutex mu_;  // guards token_ and listeners_; never held while callbacks run
  std::optional<std::string> token_;
  std::vector<std::pair<std::string, EnrolledListener>> listeners_;
  std::atomic<std::shared_ptr<const TokenRefresher>> refresher_;
};

// The process-wide holder, and its operations under their own names.
MintedToken& process_minted_token();

namespace minted_token {
void set_token(const std::optional<std::string>& token);
std::optional<std::string> get_token();
void clear();
void set_refresher(TokenRefresher refresher);
void on_enrolled(std::string key, EnrolledListener listener);
void notify_enrolled();
std::optional<std::string> refresh(const std::optional<std::string>& stale, std::string_view reason);
}  // namespace minted_token

}  // namespace talvenor::machine
