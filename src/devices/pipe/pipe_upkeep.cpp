/*
 * Retries a pipe bind until it succeeds or the caller's wait says stop, and tallies clients per
 * account for a periodic summary. The retry loop runs on the calling thread and speaks through
 * callbacks. The counting methods share slot(), which opens the time window that due() later
 * closes, all under one mutex.
 */
#include "devices/pipe/pipe_upkeep.h"

#include <utility>

#include "core/repeated_refusal.h"
#include "core/retry_delay.h"

namespace talvenor::devices::named_pipe {

namespace pipe = platform::pipe;

std::unique_ptr<pipe::Listener> bind_when_free(const std::function<std::unique_ptr<pipe::Listener>()>& bind,
                                               const HeldNameWait& wait) {
  const auto delay = wait.delay ? wait.delay : core::bind_retry_delay;
  int failures = 0;
  bool held_said = false;
  // Said again when what is wrong with the folder changes, as the other pipes say it.
  core::RepeatedRefusal folder;
  for (;;) {
    try {
      auto listener = bind();
      if (failures > 0 && wait.bound) wait.bound(failures);
      return listener;
    } catch (const pipe::NameHeld& e) {
      ++failures;
      // The exchange marks the refusal as said even when no callback is set.
      if (!std::exchange(held_said, true) && wait.refused) wait.refused(e);
    } catch (const pipe::FolderRefused& e) {
      if (!wait.folder_refused) throw;
      ++failures;
      if (folder.refused(e.what())) wait.folder_refused(e);
    }
    // Both kinds of refusal share one count: two folder refusals, then a held name, pause for
    // delay(3).
    if (wait.wait(delay(failures))) return nullptr;
  }
}

ClientTally::Counts& ClientTally::slot(const Account& account) {
  if (!since_) since_ = clock_.monotonic();
  auto it = counts_.find(account);
  if (it == counts_.end()) {
    // Beyond the bound, an account is counted with those of no account.
    const Account key = counts_.size() < MAX_ACCOUNTS ? account : Account();
    // Finds the shared entry if it exists, so the map holds at most 33 entries.
    it = counts_.try_emplace(key, Counts{key}).first;
  }
  return it->second;
}

void ClientTally::connected(const Account& account) {
  std::lock_guard lock(mu_);
  ++slot(account).connections;
}

void ClientTally::left_early(const Account& account) {
  std::lock_guard lock(mu_);
  ++slot(account).left_early;
}

void ClientTally::over_rate(const Account& account) {
  std::lock_guard lock(mu_);
  ++slot(account).over_rate;
}

std::vector<ClientTally::Counts> ClientTally::due() {
  std::lock_guard lock(mu_);
  std::vector<Counts> out;
  if (!since_ || clock_.monotonic() - *since_ < every_) return out;
  out.reserve(counts_.size());
  for (auto& [account, counts] : counts_) out.push_back(counts);
  counts_.clear();
  // The next count, not this summary, starts the new window.
  since_.reset();
  return out;
}

}  // namespace talvenor::devices::named_pipe
