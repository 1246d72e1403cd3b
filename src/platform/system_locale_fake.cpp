/*
 * Counts each call, failing ones included, then throws or returns the language chosen.
 */
#include "platform/system_locale_fake.h"

namespace talvenor::platform::system_locale {

std::uint16_t FakeSystemLocale::default_ui_language() {
  ++calls_;
  if (failing_.load()) throw SystemLocaleError("fake: no language");
  return langid_.load();
}

}  // namespace talvenor::platform::system_locale
