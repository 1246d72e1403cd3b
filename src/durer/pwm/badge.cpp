#include "durer/pwm/badge.h"

#include <openssl/crypto.h>

#include <array>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "core/bytes.h"
#include "core/json.h"
#include "core/pytext.h"
#include "core/threads.h"
#include "durer/wallet/hardware_wallet.h"

namespace talvenor::durer::pwm {

namespace {

std::string answer_text(const WalletJson& answer, const char* key) {
  const WalletJson* v = core::json::member(answer, key);
  return (v != nullptr && v->is_string()) ? v->get<std::string>() : std::string();
}

// A finished worker's handle, joined where it is dropped: in the completion
// posted to the caller's executor, never on the worker itself, which keeps no
// reference to it.
struct RetiredThread {
  explicit RetiredThread(core::NamedThread t) : thread(std::move(t)) {}
  RetiredThread(const RetiredThread&) = delete;
  RetiredThread& operator=(const RetiredThread&) = delete;
  core::NamedThread thread;
  ~RetiredThread() { thread.join(); }
};

}  // namespace

struct BadgeInterface::Worker {
  struct Job {
    Executor ex;
    bool closes = false;
    std::function<std::function<void()>()> run;
  };
  std::mutex mu;  // guards jobs, stopping, thread; pairs with cv
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool stopping = false;  // the interface is going: drop what is queued
  core::NamedThread thread;

  // The worker's body: one job at a time until a close empties the queue.
  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      std::function<void()> completion = job.run();
      std::shared_ptr<RetiredThread> retired;
      if (job.closes) {
        std::lock_guard lock(mu);
        if (jobs.empty() && !stopping) retired = std::make_shared<RetiredThread>(std::move(thread));
      }
      const bool ending = retired != nullptr;
      boost::asio::post(job.ex, [retired = std::move(retired), completion = std::move(completion)]() mutable {
        if (retired) retired->thread.join();
        if (completion) completion();
      });
      if (ending) return;  // nothing of this worker is touched past here
    }
  }
};

namespace badge_detail {

std::string b64url_decode(std::string_view s) {
  std::string padded(s);
  if (const std::size_t r = s.size() % 4; r != 0) padded.append(4 - r, '=');
  core::LenientBase64 decoded = core::base64_decode_lenient(padded, core::Base64Alphabet::kUrlSafe);
  if (!decoded.bytes) throw std::invalid_argument(decoded.reason);
  return std::move(*decoded.bytes);
}

std::string assertion_document(const WalletJson& answer) {
  const std::string id = answer_text(answer, "credential_id");
  WalletJson response = WalletJson::object();
  response["authenticatorData"] = answer_text(answer, "authenticator_data");
  response["clientDataJSON"] = answer_text(answer, "client_data_json");
  response["signature"] = answer_text(answer, "signature");
  const WalletJson* handle = core::json::member(answer, "user_handle");
  if (handle != nullptr && core::json::truthy(*handle)) response["userHandle"] = *handle;
  WalletJson doc = WalletJson::object();
  doc["id"] = id;
  doc["rawId"] = id;
  doc["type"] = "public-key";
  doc["response"] = std::move(response);
  return core::pytext::dumps(doc);
}

}  // namespace badge_detail

BadgeInterface::BadgeInterface(ProviderFactory factory, devices::RandomSource random)
    : factory_(std::move(factory)), random_(std::move(random)) {
  if (!factory_) factory_ = [] { return std::make_shared<HardwareWalletProvider>(); };
  worker_ = std::make_shared<Worker>();
}

BadgeInterface::~BadgeInterface() {
  core::NamedThread thread;
  {
    std::lock_guard lock(worker_->mu);
    worker_->stopping = true;
    worker_->jobs.clear();
    thread = std::move(worker_->thread);
  }
  worker_->cv.notify_all();
  // The worker holds only the shared queue and calls on this interface, never a
  // reference to it, so the last owner is never the worker: it is joined here.
  thread.join();
}

bool BadgeInterface::ready() const {
  std::lock_guard lock(state_mu_);
  return initialized_ && wallet_ != nullptr;
}

std::shared_ptr<WalletProvider> BadgeInterface::ready_wallet() const {
  std::lock_guard lock(state_mu_);
  return initialized_ ? wallet_ : nullptr;
}

bool BadgeInterface::initialize() {
  try {
    std::shared_ptr<WalletProvider> wallet = factory_();
    if (!wallet) throw std::runtime_error("no provider");
    std::lock_guard lock(state_mu_);
    wallet_ = std::move(wallet);
    initialized_ = true;
  } catch (const std::exception& e) {
    badge_detail::log_error(std::string("Failed to initialize badge interface: ") + e.what());
    return false;
  }
  badge_detail::log_info("Badge interface initialized successfully");
  return true;
}

WalletJson BadgeInterface::list_devices() {
  const std::shared_ptr<WalletProvider> wallet = ready_wallet();
  if (!wallet) return WalletJson::array();
  return wallet->list_devices();
}

WalletJson BadgeInterface::list_credentials(const std::optional<std::string>& rp_id) {
  const std::shared_ptr<WalletProvider> wallet = ready_wallet();
  if (!wallet) return WalletJson::array();
  WalletJson all = wallet->list_credentials();
  if (!rp_id || rp_id->empty() || !all.is_array()) return all;
  WalletJson out = WalletJson::array();
  for (const WalletJson& record : all) {
    const WalletJson* rp = core::json::member(record, "rp_id");
    if (rp != nullptr && rp->is_string() && rp->get<std::string>() == *rp_id) out.push_back(record);
  }
  return out;
}

std::optional<std::string> BadgeInterface::probe_credential(const std::string& rp_id) {
  const std::shared_ptr<WalletProvider> wallet = ready_wallet();
  if (!wallet) return std::nullopt;
  std::array<std::uint8_t, 32> raw{};
  random_(raw);
  std::string challenge = core::base64url_encode_nopad(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  OPENSSL_cleanse(raw.data(), raw.size());
  std::optional<std::string> found;
  try {
    badge_detail::log_info("Probing wallet for credential with rp_id=" + rp_id);
    AssertionOptions options;
    options.user_verification = "preferred";
    const WalletJson answer = wallet->get_assertion(rp_id, challenge, std::nullopt, options);
    const std::string id = answer_text(answer, "credential_id");
    if (!id.empty()) {
      badge_detail::log_info("Probe successful: found credential " + id.substr(0, 20) + "...");
      found = id;
    } else {
      badge_detail::log_warning("Probe returned assertion but no credential ID");
    }
  } catch (const std::exception& e) {
    badge_detail::log_debug("Probe failed for rp_id=" + rp_id + ": " + e.what());
  }
  OPENSSL_cleanse(challenge.data(), challenge.size());
  return found;
}

Fido2Assertion BadgeInterface::get_assertion(const std::string& challenge, const std::string& rp_id,
                                             const std::optional<std::string>& credential_id) {
  const std::shared_ptr<WalletProvider> wallet = ready_wallet();
  if (!wallet) throw std::runtime_error("Badge interface not initialized");
  badge_detail::log_info("Getting FIDO2 assertion: rp_id=" + rp_id);
  std::optional<WalletJson> allow;
  if (credential_id && !credential_id->empty()) {
    allow = WalletJson::array({WalletJson{{"type", "public-key"}, {"id", core::base64url_encode_nopad(*credential_id)}}});
  }
  AssertionOptions options;
  options.user_verification = "preferred";
  std::string challenge_text = core::base64url_encode_nopad(challenge);
  WalletJson answer;
  try {
    answer = wallet->get_assertion(rp_id, challenge_text, allow, options);
  } catch (...) {
    OPENSSL_cleanse(challenge_text.data(), challenge_text.size());
    throw;
  }
  OPENSSL_cleanse(challenge_text.data(), challenge_text.size());
  const auto decoded = [&](const char* key) {
    const std::string text = answer_text(answer, key);
    return text.empty() ? std::string() : badge_detail::b64url_decode(text);
  };
  Fido2Assertion out;
  out.credential_id = decoded("credential_id");
  out.authenticator_data = decoded("authenticator_data");
  out.signature = decoded("signature");
  out.client_data_json = decoded("client_data_json");
  out.assertion_data = badge_detail::assertion_document(answer);
  badge_detail::log_info("FIDO2 assertion obtained successfully for rp_id=" + rp_id);
  return out;
}

void BadgeInterface::close() {
  badge_detail::log_info("Closing badge interface");
  std::shared_ptr<WalletProvider> dropped;
  {
    std::lock_guard lock(state_mu_);
    dropped = std::move(wallet_);
    initialized_ = false;
  }
}

void BadgeInterface::submit(Executor ex, bool closes, std::function<std::function<void()>()> run) {
  {
    std::lock_guard lock(worker_->mu);
    worker_->jobs.push_back(Worker::Job{std::move(ex), closes, std::move(run)});
    if (!worker_->thread.joinable()) {
      try {
        worker_->thread = core::NamedThread("pwm-badge", [w = worker_] { w->loop(); });
      } catch (...) {
        worker_->jobs.pop_back();  // no worker: the caller's failure, never run later
        throw;
      }
    }
  }
  worker_->cv.notify_one();
}

void BadgeInterface::async_initialize(Executor ex, std::function<void(bool)> done) {
  submit(std::move(ex), false, [this, done = std::move(done)]() mutable -> std::function<void()> {
    const bool ok = initialize();
    return [ok, done = std::move(done)] { done(ok); };
  });
}

void BadgeInterface::async_probe_credential(std::string rp_id, Executor ex,
                                            std::function<void(std::optional<std::string>)> done) {
  submit(std::move(ex), false,
         [this, rp_id = std::move(rp_id), done = std::move(done)]() mutable -> std::function<void()> {
           std::optional<std::string> id = probe_credential(rp_id);
           return [id = std::move(id), done = std::move(done)]() mutable { done(std::move(id)); };
         });
}

void BadgeInterface::async_get_assertion(std::string challenge, std::string rp_id,
                                         std::optional<std::string> credential_id, Executor ex,
                                         AssertionHandler done) {
  submit(std::move(ex), false,
         [this, challenge = std::move(challenge), rp_id = std::move(rp_id), credential_id = std::move(credential_id),
          done = std::move(done)]() mutable -> std::function<void()> {
           std::exception_ptr error;
           std::optional<Fido2Assertion> assertion;
           try {
             assertion = get_assertion(challenge, rp_id, credential_id);
           } catch (...) {
             error = std::current_exception();
           }
           OPENSSL_cleanse(challenge.data(), challenge.size());
           return [error, assertion = std::move(assertion), done = std::move(done)]() mutable {
             done(error, std::move(assertion));
           };
         });
}

void BadgeInterface::async_close(Executor ex, std::function<void()> done) {
  submit(std::move(ex), true, [this, done = std::move(done)]() mutable -> std::function<void()> {
    close();
    return std::move(done);
  });
}

std::shared_ptr<BadgeInterface> get_badge_interface() {
  static std::mutex mu;
  static std::shared_ptr<BadgeInterface> instance;
  std::lock_guard lock(mu);
  if (!instance) instance = std::make_shared<BadgeInterface>();
  return instance;
}

}  // namespace talvenor::durer::pwm
