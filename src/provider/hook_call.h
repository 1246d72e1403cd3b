// Calls into injected hooks (std::function members that may be empty): an
// empty hook, or one that throws, takes the caller's absent path, so a
// failing step of another module never fails the caller's own.
#pragma once

#include <utility>

namespace talvenor::provider {

// f(a...), or `fallback` when f is empty or throws.
template <class R, class F, class... A>
R AskHook(const F& f, R fallback, A&&... a) {
  if (!f) return fallback;
  try {
    return f(std::forward<A>(a)...);
  } catch (...) {
    return fallback;
  }
}

// f(a...) when f is set; what it throws is dropped.
template <class F, class... A>
void CallHook(const F& f, A&&... a) {
  if (!f) return;
  try {
    f(std::forward<A>(a)...);
  } catch (...) {
  }
}

}  // namespace talvenor::provider
