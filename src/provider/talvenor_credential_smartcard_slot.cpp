// The smart-card discovery phase slot and the removal-policy trigger.
#include <cerrno>
#include <cstdio>
#include <shared_mutex>

#include "platform/pipe.h"
#include "provider/talvenor_credential_smartcard.h"

namespace talvenor::provider {

namespace {

// One slot for the whole process: the latest key replaces the one before. `cancelled` is kept
// apart from `key`, so a cancel mark survives the clearing of the phase.
struct PhaseSlot {
  std::shared_mutex mu;  // guards key, phase, cancelled
  std::u16string key;
  int phase = SC_PHASE_NONE;
  std::u16string cancelled;
};

PhaseSlot& Slot() {
  static auto* slot = new PhaseSlot;  // lives until the process ends
  return *slot;
}

}  // namespace

void SetDiscoveryPhase(const std::u16string& key, int phase) {
  PhaseSlot& s = Slot();
  std::unique_lock lock(s.mu);
  s.key = key;
  s.phase = phase;
}

// A tile whose key has been replaced in the slot reads SC_PHASE_NONE, even if its run is still
// going.
int DiscoveryPhaseOf(const std::u16string& key) {
  PhaseSlot& s = Slot();
  std::shared_lock lock(s.mu);
  return s.key == key ? s.phase : SC_PHASE_NONE;
}

void ClearDiscoveryPhase(const std::u16string* key) {
  PhaseSlot& s = Slot();
  std::unique_lock lock(s.mu);
  // With a key, clears only if the slot still holds it, so a run that ends late leaves a newer
  // tile's phase alone. Null clears whatever is there.
  if (key == nullptr || *key == s.key) {
    s.key.clear();
    s.phase = SC_PHASE_NONE;
  }
}

void MarkDiscoveryCancelled(const std::u16string& key) {
  // An empty `cancelled` means no mark, so an empty key cannot be marked.
  if (key.empty()) return;
  PhaseSlot& s = Slot();
  std::unique_lock lock(s.mu);
  // There is room for one mark; a cancel for another key replaces it.
  s.cancelled = key;
  if (s.key == key) {
    s.key.clear();
    s.phase = SC_PHASE_NONE;
  }
}

// Reads and removes the mark under one lock, so each cancel is seen by one caller only.
bool TakeDiscoveryCancelled(const std::u16string& key) {
  if (key.empty()) return false;
  PhaseSlot& s = Slot();
  std::unique_lock lock(s.mu);
  if (s.cancelled != key) return false;
  s.cancelled.clear();
  return true;
}

std::string RemovalPolicyPipePath() { return platform::pipe::socket_path(REMOVAL_POLICY_PIPE).string(); }

int TriggerRemovalPolicy() {
  std::unique_ptr<platform::pipe::Connection> pipe;
  try {
    pipe = platform::pipe::connect(RemovalPolicyPipePath());
  } catch (const platform::pipe::PipeError& e) {
    std::fprintf(stderr, "Failed to open named pipe. Error code: %d\n", e.pipe_winerror());
    return 1;
  } catch (const std::exception&) {
    std::fprintf(stderr, "Failed to open named pipe. Error code: %d\n", 2);
    return 1;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(REMOVAL_POLICY_GREETING);
  // sizeof counts the terminating zero, so 19 bytes are sent for 18 characters.
  const int err = pipe->write(std::span<const std::uint8_t>(bytes, sizeof REMOVAL_POLICY_GREETING),
                              std::chrono::milliseconds(1000));
  if (err != 0) {
    int code = platform::pipe::winerror_for(err, platform::pipe::Op::Write);
    // Falls back to the raw error when the mapping yields 0.
    std::fprintf(stderr, "Failed to write to named pipe. Error code: %d\n", code != 0 ? code : err);
    pipe->disconnect();
    return 1;
  }
  std::fprintf(stdout, "Message sent to named pipe: %s\n", REMOVAL_POLICY_GREETING);
  pipe->disconnect();
  return 1;  // CloseHandle's TRUE
}

}  // namespace talvenor::provider
