#include "machine/minted_token.h"

#include "core/pytext.h"

namespace talvenor::machine {

void MintedToken::set_token(const std::optional<std::string>& token) {
  std::optional<std::string> kept;
  if (token) {
    std::string_view trimmed = core::pytext::strip(*token);
    if (!trimmed.empty()) kept = std::string(trimmed);
  }
  std::lock_guard lock(mu_);
  token_ = std::move(kept);
}

std::optional<std::string> MintedToken::get_token() const {
  std::lock_guard lock(mu_);
  return token_;
}

void MintedToken::clear() { set_token(std::nullopt); }

void MintedToken::set_refresher(TokenRefresher refresher) {
  refresher_.store(refresher ? std::make_shared<const TokenRefresher>(std::move(refresher)) : nullptr);
}

void MintedToken::on_enrolled(std::string key, EnrolledListener listener) {
  if (!listener) return;
  std::lock_guard lock(mu_);
  for (const auto& [k, _] : listeners_) {
    if (k == key) return;
  }
  listeners_.emplace_back(std::move(key), std::move(listener));
}

void MintedToken::notify_enrolled() {
  std::vector<EnrolledListener> copy;
  {
    std::lock_guard lock(mu_);
    copy.reserve(listeners_.size());
    for (const auto& [_, listener] : listeners_) copy.push_back(listener);
  }
  for (const auto& listener : copy) {
    try {
      listener();
    } catch (...) {
      // Dropped on purpose: one failing listener must not keep the others
      // from hearing about the enrollment.
    }
  }
}

std::optional<std::string> MintedToken::refresh(const std::optional<std::string>& stale,
                                                std::string_view reason) {
  std::optional<std::string> current = get_token();
  // Replaced since the caller read it: no new mint needed.
  if (current && current != stale) return current;
  std::shared_ptr<const TokenRefresher> refresher = refresher_.load();
  if (!refresher || !*refresher) return std::nullopt;
  std::optional<std::string> fresh;
  try {
    fresh = (*refresher)(reason);
  } catch (...) {
    // Dropped on purpose: the caller goes on without a fresh token.
    return std::nullopt;
  }
  if (fresh && !fresh->empty() && fresh != stale) return fresh;
  return std::nullopt;
}

MintedToken& process_minted_token() {
  static auto* holder = new MintedToken();  // lives until the process ends
  return *holder;
}

namespace minted_token {
void set_token(const std::optional<std::string>& token) { process_minted_token().set_token(token); }
std::optional<std::string> get_token() { return process_minted_token().get_token(); }
void clear() { process_minted_token().clear(); }
void set_refresher(TokenRefresher refresher) { process_minted_token().set_refresher(std::move(refresher)); }
void on_enrolled(std::string key, EnrolledListener listener) {
  process_minted_token().on_enrolled(std::move(key), std::move(listener));
}
void notify_enrolled() { process_minted_token().notify_enrolled(); }
std::optional<std::string> refresh(const std::optional<std::string>& stale, std::string_view reason) {
  return process_minted_token().refresh(stale, reason);
}
}  // namespace minted_token

}  // namespace talvenor::machine
