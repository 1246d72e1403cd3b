// A scripted sign-in library: one table of status steps that the FIDO
// ceremony walks (busy retries, arm endings, budgets, a cancel before any
// wait), with every call recorded.
//
// Step i answers the i-th GetFidoAuthenticationSessionStatus call. Its `fire`
// and `cancel` act on the wait before that call: when the previous call of
// the fake returns (a session start, a status call, a buffer call, an arm),
// the next step's `fire` sets the session event and its `cancel` runs the
// cancel hook (once). Past the end of the table the status is S_OK with
// status 0 and no news.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fido_signin_helper.h"

namespace talvenor::platform::fido_signin {

// The library's "not ready yet" status, never counted as a failure.
inline constexpr std::int32_t FAKE_NOT_READY = static_cast<std::int32_t>(0x80048571u);

struct FakeSigninStep {
  bool fire = true;     // the session event is set before this step's wait
  bool cancel = false;  // the cancel hook runs before this step's wait
  HRESULT hr = S_OK;    // the status call's result
  std::int32_t auth_status = 0;
  std::uint32_t retries = 0;
  std::vector<std::uint8_t> info;  // non-empty: the info pointer shows these bytes
  std::int32_t force_pin = 0;
  // GetSerializedAuthBuffer after this step: a non-empty buffer is handed
  // over (task memory) with S_OK; otherwise buffer_hr and no buffer.
  std::vector<std::uint8_t> buffer;
  HRESULT buffer_hr = FAKE_NOT_READY;
};

class FakeSigninHelper final : public SigninHelper {
 public:
  FakeSigninHelper() = default;
  explicit FakeSigninHelper(std::vector<FakeSigninStep> steps) : steps_(std::move(steps)) {}

  // A new script; the call log, the correlations and the start results'
  // position begin again.
  void set_steps(std::vector<FakeSigninStep> steps);
  // Results of successive session starts (S_OK once these are used up);
  // `no_session` makes a successful start give no session.
  void set_start_results(std::vector<HRESULT> results, bool no_session = false);
  void set_cancel_hook(std::function<void()> hook);

  Binding binding() { return Binding{this, 0, false}; }

  // Call names in order: "start", "sign", "status", "buffer", "close".
  std::vector<std::string> calls() const;
  std::vector<GUID> correlations() const;
  int status_calls() const;
  int open_sessions() const;
  // Buffers handed over (task memory the caller owns).
  int buffers_handed() const;

  HRESULT StartFidoAuthenticationSession(SessionSignal event, const GUID* correlation, Session* session) override;
  HRESULT StartSigningFidoClientData(Session session, DWORD flags) override;
  HRESULT GetFidoAuthenticationSessionStatus(Session session, std::int32_t* auth_status, std::uint32_t* retries,
                                             const void** info, std::int32_t* force_pin) override;
  HRESULT GetSerializedAuthBuffer(Session session, DWORD kind, std::uint32_t* cb, void** buffer) override;
  void CloseFidoAuthenticationSession(Session session) override;

 private:
  // Applies the next step's pre-wait effects; called with mu_ released.
  void arm_next();

  mutable std::mutex mu_;  // guards everything below
  std::vector<FakeSigninStep> steps_;
  std::size_t next_ = 0;            // the next status call's step
  std::size_t cancelled_upto_ = 0;  // steps below this ran their cancel
  std::vector<HRESULT> start_results_;
  std::size_t starts_ = 0;
  bool no_session_ = false;
  std::function<void()> cancel_hook_;
  SessionSignal signal_;
  std::vector<std::string> calls_;
  std::vector<GUID> correlations_;
  int open_ = 0;
  int handed_ = 0;
  std::uintptr_t last_session_ = 0;
  std::vector<std::uint8_t> info_;  // what the info pointer shows
};

// A binding that failed: the library missing (load error) or incomplete.
inline Binding UnboundSigninHelper(DWORD load_error = ERROR_MOD_NOT_FOUND, bool missing_export = false) {
  return Binding{nullptr, missing_export ? 0 : load_error, missing_export};
}

}  // namespace talvenor::platform::fido_signin
