/*
 * Keeps a thread's watches as a linked stack: construction pushes, destruction pops, and take()
 * empties the top watch's callback.
 */
#include "cloud/mqtt/lost_delivery_watch.h"

#include <utility>

namespace talvenor::cloud::mqtt {

namespace {
thread_local LostDeliveryWatch* innermost = nullptr;
}  // namespace

LostDeliveryWatch::LostDeliveryWatch(std::function<void()> on_lost) : on_lost_(std::move(on_lost)), outer_(innermost) {
  innermost = this;
}

LostDeliveryWatch::~LostDeliveryWatch() { innermost = outer_; }

std::function<void()> LostDeliveryWatch::take() {
  if (innermost == nullptr) return {};
  std::function<void()> cb;
  // Swapping leaves the watch's function empty for certain; a move need not.
  cb.swap(innermost->on_lost_);
  return cb;
}

}  // namespace talvenor::cloud::mqtt
