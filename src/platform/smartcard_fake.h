// In-memory smart-card service for tests: scripted readers and cards.
//
// Behaves as pcsc-lite does where callers can tell: a status-change wait
// returns when a watched state differs from the caller's current state (the
// Plug and Play pseudo-reader compares the reader count in the high 16 bits),
// SCARD_E_TIMEOUT when nothing differs within the time-out, SCARD_E_CANCELLED
// when cancel() hits a wait in progress (a cancel with no wait in progress is
// lost, as in pcsc-lite), and the "no service" code once the service stops.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/smartcard.h"

namespace talvenor::platform::smartcard {

class FakeSmartCard : public SmartCardApi {
 public:
  using Responder = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> command)>;

  FakeSmartCard();
  ~FakeSmartCard() override;

  // Service up (default) or down. Stopping ends every context: waits in
  // progress return `stop_code`, later calls SCARD_E_NO_SERVICE.
  void set_service(bool running, Status stop_code = SCARD_E_NO_SERVICE);
  void add_reader(const std::string& name, std::optional<std::string> parent_serial = std::nullopt);
  void remove_reader(const std::string& name);
  // What reader_instance_id answers for the reader (none by default).
  void set_reader_instance_id(const std::string& reader, std::optional<std::string> instance_id);
  void insert_card(const std::string& reader, std::vector<std::uint8_t> atr = {0x3B, 0x00},
                   Responder responder = nullptr);
  void remove_card(const std::string& reader);
  // The reader reports SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE.
  void set_reader_unavailable(const std::string& reader, bool unavailable);
  // The next list_readers / get_status_change answers `s` once.
  void fail_next_list(Status s);
  void fail_next_status_change(Status s);
  // An unknown reader in a status-change query answers SCARD_E_UNKNOWN_READER
  // instead of the UNKNOWN state.
  void set_unknown_reader_error(bool on);
  // Every connect (other than direct) answers `s` while set; none: normal.
  void set_connect_failure(std::optional<Status> s);
  // Every begin_transaction answers `s` while set; none: normal.
  void set_transaction_failure(std::optional<Status> s);
  // Every transmit answers `s` while set; none: normal.
  void set_transmit_failure(std::optional<Status> s);

  // Card resets. The next `n` transmits on the reader's card answer
  // SCARD_W_RESET_CARD (another client reset it); the card's on_reset callback
  // runs when the first of them is answered, and on every reconnect that resets
  // or powers the card down.
  void script_reset(const std::string& reader, int n);
  void set_on_reset(const std::string& reader, std::function<void()> on_reset);
  // Outcomes of the next connects (share modes other than direct) and
  // reconnects, in order; each is taken once. Unscripted calls succeed with T=1.
  struct Outcome {
    Status status = SCARD_S_SUCCESS;
    std::uint32_t protocol = static_cast<std::uint32_t>(Protocol::T1);
  };
  void script_connect(Outcome outcome);
  void script_reconnect(Outcome outcome);
  // When on, a transmit whose protocol differs from the handle's active
  // protocol answers SCARD_E_PROTO_MISMATCH, as pcsc-lite does.
  void set_strict_protocol(bool on);
  // Every reconnect: its preferred protocols and initialization, in order.
  struct ReconnectCall {
    CardHandle card;
    std::uint32_t preferred_protocols;
    std::uint32_t initialization;
  };
  std::vector<ReconnectCall> reconnects() const;
  // The preferred protocols of every connect (other than direct), in order.
  std::vector<std::uint32_t> connect_protocols() const;

  int status_change_calls() const;
  int list_calls() const;
  int parent_serial_calls() const;
  int open_contexts() const;
  // Card handles not yet disconnected, and transactions begun and not ended.
  int open_cards() const;
  int open_transactions() const;
  int connect_calls() const;
  // The protocol of every transmit, in order.
  std::vector<Protocol> transmit_protocols() const;
  // The disposition of every disconnect of a card handle, in order.
  std::vector<std::uint32_t> dispositions() const;
  int instance_id_calls() const;
  // Threads blocked in a status-change wait right now.
  int waiting() const;
  // Blocks until at least `n` threads wait (real time); false on time-out.
  bool wait_for_waiters(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  Status establish_context(std::uint32_t scope, Context& out) override;
  Status release_context(Context ctx) override;
  Status cancel(Context ctx) override;
  Status list_readers(Context ctx, std::vector<std::string>& out) override;
  Status get_status_change(Context ctx, std::uint32_t timeout_ms, std::span<ReaderState> states) override;
  void wait_for_service(int stop_fd) override;
  std::optional<std::string> reader_parent_serial(Context ctx, const std::string& reader) override;
  std::optional<std::string> reader_instance_id(Context ctx, const std::string& reader) override;
  Status status(CardHandle card, std::vector<std::uint8_t>& atr) override;
  Status connect(Context ctx, const std::string& reader, std::uint32_t share_mode, std::uint32_t preferred_protocols,
                 CardHandle& card, std::uint32_t& active_protocol) override;
  Status transmit(CardHandle card, Protocol protocol, std::span<const std::uint8_t> command,
                  std::vector<std::uint8_t>& response) override;
  Status disconnect(CardHandle card, std::uint32_t disposition) override;
  Status reconnect(CardHandle card, std::uint32_t share_mode, std::uint32_t preferred_protocols,
                   std::uint32_t initialization, std::uint32_t& active_protocol) override;
  Status begin_transaction(CardHandle card) override;
  Status end_transaction(CardHandle card, std::uint32_t disposition) override;

 private:
  struct Reader {
    std::string name;
    std::optional<std::string> serial;
    std::optional<std::string> instance_id;
    bool card = false;
    bool unavailable = false;
    std::vector<std::uint8_t> atr;
    Responder responder;
    int pending_resets = 0;
    std::function<void()> on_reset;
  };
  struct Ctx {
    bool waiting = false;
    bool cancelled = false;
  };
  Reader* find(const std::string& name);
  std::uint32_t state_of(const std::string& name, bool& known);
  void changed();  // mu_ held

  mutable std::mutex mu_;  // guards everything below; pairs with cv_
  mutable std::condition_variable cv_;
  bool running_ = true;
  Status stop_code_ = SCARD_E_NO_SERVICE;
  std::uint64_t generation_ = 0;  // bumped by every change
  std::vector<Reader> readers_;
  std::map<Context, Ctx> contexts_;
  std::map<CardHandle, std::string> cards_;
  std::map<CardHandle, std::uint32_t> card_protocols_;
  std::vector<Outcome> connect_script_;
  std::vector<Outcome> reconnect_script_;
  bool strict_protocol_ = false;
  std::vector<ReconnectCall> reconnects_;
  std::vector<std::uint32_t> connect_protocols_;
  Context next_ctx_ = 0x1000;
  CardHandle next_card_ = 0x2000;
  std::optional<Status> list_failure_;
  std::optional<Status> status_failure_;
  bool unknown_reader_error_ = false;
  std::optional<Status> connect_failure_;
  std::optional<Status> transaction_failure_;
  std::optional<Status> transmit_failure_;
  std::set<CardHandle> transactions_;
  int connect_calls_ = 0;
  std::vector<Protocol> transmit_protocols_;
  std::vector<std::uint32_t> dispositions_;
  int instance_id_calls_ = 0;
  int status_calls_ = 0;
  int list_calls_ = 0;
  int serial_calls_ = 0;
  int waiting_ = 0;
  int service_fd_ = -1;  // eventfd signalled when the service starts
};

}  // namespace talvenor::platform::smartcard
