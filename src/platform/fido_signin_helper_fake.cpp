#include "platform/fido_signin_helper_fake.h"

#include <cstring>

namespace talvenor::platform::fido_signin {

void FakeSigninHelper::set_steps(std::vector<FakeSigninStep> steps) {
  std::lock_guard lock(mu_);
  steps_ = std::move(steps);
  next_ = 0;
  cancelled_upto_ = 0;
  starts_ = 0;
  calls_.clear();
  correlations_.clear();
  handed_ = 0;
}

void FakeSigninHelper::set_start_results(std::vector<HRESULT> results, bool no_session) {
  std::lock_guard lock(mu_);
  start_results_ = std::move(results);
  no_session_ = no_session;
}

void FakeSigninHelper::set_cancel_hook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  cancel_hook_ = std::move(hook);
}

std::vector<std::string> FakeSigninHelper::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<GUID> FakeSigninHelper::correlations() const {
  std::lock_guard lock(mu_);
  return correlations_;
}

int FakeSigninHelper::status_calls() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(next_);
}

int FakeSigninHelper::open_sessions() const {
  std::lock_guard lock(mu_);
  return open_;
}

int FakeSigninHelper::buffers_handed() const {
  std::lock_guard lock(mu_);
  return handed_;
}

void FakeSigninHelper::arm_next() {
  SessionSignal signal;
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    if (next_ >= steps_.size()) return;
    const FakeSigninStep& step = steps_[next_];
    if (step.fire) signal = signal_;
    if (step.cancel && cancelled_upto_ <= next_) {
      cancelled_upto_ = next_ + 1;
      cancel = cancel_hook_;
    }
  }
  if (signal) signal();
  if (cancel) cancel();
}

HRESULT FakeSigninHelper::StartFidoAuthenticationSession(SessionSignal event, const GUID* correlation,
                                                         Session* session) {
  if (session == nullptr) return E_POINTER;
  *session = nullptr;
  HRESULT hr = S_OK;
  {
    std::lock_guard lock(mu_);
    calls_.push_back("start");
    if (correlation != nullptr) correlations_.push_back(*correlation);
    if (starts_ < start_results_.size()) hr = start_results_[starts_];
    ++starts_;
    if (hr < 0) return hr;
    if (no_session_) return hr;
    signal_ = std::move(event);
    ++open_;
    *session = reinterpret_cast<Session>(++last_session_);
  }
  arm_next();
  return hr;
}

HRESULT FakeSigninHelper::StartSigningFidoClientData(Session session, DWORD) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back("sign");
    if (session == nullptr) return E_HANDLE;
  }
  arm_next();
  return S_OK;
}

HRESULT FakeSigninHelper::GetFidoAuthenticationSessionStatus(Session session, std::int32_t* auth_status,
                                                             std::uint32_t* retries, const void** info,
                                                             std::int32_t* force_pin) {
  HRESULT hr = S_OK;
  {
    std::lock_guard lock(mu_);
    calls_.push_back("status");
    if (session == nullptr || auth_status == nullptr || retries == nullptr || info == nullptr ||
        force_pin == nullptr) {
      return E_INVALIDARG;
    }
    FakeSigninStep step;
    step.fire = false;
    if (next_ < steps_.size()) step = steps_[next_];
    ++next_;
    hr = step.hr;
    *auth_status = step.auth_status;
    *retries = step.retries;
    *force_pin = step.force_pin;
    info_ = step.info;
    *info = info_.empty() ? nullptr : info_.data();
  }
  arm_next();
  return hr;
}

HRESULT FakeSigninHelper::GetSerializedAuthBuffer(Session session, DWORD, std::uint32_t* cb, void** buffer) {
  HRESULT hr = S_OK;
  {
    std::lock_guard lock(mu_);
    calls_.push_back("buffer");
    if (session == nullptr || cb == nullptr || buffer == nullptr) return E_INVALIDARG;
    *cb = 0;
    *buffer = nullptr;
    const FakeSigninStep* step = next_ > 0 && next_ - 1 < steps_.size() ? &steps_[next_ - 1] : nullptr;
    if (step != nullptr && !step->buffer.empty()) {
      void* block = CoTaskMemAlloc(step->buffer.size());
      if (block == nullptr) return E_OUTOFMEMORY;
      std::memcpy(block, step->buffer.data(), step->buffer.size());
      *buffer = block;
      *cb = static_cast<std::uint32_t>(step->buffer.size());
      ++handed_;
    } else {
      hr = step != nullptr ? step->buffer_hr : FAKE_NOT_READY;
    }
  }
  arm_next();
  return hr;
}

void FakeSigninHelper::CloseFidoAuthenticationSession(Session session) {
  std::lock_guard lock(mu_);
  calls_.push_back("close");
  if (session != nullptr && open_ > 0) --open_;
  signal_ = nullptr;
}

}  // namespace talvenor::platform::fido_signin
