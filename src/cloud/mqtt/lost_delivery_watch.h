// Hands a live event back to its owner when the connection that took it
// ends before the broker acknowledged it.
//
// The owner opens a watch on its own thread around the call that hands the
// event over; the publish hooks between the owner and the connection keep
// their plain yes/no. The first event that thread hands to a connected
// session (DurerMqtt::publish_event) within the watch's scope is watched:
// `on_lost` runs once if that connection ends before the PUBACK, and never
// when the PUBACK comes or when publish_event answers false (the owner keeps
// the event itself then). Nothing sends the event again: a lost one is the
// owner's alone.
//
// `on_lost` runs later, on whatever thread ends the connection (its network
// thread mostly), with no lock of the connection held; it must own what it
// uses (copies, weak references) and must not publish.
//
//   {
//     cloud::mqtt::LostDeliveryWatch watch([record, keep] { keep(record); });
//     handed = publisher.publish_event(record);
//   }
#pragma once

#include <functional>

namespace talvenor::cloud::mqtt {

class LostDeliveryWatch {
 public:
  // An empty `on_lost` watches nothing (and hides any outer watch).
  explicit LostDeliveryWatch(std::function<void()> on_lost);
  ~LostDeliveryWatch();
  LostDeliveryWatch(const LostDeliveryWatch&) = delete;
  LostDeliveryWatch& operator=(const LostDeliveryWatch&) = delete;

  // The callback of this thread's innermost watch, taken from it (so only
  // one publication gets it); empty when there is none or it was taken.
  static std::function<void()> take();

 private:
  std::function<void()> on_lost_;
  LostDeliveryWatch* outer_;
};

}  // namespace talvenor::cloud::mqtt
