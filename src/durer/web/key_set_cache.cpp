#include "durer/web/key_set_cache.h"

#include <utility>

#include "core/http_client.h"
#include "durer/web/auth.h"
#include "settings/qdm_gate.h"

namespace talvenor::durer::auth {

KeySetCache::KeySetCache(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

KeySetCache::~KeySetCache() = default;

KeySetCache::Clock::time_point KeySetCache::now() const { return now_ ? now_() : Clock::now(); }

std::uint64_t KeySetCache::fetches() const {
  const std::lock_guard hold(mu_);
  return fetches_;
}

std::string KeySetCache::body(const std::string& url, const Holds& holds, const Fetch& fetch, std::stop_token cancel,
                              bool* fetched, bool may_block) {
  if (fetched != nullptr) *fetched = false;
  std::unique_lock lock(mu_);
  if (kept_.url != url) {  // the settings name another
    kept_ = Outcome{url, std::nullopt, {}, nullptr};
    last_start_.reset();
  }
  // What a check takes from the last outcome: its failure, else the body.
  // (A body past its keep time serves no check once a fetch has failed: the
  // backend may have retired a key in it.)
  const auto last = [this] {
    if (kept_.failure) std::rethrow_exception(kept_.failure);
    if (kept_.body) return *kept_.body;
    throw KeySetFetchError("no key set fetched yet");
  };
  // Read without the lock: the body is a copy.
  const auto young_and_holding = [&](std::unique_lock<std::mutex>& held) -> std::optional<std::string> {
    if (!kept_.body || now() - kept_.found >= limits_.keep) return std::nullopt;
    std::string copy = *kept_.body;
    held.unlock();
    const bool has = holds(copy);
    held.lock();
    if (has) return copy;
    return std::nullopt;
  };
  if (auto hit = young_and_holding(lock)) return std::move(*hit);
  if (kept_.url != url) return last();  // changed while we looked: this check takes what is kept
  const bool gap = last_start_ && now() - *last_start_ < limits_.refetch_gap;
  if (!may_block && (fetching_ || !gap)) throw KeySetWouldFetch();
  if (fetching_) {
    // One fetch at a time: its outcome serves this check too.
    const std::uint64_t seen = generation_;
    changed_.wait(lock, cancel, [&] { return generation_ != seen; });
    if (generation_ == seen) throw KeySetFetchCancelled("the server is stopping");
    return last();
  }
  if (gap) return last();
  fetching_ = true;
  last_start_ = now();
  ++fetches_;
  lock.unlock();
  std::optional<std::string> got;
  std::exception_ptr failure;
  try {
    got = fetch(url);
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  fetching_ = false;
  ++generation_;
  if (kept_.url == url) {
    if (got) {
      kept_.body = *got;
      kept_.found = now();
      kept_.failure = nullptr;
    } else {
      // A failed fetch leaves the body found before: it still names the keys
      // it held, and the gap bounds how soon the backend is asked again.
      kept_.failure = failure;
    }
  }
  changed_.notify_all();
  lock.unlock();
  if (fetched != nullptr) *fetched = true;
  if (failure) std::rethrow_exception(failure);
  return std::move(*got);
}

std::string KeySetCache::fetch_https(const std::string& url, std::chrono::duration<double> timeout,
                                     std::stop_token cancel) {
  std::shared_ptr<core::http::Session> session;
  {
    const std::lock_guard hold(session_mu_);
    if (!session_ || now() - session_made_ >= limits_.keep) {
      session_ = std::make_shared<core::http::Session>(settings::transport_guard());
      session_made_ = now();
    }
    session = session_;
  }
  return fetch_key_set_with(*session, url, timeout, std::move(cancel));
}

}  // namespace talvenor::durer::auth
