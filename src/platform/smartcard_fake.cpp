/*
 * Simulates a smart-card service in memory, with one mutex guarding the readers, contexts, card
 * handles, scripts and call records. Test-side calls edit that state, and those that can affect a
 * blocked status wait bump a generation number and wake it; get_status_change then works out its
 * answer again from the start. A client first gets a context, uses it to list, watch and connect,
 * and then works through the card handle that connect returns. Scripted results and standing
 * failures replace the normal answers along the way. Reset callbacks and card responders are
 * copied out under the lock and run after it is released.
 */
#include "platform/smartcard_fake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace talvenor::platform::smartcard {

// Non-blocking, because wait_for_service reads the descriptor even when its poll ended for another
// reason.
FakeSmartCard::FakeSmartCard() : service_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FakeSmartCard::~FakeSmartCard() {
  if (service_fd_ >= 0) ::close(service_fd_);
}

// Waiters compare generation_ with the value they saw before sleeping, so the bump has to come
// with the notify: a bare notify leaves a status wait asleep.
void FakeSmartCard::changed() {
  ++generation_;
  cv_.notify_all();
}

// The pointer aims into readers_, so it holds only while mu_ stays locked and no reader is added
// or removed. Null means no such reader.
FakeSmartCard::Reader* FakeSmartCard::find(const std::string& name) {
  for (Reader& r : readers_) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

void FakeSmartCard::set_service(bool running, Status stop_code) {
  std::lock_guard lk(mu_);
  running_ = running;
  stop_code_ = stop_code;
  if (!running) {
    contexts_.clear();
    cards_.clear();
  } else if (service_fd_ >= 0) {
    // The eventfd keeps its count until it is read, so a start that falls between the running_
    // check and the poll in wait_for_service still ends that poll.
    const std::uint64_t one = 1;
    (void)!::write(service_fd_, &one, sizeof one);
  }
  changed();
}

void FakeSmartCard::add_reader(const std::string& name, std::optional<std::string> parent_serial) {
  std::lock_guard lk(mu_);
  // A second add under the same name is ignored and keeps the first reader's card, serial and
  // scripts.
  if (find(name)) return;
  // Positional, so it must follow the field order of Reader; pending_resets and on_reset keep
  // their defaults.
  readers_.push_back(Reader{name, std::move(parent_serial), std::nullopt, false, false, {}, nullptr});
  changed();
}

void FakeSmartCard::remove_reader(const std::string& name) {
  std::lock_guard lk(mu_);
  // Handles open on the reader stay in cards_; with the reader gone, transmit, reconnect and
  // status answer SCARD_W_REMOVED_CARD for them.
  std::erase_if(readers_, [&](const Reader& r) { return r.name == name; });
  changed();
}

// Inserting over a card that is already present swaps the ATR and responder, but the state stays
// PRESENT, so a caller that already knows that state sees no event. Pending resets and on_reset
// belong to the reader and survive the swap.
void FakeSmartCard::insert_card(const std::string& reader, std::vector<std::uint8_t> atr, Responder responder) {
  std::lock_guard lk(mu_);
  if (Reader* r = find(reader)) {
    r->card = true;
    r->atr = std::move(atr);
    r->responder = std::move(responder);
  }
  changed();
}

void FakeSmartCard::remove_card(const std::string& reader) {
  std::lock_guard lk(mu_);
  if (Reader* r = find(reader)) {
    r->card = false;
    // Drops the handles opened on this card, so a card inserted later cannot be reached through an
    // old handle.
    std::erase_if(cards_, [&](const auto& kv) { return kv.second == reader; });
  }
  changed();
}

void FakeSmartCard::set_reader_unavailable(const std::string& reader, bool unavailable) {
  std::lock_guard lk(mu_);
  if (Reader* r = find(reader)) r->unavailable = unavailable;
  changed();
}

void FakeSmartCard::fail_next_list(Status s) {
  std::lock_guard lk(mu_);
  list_failure_ = s;
}

void FakeSmartCard::fail_next_status_change(Status s) {
  std::lock_guard lk(mu_);
  status_failure_ = s;
  // Wakes a wait already in progress so that it can take the failure. With several waits, the
  // first to get the lock takes it and the others carry on.
  changed();
}

void FakeSmartCard::set_unknown_reader_error(bool on) {
  std::lock_guard lk(mu_);
  unknown_reader_error_ = on;
}

int FakeSmartCard::status_change_calls() const {
  std::lock_guard lk(mu_);
  return status_calls_;
}
int FakeSmartCard::list_calls() const {
  std::lock_guard lk(mu_);
  return list_calls_;
}
int FakeSmartCard::parent_serial_calls() const {
  std::lock_guard lk(mu_);
  return serial_calls_;
}
int FakeSmartCard::open_contexts() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(contexts_.size());
}
int FakeSmartCard::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

bool FakeSmartCard::wait_for_waiters(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // A waiter raises waiting_ under mu_ and gives the lock up only by sleeping, so once this
  // returns true, a change made by the caller reaches a thread that is really waiting.
  return cv_.wait_for(lk, timeout, [&] { return waiting_ >= n; });
}

Status FakeSmartCard::establish_context(std::uint32_t, Context& out) {
  std::lock_guard lk(mu_);
  out = 0;
  if (!running_) return SCARD_E_NO_SERVICE;
  out = next_ctx_++;
  contexts_[out] = Ctx{};
  return SCARD_S_SUCCESS;
}

Status FakeSmartCard::release_context(Context ctx) {
  std::lock_guard lk(mu_);
  // Stopping the service clears contexts_, so an old context gets SCARD_E_NO_SERVICE while it is
  // down and SCARD_E_INVALID_HANDLE after a restart.
  if (contexts_.erase(ctx) == 0) return running_ ? SCARD_E_INVALID_HANDLE : SCARD_E_NO_SERVICE;
  // Wakes a wait running on this context, which then finds the context gone and returns
  // SCARD_E_INVALID_HANDLE.
  changed();
  return SCARD_S_SUCCESS;
}

Status FakeSmartCard::cancel(Context ctx) {
  std::lock_guard lk(mu_);
  auto it = contexts_.find(ctx);
  if (it == contexts_.end()) return SCARD_E_INVALID_HANDLE;
  if (it->second.waiting) {
    // The flag alone would not end the wait; changed() wakes it, and the next pass of its loop
    // clears the flag and returns.
    it->second.cancelled = true;
    changed();
  }
  return SCARD_S_SUCCESS;
}

Status FakeSmartCard::list_readers(Context ctx, std::vector<std::string>& out) {
  std::lock_guard lk(mu_);
  ++list_calls_;
  out.clear();
  if (!running_) return SCARD_E_NO_SERVICE;
  if (!contexts_.contains(ctx)) return SCARD_E_INVALID_HANDLE;
  // Checked after the service and context, so a call that fails on those leaves the scripted
  // failure for the next one.
  if (list_failure_) {
    const Status s = *list_failure_;
    list_failure_.reset();
    return s;
  }
  if (readers_.empty()) return SCARD_E_NO_READERS_AVAILABLE;
  for (const Reader& r : readers_) out.push_back(r.name);
  return SCARD_S_SUCCESS;
}

// For the Plug and Play name the result is a count, not flags: three readers give 3 << 16, or
// 0x30000. `known` turns false only for a named reader that is not in the list.
std::uint32_t FakeSmartCard::state_of(const std::string& name, bool& known) {
  known = true;
  if (name == PNP_READER) return static_cast<std::uint32_t>(readers_.size()) << 16;
  const Reader* r = find(name);
  if (!r) {
    known = false;
    return SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE;
  }
  // Unavailable wins over the card flag, so an inserted card shows as PRESENT again only once the
  // reader is made available.
  if (r->unavailable) return SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE;
  return r->card ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
}

Status FakeSmartCard::get_status_change(Context ctx, std::uint32_t timeout_ms, std::span<ReaderState> states) {
  std::unique_lock lk(mu_);
  ++status_calls_;
  // Fixed once, so wakes that bring no relevant change do not extend the time-out: a 500 ms wait
  // woken after 200 ms has 300 ms left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Tested before the context lookup, because a stop also clears contexts_ and the wait would
    // otherwise report an invalid handle instead of the stop code.
    if (!running_) return stop_code_;
    auto it = contexts_.find(ctx);
    if (it == contexts_.end()) return SCARD_E_INVALID_HANDLE;
    if (it->second.cancelled) {
      it->second.cancelled = false;
      return SCARD_E_CANCELLED;
    }
    if (status_failure_) {
      const Status s = *status_failure_;
      status_failure_.reset();
      return s;
    }
    bool any = false;
    for (ReaderState& st : states) {
      bool known = true;
      const std::uint32_t now = state_of(st.reader, known);
      if (!known && unknown_reader_error_) return SCARD_E_UNKNOWN_READER;
      // Callers may pass the last event_state back as current_state, so the CHANGED bit is masked
      // off first. With EMPTY known and a card inserted, the answer is PRESENT | CHANGED; passing
      // that back compares equal and the call waits.
      const std::uint32_t current = st.current_state & ~SCARD_STATE_CHANGED;
      // The pseudo-reader compares counts only: 2 << 16 against three readers differs whatever the
      // low bits hold. For a named reader the whole word must match, so any extra flag from the
      // caller counts as a difference.
      const bool differs = st.reader == PNP_READER ? (current >> 16) != (now >> 16) : current != now;
      st.event_state = differs ? (now | SCARD_STATE_CHANGED) : now;
      if (const Reader* r = find(st.reader); r && r->card) {
        st.atr_length = static_cast<std::uint32_t>(std::min(r->atr.size(), MAX_ATR_SIZE));
        std::copy_n(r->atr.begin(), st.atr_length, st.atr.begin());
      } else {
        st.atr_length = 0;
      }
      any = any || differs;
    }
    if (any) return SCARD_S_SUCCESS;
    // A zero time-out is a poll: the event states are filled in, but the thread never sleeps.
    if (timeout_ms == 0) return SCARD_E_TIMEOUT;
    // Read under the same lock as the check above, so no change can slip in between the check and
    // the sleep.
    const std::uint64_t gen = generation_;
    auto& c = contexts_[ctx];
    c.waiting = true;
    ++waiting_;
    // This is for wait_for_waiters. Other status waits share cv_ but sleep on, since generation_
    // has not moved.
    cv_.notify_all();
    auto woken = [&] { return generation_ != gen; };
    bool timed_out = false;
    if (timeout_ms == INFINITE_TIMEOUT) {
      cv_.wait(lk, woken);
    } else {
      // The result is that of the predicate, so a change that lands right at the deadline gets
      // another pass instead of a time-out.
      timed_out = !cv_.wait_until(lk, deadline, woken);
    }
    --waiting_;
    // The context may have been released or cleared during the sleep, so it is looked up again;
    // using `c` here could touch an erased entry, and operator[] would bring the context back.
    if (auto again = contexts_.find(ctx); again != contexts_.end()) again->second.waiting = false;
    if (timed_out) return SCARD_E_TIMEOUT;
  }
}

void FakeSmartCard::wait_for_service(int stop_fd) {
  {
    std::lock_guard lk(mu_);
    // The lock is dropped before the poll, or set_service could not get in to start the service.
    if (running_) return;
  }
  pollfd fds[2] = {{stop_fd, POLLIN, 0}, {service_fd_, POLLIN, 0}};
  ::poll(fds, 2, static_cast<int>(SERVICE_WAIT_LIMIT.count()));
  // Resets the count so that this start does not end a later wait at once. The method does not
  // tell why it returned, so a caller has to try the service again to find out.
  std::uint64_t v = 0;
  (void)!::read(service_fd_, &v, sizeof v);
}

std::optional<std::string> FakeSmartCard::reader_parent_serial(Context ctx, const std::string& reader) {
  std::lock_guard lk(mu_);
  ++serial_calls_;
  if (!running_ || !contexts_.contains(ctx)) return std::nullopt;
  const Reader* r = find(reader);
  if (!r) return std::nullopt;
  return r->serial;
}

namespace {
// Unscripted connects and reconnects settle on T=1, whatever was asked for.
std::uint32_t default_protocol(std::uint32_t) { return static_cast<std::uint32_t>(Protocol::T1); }
}  // namespace

Status FakeSmartCard::connect(Context ctx, const std::string& reader, std::uint32_t share_mode,
                              std::uint32_t preferred_protocols, CardHandle& card, std::uint32_t& active_protocol) {
  std::lock_guard lk(mu_);
  card = 0;
  active_protocol = 0;
  if (!running_) return SCARD_E_NO_SERVICE;
  if (!contexts_.contains(ctx)) return SCARD_E_INVALID_HANDLE;
  const Reader* r = find(reader);
  if (!r) return SCARD_E_UNKNOWN_READER;
  // Counted only once the service, context and reader have checked out, so earlier failures do not
  // show in connect_calls.
  ++connect_calls_;
  if (!r->card && share_mode != SCARD_SHARE_DIRECT) return SCARD_E_NO_SMARTCARD;
  // Returns ahead of the script, so scripted outcomes stay queued while this failure is set.
  if (connect_failure_ && share_mode != SCARD_SHARE_DIRECT) return *connect_failure_;
  std::uint32_t protocol = 0;
  if (share_mode != SCARD_SHARE_DIRECT) {
    connect_protocols_.push_back(preferred_protocols);
    Outcome outcome{SCARD_S_SUCCESS, default_protocol(preferred_protocols)};
    if (!connect_script_.empty()) {
      outcome = connect_script_.front();
      connect_script_.erase(connect_script_.begin());
    }
    // A scripted failure has used up its entry and leaves both `card` and `active_protocol` at 0.
    if (outcome.status != SCARD_S_SUCCESS) return outcome.status;
    protocol = outcome.protocol;
  }
  card = next_card_++;
  cards_[card] = reader;
  // A direct connect stores 0 here, which exempts the handle from the strict protocol check in
  // transmit until a successful reconnect sets a protocol.
  card_protocols_[card] = protocol;
  active_protocol = protocol;
  return SCARD_S_SUCCESS;
}

Status FakeSmartCard::reconnect(CardHandle card, std::uint32_t, std::uint32_t preferred_protocols,
                                std::uint32_t initialization, std::uint32_t& active_protocol) {
  std::function<void()> on_reset;
  Status result = SCARD_S_SUCCESS;
  {
    std::lock_guard lk(mu_);
    active_protocol = 0;
    // Recorded before any check, so reconnects() also lists the calls that fail.
    reconnects_.push_back({card, preferred_protocols, initialization});
    if (!running_) return SCARD_E_NO_SERVICE;
    auto it = cards_.find(card);
    if (it == cards_.end()) return SCARD_E_INVALID_HANDLE;
    Reader* r = find(it->second);
    if (!r || !r->card) return SCARD_W_REMOVED_CARD;
    Outcome outcome{SCARD_S_SUCCESS, default_protocol(preferred_protocols)};
    if (!reconnect_script_.empty()) {
      outcome = reconnect_script_.front();
      reconnect_script_.erase(reconnect_script_.begin());
    }
    result = outcome.status;
    // On a scripted failure the handle stays open with its old protocol, and the callback does not
    // run.
    if (result == SCARD_S_SUCCESS) {
      card_protocols_[card] = outcome.protocol;
      active_protocol = outcome.protocol;
      if (initialization != SCARD_LEAVE_CARD) on_reset = r->on_reset;
    }
  }
  if (on_reset) on_reset();  // outside the lock: it may call back into the fake
  return result;
}

Status FakeSmartCard::transmit(CardHandle card, Protocol protocol, std::span<const std::uint8_t> command,
                               std::vector<std::uint8_t>& response) {
  Responder responder;
  std::function<void()> on_reset;
  bool reset = false;
  {
    std::lock_guard lk(mu_);
    response.clear();
    auto it = cards_.find(card);
    if (it == cards_.end()) return SCARD_E_INVALID_HANDLE;
    Reader* r = find(it->second);
    if (!r || !r->card) return SCARD_W_REMOVED_CARD;
    // Recorded before the failure, mismatch and reset checks, so transmits they turn away are
    // listed too.
    transmit_protocols_.push_back(protocol);
    if (transmit_failure_) return *transmit_failure_;
    const std::uint32_t active = card_protocols_[card];
    if (strict_protocol_ && active != 0 && active != static_cast<std::uint32_t>(protocol)) {
      return SCARD_E_PROTO_MISMATCH;
    }
    // After script_reset(reader, 2), two transmits answer SCARD_W_RESET_CARD without reaching the
    // responder and the third gets through. A reconnect does not lower the count.
    if (r->pending_resets > 0) {
      reset = true;
      --r->pending_resets;
      on_reset = r->on_reset;
    } else {
      responder = r->responder;
    }
  }
  if (reset) {
    if (on_reset) on_reset();  // outside the lock: it may call back into the fake
    return SCARD_W_RESET_CARD;
  }
  // Runs unlocked, so a responder may call back into the fake, and transmits on different threads
  // may run it at the same time. A card without a responder gives these two bytes for every
  // command.
  response = responder ? responder(command) : std::vector<std::uint8_t>{0x6D, 0x00};
  return SCARD_S_SUCCESS;
}

std::optional<std::string> FakeSmartCard::reader_instance_id(Context ctx, const std::string& reader) {
  std::lock_guard lk(mu_);
  ++instance_id_calls_;
  if (!running_ || !contexts_.contains(ctx)) return std::nullopt;
  const Reader* r = find(reader);
  if (!r) return std::nullopt;
  return r->instance_id;
}

Status FakeSmartCard::status(CardHandle card, std::vector<std::uint8_t>& atr) {
  std::lock_guard lk(mu_);
  atr.clear();
  auto it = cards_.find(card);
  if (it == cards_.end()) return SCARD_E_INVALID_HANDLE;
  const Reader* r = find(it->second);
  if (!r || !r->card) return SCARD_W_REMOVED_CARD;
  atr = r->atr;
  return SCARD_S_SUCCESS;
}

void FakeSmartCard::set_reader_instance_id(const std::string& reader, std::optional<std::string> instance_id) {
  std::lock_guard lk(mu_);
  // An unknown reader is ignored, so add the reader first. Waiters are not woken, because state_of
  // does not use the id.
  if (Reader* r = find(reader)) r->instance_id = std::move(instance_id);
}

std::vector<std::uint32_t> FakeSmartCard::dispositions() const {
  std::lock_guard lk(mu_);
  return dispositions_;
}

int FakeSmartCard::instance_id_calls() const {
  std::lock_guard lk(mu_);
  return instance_id_calls_;
}

Status FakeSmartCard::disconnect(CardHandle card, std::uint32_t disposition) {
  std::lock_guard lk(mu_);
  // Must come before the erase: only a handle still open is recorded, so a second disconnect adds
  // nothing and returns SCARD_E_INVALID_HANDLE.
  if (cards_.contains(card)) dispositions_.push_back(disposition);
  transactions_.erase(card);
  card_protocols_.erase(card);
  return cards_.erase(card) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

Status FakeSmartCard::begin_transaction(CardHandle card) {
  std::lock_guard lk(mu_);
  if (!cards_.contains(card)) return SCARD_E_INVALID_HANDLE;
  if (transaction_failure_) return *transaction_failure_;
  // A set holds each handle once, so two begins are undone by one end and a second end answers
  // SCARD_E_NOT_TRANSACTED. Transactions on other handles are not held up.
  transactions_.insert(card);
  return SCARD_S_SUCCESS;
}

Status FakeSmartCard::end_transaction(CardHandle card, std::uint32_t) {
  std::lock_guard lk(mu_);
  if (!cards_.contains(card)) return SCARD_E_INVALID_HANDLE;
  return transactions_.erase(card) ? SCARD_S_SUCCESS : SCARD_E_NOT_TRANSACTED;
}

void FakeSmartCard::set_connect_failure(std::optional<Status> s) {
  std::lock_guard lk(mu_);
  connect_failure_ = s;
}

void FakeSmartCard::set_transaction_failure(std::optional<Status> s) {
  std::lock_guard lk(mu_);
  transaction_failure_ = s;
}

void FakeSmartCard::set_transmit_failure(std::optional<Status> s) {
  std::lock_guard lk(mu_);
  transmit_failure_ = s;
}

int FakeSmartCard::open_cards() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(cards_.size());
}

int FakeSmartCard::open_transactions() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(transactions_.size());
}

void FakeSmartCard::script_reset(const std::string& reader, int n) {
  std::lock_guard lk(mu_);
  // Replaces the count rather than adding to it: 3 followed by 1 leaves one reset, and 0 cancels
  // those pending.
  if (Reader* r = find(reader)) r->pending_resets = n;
}

void FakeSmartCard::set_on_reset(const std::string& reader, std::function<void()> on_reset) {
  std::lock_guard lk(mu_);
  if (Reader* r = find(reader)) r->on_reset = std::move(on_reset);
}

void FakeSmartCard::script_connect(Outcome outcome) {
  std::lock_guard lk(mu_);
  // The queue is not tied to a reader: the next non-direct connect that gets past the card and
  // failure checks takes the front entry, whichever reader it names.
  connect_script_.push_back(outcome);
}

void FakeSmartCard::script_reconnect(Outcome outcome) {
  std::lock_guard lk(mu_);
  reconnect_script_.push_back(outcome);
}

void FakeSmartCard::set_strict_protocol(bool on) {
  std::lock_guard lk(mu_);
  strict_protocol_ = on;
}

// Returns a copy made under the lock, so a test can read it while other threads go on calling.
std::vector<FakeSmartCard::ReconnectCall> FakeSmartCard::reconnects() const {
  std::lock_guard lk(mu_);
  return reconnects_;
}

std::vector<std::uint32_t> FakeSmartCard::connect_protocols() const {
  std::lock_guard lk(mu_);
  return connect_protocols_;
}

int FakeSmartCard::connect_calls() const {
  std::lock_guard lk(mu_);
  return connect_calls_;
}

std::vector<Protocol> FakeSmartCard::transmit_protocols() const {
  std::lock_guard lk(mu_);
  return transmit_protocols_;
}

}  // namespace talvenor::platform::smartcard
