// A system language of the test's choosing.
#pragma once

#include <atomic>

#include "platform/system_locale.h"

namespace talvenor::platform::system_locale {

class FakeSystemLocale final : public SystemLocale {
 public:
  explicit FakeSystemLocale(std::uint16_t langid = LANGID_ENGLISH_US) : langid_(langid) {}
  void set(std::uint16_t langid) { langid_.store(langid); }
  // default_ui_language() throws SystemLocaleError while set.
  void set_failing(bool failing) { failing_.store(failing); }
  int calls() const { return calls_.load(); }

  std::uint16_t default_ui_language() override;

 private:
  std::atomic<std::uint16_t> langid_;
  std::atomic<bool> failing_{false};
  std::atomic<int> calls_{0};
};

}  // namespace talvenor::platform::system_locale
