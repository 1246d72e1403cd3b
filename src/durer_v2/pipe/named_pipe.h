// The second host's reader-event pipe: serves talvenor_durer_reader_event_pipe,
// greets every client (HELLO, protocol 2, then the device state), and sends
// a new READERS_CHANGED to all clients on every device event, a KEEPALIVE
// every 30 s and STOPPING at stop. Frames are the reader-event frames
// (json.dumps(msg, indent=4) in MESSAGE_LEN/MESSAGE_START/MESSAGE_END).
//
// Each client has a bounded queue (devices::named_pipe::Outbox) written by
// its own thread; a client joins with HELLO and the state queued first.
// Broadcasts only queue, under the clients' lock; writes wait at most 1 s
// each and hold no lock, so a stalled client holds up no greeting, no other
// client and no caller. A client whose write fails, or whose queue is full,
// is dropped. An account's new connections beyond its rate are closed at
// accept (a burst, then a few a second; root's and the service's own are
// never). At most PIPE_MAX_CLIENTS are served, of one account at most its
// share, and root and the console session's user keep room of their own
// (devices/pipe/client_admission.h); one more is closed before HELLO. A
// client's read side is shut at accept: nothing it sends is queued. Once stop
// began, an accepted client is closed, never registered.
//
// A pipe name another program serves (the first host, a `debug` run) is
// waited for: pipe_name_held (ERROR, with the holder's uid) once, then tries
// 1 s, 2 s, 4 s ... at most a minute apart, and pipe_name_bound once bound;
// so is a pipe folder it must refuse (pipe_folder_refused, once).
// A client's arrival is a debug line; clients are counted per account and
// said in pipe_clients_summary at most once a minute.
//
// Threads: "named_pipe_accept" and "named_pipe_keepalive", owned per start
// with their own stop state and listener; stop() wakes and joins both
// (bounded) and withdraws the bus subscriptions, so each start leaves one.
// "named_pipe_client" per client, owned by the service: stop() joins them
// within PIPE_STOP_WRITE_BUDGET (then cuts their write) and the destructor
// joins what is left.
// Logger "durer_v2.ipc.named_pipe", service="named_pipe".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "devices/manager/events.h"
#include "devices/pipe/client_admission.h"
#include "devices/pipe/pipe_upkeep.h"
#include "durer_v2/orchestrator.h"
#include "platform/pipe.h"

namespace talvenor::durer_v2 {

inline constexpr std::string_view NAMED_PIPE_LOGGER = "durer_v2.ipc.named_pipe";
inline constexpr std::string_view PIPE_NAME = "\\\\.\\pipe\\talvenor_durer_reader_event_pipe";
inline constexpr std::size_t BUFFER_SIZE = 65536;
inline constexpr int KEEPALIVE_INTERVAL = 30;  // seconds
inline constexpr std::chrono::milliseconds PIPE_WRITE_TIMEOUT{1000};
inline constexpr std::chrono::milliseconds PIPE_THREAD_JOIN_BOUND{1000};
// Clients served at once (the first host's limits): a flood of connections
// cannot take the root host's descriptors, nor one account every place.
inline constexpr std::size_t PIPE_MAX_CLIENTS = devices::named_pipe::MAX_CLIENTS;
inline constexpr std::size_t PIPE_MAX_CLIENTS_PER_ACCOUNT = devices::named_pipe::MAX_CLIENTS_PER_ACCOUNT;
inline constexpr std::size_t PIPE_MAX_CLIENTS_UNRESERVED = devices::named_pipe::MAX_CLIENTS_UNRESERVED;
// How long stop() waits for the clients' writers to write what they hold and
// STOPPING (in parallel); a write still waiting then is cut.
inline constexpr std::chrono::milliseconds PIPE_STOP_WRITE_BUDGET{1000};

class NamedPipeService final : public Service, public std::enable_shared_from_this<NamedPipeService> {
 public:
  using Json = nlohmann::ordered_json;
  struct Options {
    const core::Clock* clock = nullptr;        // timestamps and the keepalive wait; null: the system clock
    std::filesystem::path pipe_path;           // empty: the socket of PIPE_NAME
    platform::pipe::SessionProbe has_session;  // empty: logind
    // The HELLO's machine information; empty: cloud::durer_v2::get_machine_info.
    std::function<Json()> machine_info;
    std::size_t max_clients = PIPE_MAX_CLIENTS;
    std::size_t max_clients_per_account = PIPE_MAX_CLIENTS_PER_ACCOUNT;
    std::size_t max_clients_unreserved = PIPE_MAX_CLIENTS_UNRESERVED;
    // Accounts with reserved room; empty: root and the console session's user.
    devices::named_pipe::ClientAdmission::Reserved reserved_user;
    // New connections of one account, and the accounts held to no rate
    // (empty: root and this process's own uid).
    core::AccountRate::Limits admission_rate{.burst = devices::named_pipe::ADMISSION_BURST,
                                             .per_second = devices::named_pipe::ADMISSION_PER_SECOND};
    devices::named_pipe::ClientAdmission::RateExempt rate_exempt;
    std::chrono::milliseconds write_timeout = PIPE_WRITE_TIMEOUT;
    // Binds the listener; empty: platform::pipe::Listener::bind on the pipe path.
    std::function<std::unique_ptr<platform::pipe::Listener>()> bind;
  };

  NamedPipeService();
  explicit NamedPipeService(Options options);
  ~NamedPipeService() override;

  // Needs shared ownership (the bus handlers hold a weak handle).
  void start(const ServiceContext& ctx) override;
  void stop() override;
  // The accept thread of the last start is running.
  std::optional<bool> is_healthy() override;
  // What the accept thread waits for before it can serve: a pipe or locks
  // folder it must refuse, or the name while another program serves it.
  std::optional<std::string> waiting_for() override;

  // `last_event` as the event gives it ({"device_id", "change"}).
  void _on_device_change(const Json& last_event);
  static Json _build_readers(const std::vector<devices::DevicePtr>& devices);
  Json hello() const;
  Json readers_changed(std::optional<Json> last_event) const;
  // `state`: stored as the last state in the same hold that queues it, so a
  // client already connected never keeps an older state than a new one gets.
  void _broadcast(const Json& message, std::shared_ptr<const Json> state = nullptr);
  // One keepalive; while no client is connected none is built and no time read.
  void _keepalive_once();
  // The framed message written whole within PIPE_WRITE_TIMEOUT.
  static bool _send_to_pipe(platform::pipe::Connection& pipe, const Json& message);
  std::shared_ptr<const Json> last_state() const;
  std::size_t client_count() const;
  // Clients holding a place in the admission's counts (accepted, not yet closed).
  std::size_t admitted_clients() const { return admission_.shares().total(); }

  struct Run;
  struct Client;

 private:
  using ClientPtr = std::shared_ptr<Client>;
  void _accept_loop(const std::shared_ptr<Run>& run);
  void _keepalive_loop(const std::shared_ptr<Run>& run);
  void greet(const std::shared_ptr<Run>& run, std::unique_ptr<platform::pipe::Connection> client,
             const devices::named_pipe::ClientAdmission::Account& account);
  void refuse(platform::pipe::Connection& client, const devices::named_pipe::ClientAdmission::Refusal& refusal);
  // A client's writer: its queued messages until its outbox ends.
  void write_queued(Client& client);
  // Joins the writers of dropped clients that have ended.
  void reap_retired();
  void say_tally();
  std::int64_t now() const;
  std::vector<devices::DevicePtr> device_list() const;
  void join_run();

  Options options_;
  const core::Clock* clock_;
  std::filesystem::path path_;
  mutable std::mutex ctx_mu_;  // guards _ctx, last_state_
  std::optional<ServiceContext> _ctx;
  std::shared_ptr<const Json> _last_state_message;
  devices::named_pipe::ClientAdmission admission_;
  devices::named_pipe::ClientTally tally_;  // clients per account, said once a minute
  mutable std::mutex waiting_mu_;  // guards waiting_for_
  std::optional<std::string> waiting_for_;
  mutable std::mutex _lock;  // guards _pipes, retired_; never held over a write
  std::vector<ClientPtr> _pipes;
  std::vector<ClientPtr> retired_;  // dropped clients whose writer is not joined yet
  std::shared_ptr<Run> run_;  // the orchestrator's thread only
};

}  // namespace talvenor::durer_v2
