// The two device probes: FIDO HID interfaces from the device tree, the
// maker's readers from the smart-card service.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge_hid_topology.h"
#include "core/pytext.h"
#include "local/local_probes_machine.h"
#include "local/local_system.h"
#include "logon/presence/cp_presence_lock.h"

namespace talvenor::local::local_setup {

namespace {

namespace sc = platform::smartcard;

// One reading of the device tree, so that the walks of one probe call see the
// same machine and do not read sysfs again for every interface.
class SnapshotTree final : public platform::DeviceTree {
 public:
  explicit SnapshotTree(std::vector<platform::DeviceNode> nodes) : nodes_(std::move(nodes)) {}
  std::vector<platform::DeviceNode> nodes() override { return nodes_; }
  const std::vector<platform::DeviceNode>& held() const { return nodes_; }
  // Read-only: nothing is switched.
  int reenumerate(std::string_view) override { return platform::CR_NOT_SUPPORTED; }
  platform::RestartOutcome restart(std::string_view) override { return {false, "read-only snapshot"}; }
  std::optional<std::string> path_to_instance_id(std::string_view) override { return std::nullopt; }

 private:
  std::vector<platform::DeviceNode> nodes_;
};

// The device status the configuration manager would report for a present
// node: started, with DN_HAS_PROBLEM and the number when it has one.
struct DevNodeStatus {
  std::uint32_t status = 0;
  std::uint32_t problem = 0;
};

DevNodeStatus status_of(const platform::DeviceNode& node) {
  DevNodeStatus s{DN_STARTED, 0};
  if (node.problem != 0) {
    s.status |= DN_HAS_PROBLEM;
    s.problem = static_cast<std::uint32_t>(node.problem);
  }
  return s;
}

Record interface_record(SnapshotTree& tree, const platform::DeviceNode& node) {
  const DevNodeStatus st = status_of(node);
  const bool fido = std::any_of(node.hardware_ids.begin(), node.hardware_ids.end(), [](const std::string& id) {
    return bridge::upper_id(id).find(FIDO_USAGE_PAGE) != std::string::npos;
  });
  const auto composite = bridge::walk_to_composite(tree, bridge::upper_id(node.instance_id), BRIDGE_VIDPID);
  std::string serial;
  if (composite) serial = norm_serial(std::string_view(*composite).substr(composite->rfind('\\') + 1));
  Record r = Record::object();
  r["bridge"] = std::move(serial);
  r["fido"] = fido;
  r["working"] = (st.status & DN_STARTED) != 0 && (st.status & DN_HAS_PROBLEM) == 0;
  r["problem"] = (st.status & DN_HAS_PROBLEM) != 0 ? Record(st.problem) : Record(nullptr);
  return r;
}

}  // namespace

Record fido_interfaces(platform::DeviceTree& tree) {
  // A tree that cannot be listed is the configuration manager that cannot be loaded.
  if (!tree.listable()) return nullptr;
  try {
    SnapshotTree snapshot(tree.nodes());
    Record out = Record::array();
    // The "HID" enumerator's present devices, in the tree's order.
    for (const auto& node : snapshot.held()) {
      if (node.kind != platform::DeviceNodeKind::hid) continue;
      if (!bridge::upper_id(node.instance_id).starts_with(FIDO_INSTANCE_PREFIX)) continue;
      out.push_back(interface_record(snapshot, node));
    }
    return out;
  } catch (...) {
    logger().log_exception(core::logging::DEBUG, "local_setup: FIDO interfaces unreadable");
    return nullptr;
  }
}

Record fido_interfaces() {
  return fido_interfaces(platform::process_device_tree());
}

Record talvenor_readers_detail(sc::SmartCardApi& api) {
  // pcsc-lite is always linked, so the bindings are always there.
  sc::Context ctx = 0;
  try {
    const sc::Status est = api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx);
    if (sc::is_no_readers(est)) return Record::array();
    if (est != sc::SCARD_S_SUCCESS) return nullptr;
    // From here the context is released on every way out.
    struct Release {
      sc::SmartCardApi& api;
      sc::Context ctx;
      ~Release() {
        try {
          api.release_context(ctx);
        } catch (...) {
          // Nothing is left to do about a context that will not go.
        }
      }
    } release{api, ctx};

    std::vector<std::string> names;
    const sc::Status listed = api.list_readers(ctx, names);
    if (sc::is_no_readers(listed)) return Record::array();
    if (listed != sc::SCARD_S_SUCCESS) return nullptr;
    std::vector<sc::ReaderState> states;
    for (auto& name : names) {
      if (core::pytext::lower(name).find(logon::cp_presence_lock::READER_MARK) == std::string::npos) continue;
      sc::ReaderState s;
      s.reader = std::move(name);
      s.current_state = sc::SCARD_STATE_UNAWARE;
      states.push_back(std::move(s));
    }
    if (states.empty()) return Record::array();

    // A time-out of 0: the report never waits for a card or a reader.
    const bool valid = api.get_status_change(ctx, 0, states) == sc::SCARD_S_SUCCESS;
    Record out = Record::array();
    for (const auto& s : states) {
      Record r = Record::object();
      r["name"] = s.reader;
      r["card_present"] = valid ? Record((s.event_state & sc::SCARD_STATE_PRESENT) != 0) : Record(nullptr);
      const auto serial = api.reader_parent_serial(ctx, s.reader);
      r["bridge"] = serial ? Record(*serial) : Record(nullptr);
      r["aux"] = logon::cp_presence_lock::is_aux_reader(s.reader);
      out.push_back(std::move(r));
    }
    return out;
  } catch (...) {
    // The context was released on the way out.
    logger().log_exception(core::logging::DEBUG, "local_setup: reader enumeration failed");
    return nullptr;
  }
}

Record talvenor_readers_detail() { return talvenor_readers_detail(sc::system_smartcard()); }

}  // namespace talvenor::local::local_setup
