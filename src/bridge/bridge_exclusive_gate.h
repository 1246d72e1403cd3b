// The process-wide bridge exclusive gate: one counted hold per holder over the
// three quiet layers that bridge work needs (the bridge service's exclusive
// period, every bridge's advertisement monitor, and the management channel's
// pullers-paused latch). Those layers are plain on/off states; the gate counts
// the holders so that the last release, not the first, lets them go.
//
//   ExclusiveGate::instance().acquire(this, layers, log);   // every time: renews expiries
//   ...
//   ExclusiveGate::instance().release(this, layers, log);   // last holder: resumes all
//
// Every acquire runs the quiet steps again (this renews the period's and the
// latch's expiry); a holder counts once however often it acquires. A release
// of a holder that holds nothing does nothing. The last release undoes every
// pause with the layers that made it (each holder's own channel and service),
// not with its own. The steps run outside the gate's mutex; a last release
// running its undo steps holds back new acquires until it is done, so a new
// hold is never undone by an older release.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace talvenor::core::logging {
class Logger;
}

namespace talvenor::bridge {

class BridgeAdvertisementMonitor;
class BridgeService;
class MgmtChannel;

// Capabilities a monitor of the bridge service's table may offer beside its
// service interface; found by dynamic_cast, a missing one is passed over.
class PausableMonitor {
 public:
  virtual ~PausableMonitor() = default;
  // Set or clear the monitor's paused state; return at once.
  virtual void pause() = 0;
  virtual void resume() = 0;
};
class AdvCacheHolder {
 public:
  virtual ~AdvCacheHolder() = default;
  // The monitor whose advertisement cache readers copy under its mutex.
  virtual const BridgeAdvertisementMonitor* cache_monitor() const = 0;
};

// The layers one holder quiets. An empty function is a layer not offered.
struct QuietLayers {
  std::function<void()> begin_exclusive;
  std::function<void()> end_exclusive;
  // (connection id, its monitor or null) of every usable bridge, in table order.
  // May throw; the error reaches acquire's caller after the period began.
  std::function<std::vector<std::pair<std::string, std::shared_ptr<PausableMonitor>>>()> monitors;
  // The monitor filed under a connection id now, or null.
  std::function<std::shared_ptr<PausableMonitor>(const std::string& id)> monitor_now;
  std::function<int()> pause_pullers;
  std::function<void()> resume_pullers;
};

// The layers of a bridge service held weakly (a gone service offers no period
// and no monitors) and of `channel`: the monitors of the bridges that have a
// connection, in table order, and the monitor filed under an id now.
QuietLayers service_quiet_layers(std::weak_ptr<BridgeService> service, MgmtChannel& channel);

class ExclusiveGate {
 public:
  ExclusiveGate() = default;
  ExclusiveGate(const ExclusiveGate&) = delete;
  ExclusiveGate& operator=(const ExclusiveGate&) = delete;

  // The one gate of the process.
  static ExclusiveGate& instance();

  // Records `holder` (once) with its layers and runs the quiet steps. Failures
  // of a step are logged at debug level on `log` and passed over; only an
  // error of listing the monitors propagates (the hold stays recorded, the
  // pullers unpaused): the caller releases on that path too.
  void acquire(const void* holder, const QuietLayers& layers, core::logging::Logger& log);
  // Drops `holder`'s hold; the last one resumes the pullers, every monitor the
  // gate paused (as filed now) and ends the period, each with the layers of
  // the holder that quieted it. No hold: nothing happens. `layers` is not
  // used: a holder's layers are the ones it acquired with.
  void release(const void* holder, const QuietLayers& layers, core::logging::Logger& log);

  bool held_by(const void* holder) const;
  std::size_t holders() const;
  std::set<std::string> paused_ids() const;

 private:
  // What one holder quieted: its layers and the monitors it paused.
  struct Quieted {
    QuietLayers layers;
    std::set<std::string> paused_ids;
  };
  static void undo(const std::vector<Quieted>& quieted, core::logging::Logger& log);

  mutable std::mutex mu_;  // guards the fields below; never held while a layer runs
  std::condition_variable changed_;  // acquiring_ fell or releasing_ ended
  std::set<const void*> holders_;
  // Every holder that quieted since the last full release, also those that
  // have released since: the last release undoes them all.
  std::map<const void*, Quieted> quieted_;
  int acquiring_ = 0;       // acquires running their quiet steps
  bool releasing_ = false;  // a last release running its undo steps
};

}  // namespace talvenor::bridge
