#include "ui/enrollment_window.h"

#include "core/logging.h"

namespace talvenor::ui::enrollment_window {

namespace {

core::logging::Logger& log() { return core::logging::get_logger("talvenor_durer.enrollment_window"); }

// Runs its action when the scope ends, however it ends. A timer that cannot
// be armed (the root is gone) ends the cycle.
template <class F>
struct AtExit {
  F fn;
  ~AtExit() {
    try {
      fn();
    } catch (const std::exception&) {
    }
  }
};
template <class F>
AtExit(F) -> AtExit<F>;

}  // namespace

bool _same(const View& a, const View& b) {
  return a.status == b.status && a.headline == b.headline && a.detail == b.detail && a.raw == b.raw &&
         a.expires_str == b.expires_str && a.org_id == b.org_id && a.ticket_id == b.ticket_id;
}

AskPair _unpack(const WorkResult& result) {
  if (!result.error) {
    if (const auto* pair = std::any_cast<AskPair>(&result.value)) return *pair;
  }
  return {std::nullopt, "busy"};
}

void Inbox::push(Callback callback, WorkResult result) {
  std::lock_guard lock(mu_);
  items_.emplace_back(std::move(callback), std::move(result));
}

std::size_t Inbox::drain() {
  std::size_t ran = 0;
  for (;;) {
    std::pair<Callback, WorkResult> item;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return ran;
      item = std::move(items_.front());
      items_.pop_front();
    }
    ++ran;
    try {
      if (item.first) item.first(item.second);
    } catch (const std::exception& e) {
      // A failing callback must not stop the pump: later results still arrive.
      log().debug("enrollment window: a result's callback failed: %s", e.what());
      std::lock_guard lock(mu_);
      ++dropped_;
    }
  }
}

std::size_t Inbox::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

RefreshCycle::RefreshCycle(Holder& holder, const cloud::KeyStore& ks, CycleEffects effects)
    : holder_(holder), ks_(ks), fx_(std::move(effects)) {
  if (!fx_.ask) fx_.ask = [](const DurerAsk& a) { return _ask_durer(a); };
}

std::optional<View> RefreshCycle::_fresh_view() const {
  try {
    return build_view(ks_, ks_.load_state(), holder_.base_url, holder_.probe);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void RefreshCycle::_durer_answer(const WorkResult& result) {
  holder_.asking = false;
  auto [status, link] = _unpack(result);
  const bool changed = holder_.durer_link != link;
  holder_.durer = std::move(status);
  holder_.durer_link = std::move(link);
  if (changed) fx_.render();
}

void RefreshCycle::_refresh() {
  // The next tick is armed however this one ends.
  const AtExit rearm{[this] { fx_.after(_REFRESH_MS, [this] { _refresh(); }); }};
  try {
    const std::optional<View> fresh = _fresh_view();
    if (fresh && !_same(*fresh, holder_.view)) {
      if (holder_.message_for && *holder_.message_for != fresh->status) {
        holder_.message.clear();
        holder_.message_for.reset();
      }
      holder_.view = *fresh;
      fx_.render();
    }
    if (!holder_.asking) {
      holder_.asking = true;
      const auto ask = fx_.ask;
      fx_.bg([ask] { return std::any(ask(ask_status())); }, [this](const WorkResult& r) { _durer_answer(r); });
    }
  } catch (const std::exception& e) {
    log().debug("enrollment window: a refresh tick failed: %s", e.what());
  }
}

void RefreshCycle::_renew_fast() {
  const AtExit rearm{[this] { fx_.after(_FAST_RENEW_MS, [this] { _renew_fast(); }); }};
  if (holder_.view.status != "enrolled") {
    const auto ask = fx_.ask;
    fx_.bg([ask] { return std::any(ask(ask_fast(_FAST_LEASE_SEC))); }, {});
  }
}

}  // namespace talvenor::ui::enrollment_window
