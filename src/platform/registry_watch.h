// Registry change notification: our layer for RegNotifyChangeKeyValue on one
// key and its whole subtree (values changed, subkeys created or deleted, the
// key itself deleted or created again).
//
// Linux: the hive's change token is polled every 200 ms; when it has moved,
// the watched subtree is read and compared with the armed state, so changes
// elsewhere in the hive do not wake the watcher. The watched path need not
// exist: its creation is a change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/registry.h"

namespace talvenor::platform {

inline constexpr std::chrono::milliseconds REGISTRY_POLL_INTERVAL{200};

class RegistryKeyWatch {
 public:
  RegistryKeyWatch(std::shared_ptr<Registry> hive, RootKey root, std::string path,
                   std::chrono::milliseconds poll = REGISTRY_POLL_INTERVAL);
  RegistryKeyWatch(const RegistryKeyWatch&) = delete;
  RegistryKeyWatch& operator=(const RegistryKeyWatch&) = delete;

  // Takes the subtree as it is now as the state later waits compare with.
  // Throws RegistryError when the hive cannot be read.
  void arm();
  // Whether anything in the hive changed since the last arm() (or since the
  // last wait() returned). Throws RegistryError when the hive cannot be read.
  bool moved();

  enum class Result { Changed, Stopped };
  // Waits until the subtree differs from the armed state (Changed: the new
  // state is armed) or stop() is called (Stopped, also when stop() came
  // first). A hive that fails to read during the wait is asked again at the
  // next poll.
  Result wait();
  // Ends the current and every later wait; any thread.
  void stop();

  // The subtree's state as text (for tests): every key path, value name,
  // type and data below the watched key, in order; empty when it is absent.
  std::string subtree_state();

 private:
  std::shared_ptr<Registry> hive_;
  RootKey root_;
  std::string path_;
  std::chrono::milliseconds poll_;
  std::string armed_;
  RegistryChangeToken token_ = 0;
  std::mutex mu_;  // guards stopped_
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace talvenor::platform
