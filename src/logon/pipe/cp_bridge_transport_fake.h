// A scripted bridge transport for the logon side's tests: two slots, a
// force-connect that links the badge after a set number of slot reads, and
// failures and missing operations on demand. Every call is counted.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "logon/pipe/cp_bridge_transport.h"

namespace talvenor::logon {

class FakeBridgeTransport final : public BridgeTransport {
 public:
  // Guards everything below; tests may read it while a worker runs.
  mutable std::recursive_mutex mu;
  bool bridge = true;
  std::set<TransportOp> missing;
  BridgeConnInfoView slots;
  // A forced badge takes handle 0 after this many slot reads (-1: never),
  // with this link age.
  int attach_after_reads = 0;
  double attach_age_ms = 10.0;
  bool free_primary_answer = true;
  bool disconnect_answer = true;
  bool fail_lease = false;  // the acquire records its hold, then throws
  bool fail_conn_info = false;
  bool fail_force = false;
  bool fail_cancel = false;
  bool fail_bump = false;
  std::int64_t epoch = 0;
  Json heard = Json::array();
  std::string bridge_id = "C20A1B3C4D5E";
  std::map<std::string, int> calls;
  std::vector<std::string> forced;
  std::vector<std::string> cancelled;
  int lease_depth = 0;

  int count(const std::string& op) const;
  // Puts `mac` on a slot ("primary" or "secondary") with a link age.
  void put(const std::string& slot, const std::string& mac, double age_ms = 5000.0);

  bool offers(TransportOp op) const override;
  bool available() override;
  void acquire_lease() override;
  void release() override;
  BridgeConnInfoView conn_info() override;
  bool holds_primary(const std::string& mac) override;
  bool free_primary_slot(const std::string& keep_mac, double settle_sec = 3.0) override;
  void force_connect_fast(const std::string& mac) override;
  void cancel_force_connect(const std::string& mac) override;
  bool disconnect_badge(const std::string& mac) override;
  std::optional<std::int64_t> bump_card_identity() override;
  std::optional<std::string> served_bridge_id() override;
  void connect_exclusive(const std::string& mac, double timeout) override;
  Json connected_macs() override;
  Json connected_macs_fresh() override;
  Json snapshot() override;

 private:
  void note(const std::string& op);
  Json slot_map() const;
  std::string pending_;
  int reads_since_force_ = 0;
};

}  // namespace talvenor::logon
