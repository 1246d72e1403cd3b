#pragma once

// Test helpers for durer settings: forget the memo of get_settings().

namespace talvenor::durer::testing {

// Clears the memo and the environment overlay on construction and destruction.
class ScopedSettingsReset {
 public:
  ScopedSettingsReset();
  ~ScopedSettingsReset();
  ScopedSettingsReset(const ScopedSettingsReset&) = delete;
  ScopedSettingsReset& operator=(const ScopedSettingsReset&) = delete;
};

}  // namespace talvenor::durer::testing
