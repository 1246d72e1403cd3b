// Scripted session changes for tests of session watchers.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/session_changes.h"

namespace talvenor::platform::session_changes {

// The hub of a test: sources made from it see what the test pushes.
class FakeSessionChanges {
 public:
  // Queues a change for the live source (kept until one subscribes).
  void push(Change change);
  // The live source's next process() throws SessionChangesError.
  void lose_connection();
  // subscribe() throws SessionChangesError while set.
  void refuse_subscriptions(bool refuse);

  // A subscriber to hand to the code under test.
  std::function<std::unique_ptr<SessionChangeSource>()> subscriber();

  int subscriptions() const;  // sources made so far
  int open_sources() const;   // sources not yet released
  int waits() const;          // wait() calls so far

 private:
  class Source;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<Change> queue_;
  bool lost_ = false;
  bool refuse_ = false;
  int subscriptions_ = 0;
  int open_ = 0;
  int waits_ = 0;
};

}  // namespace talvenor::platform::session_changes
