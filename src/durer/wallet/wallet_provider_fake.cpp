/*
 * Stands in for a wallet provider by turning each operation into a name and a JSON object of its
 * arguments, and passing both to run(), which logs the call and looks up what was scripted under
 * that name. Operations that return JSON hand the result on unchanged, while those with an
 * optional return type convert it first. The log and both script tables share one mutex, so a test
 * may script or inspect the fake while other threads call it. The orchestrator fake is simpler: it
 * counts its calls and runs optional hooks, without a lock.
 */
#include "durer/wallet/wallet_provider_fake.h"

#include <utility>

namespace talvenor::durer {

namespace {

// An absent argument is logged as JSON null rather than left out, so a logged call has the same
// keys whatever the caller passed. For the JSON overload, an absent value and a present null look
// alike in the log.
WalletJson opt(const std::optional<std::string>& v) { return v ? WalletJson(*v) : WalletJson(nullptr); }
WalletJson opt(const std::optional<WalletJson>& v) { return v ? *v : WalletJson(nullptr); }

}  // namespace

FakeWalletProvider::FakeWalletProvider(std::string class_name) : class_name_(std::move(class_name)) {}

void FakeWalletProvider::answer(const std::string& op, WalletJson result) {
  std::lock_guard lock(mutex_);
  // The failure has to go, because run() lets it win over an answer; otherwise an operation that
  // once failed could not be made to succeed again.
  failures_.erase(op);
  answers_[op] = std::move(result);
}

void FakeWalletProvider::fail(const std::string& op, std::function<void()> raise) {
  std::lock_guard lock(mutex_);
  // An earlier answer stays in its table beneath the failure. It is returned if `raise` comes back
  // without throwing.
  failures_[op] = std::move(raise);
}

std::vector<FakeCall> FakeWalletProvider::calls() const {
  // The log is copied under the lock, so the caller can walk its copy while other threads add
  // calls.
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeWalletProvider::count(const std::string& op) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // The name is compared as plain text, so a misspelt operation gives 0 just like one that was not
  // called.
  for (const auto& c : calls_) n += c.op == op ? 1 : 0;
  return n;
}

// Order matters here: the call is logged first, so one that ends in an exception still shows up in
// calls() and count(). An operation with no script leaves `raise` empty and `result` null, and so
// answers null as the base class does. The tables are only read, so an answer or a failure holds
// for repeated calls until it is replaced.
WalletJson FakeWalletProvider::run(const std::string& op, WalletJson args) {
  std::function<void()> raise;
  WalletJson result;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({op, std::move(args)});
    if (auto f = failures_.find(op); f != failures_.end()) raise = f->second;
    if (auto a = answers_.find(op); a != answers_.end()) result = a->second;
  }
  // Runs on a copy after the lock is released. The mutex is not recursive, so a callback that used
  // calls(), answer() or fail() on this fake would deadlock if the lock were still held.
  if (raise) raise();
  return result;
}

WalletJson FakeWalletProvider::list_devices() { return run("list_devices", WalletJson::object()); }

WalletJson FakeWalletProvider::get_device(const std::string& device_id) {
  // The JSON library reads a braced list of pairs that each start with a string as an object, so
  // even this single pair becomes {"device_id": ...} and not an array.
  return run("get_device", {{"device_id", device_id}});
}

WalletJson FakeWalletProvider::generate_key(const std::string& device_id, const std::string& slot,
                                            const std::string& algorithm, const std::string& pin_policy,
                                            const std::string& touch_policy) {
  // The policies are logged as received: a caller that goes through the base class and omits them
  // is logged with "default" for both.
  return run("generate_key", {{"device_id", device_id},
                              {"slot", slot},
                              {"algorithm", algorithm},
                              {"pin_policy", pin_policy},
                              {"touch_policy", touch_policy}});
}

WalletJson FakeWalletProvider::create_csr(const std::string& device_id, const std::string& slot,
                                          const WalletJson& subject, const WalletJson& san,
                                          const std::optional<std::string>& challenge_password,
                                          const std::optional<std::string>& public_key_pem) {
  return run("create_csr", {{"device_id", device_id},
                            {"slot", slot},
                            {"subject", subject},
                            {"san", san},
                            {"challenge_password", opt(challenge_password)},
                            {"public_key_pem", opt(public_key_pem)}});
}

WalletJson FakeWalletProvider::import_certificate(const std::string& device_id, const std::string& slot,
                                                  const std::string& cert_pem,
                                                  const std::optional<std::vector<std::string>>& chain_pem) {
  return run("import_certificate", {{"device_id", device_id},
                                    {"slot", slot},
                                    {"cert_pem", cert_pem},
                                    {"chain_pem", chain_pem ? WalletJson(*chain_pem) : WalletJson(nullptr)}});
}

WalletJson FakeWalletProvider::list_certificates(const std::string& device_id) {
  return run("list_certificates", {{"device_id", device_id}});
}

WalletJson FakeWalletProvider::read_certificate(const std::string& device_id, const std::string& slot) {
  return run("read_certificate", {{"device_id", device_id}, {"slot", slot}});
}

void FakeWalletProvider::delete_certificate(const std::string& device_id, const std::string& slot) {
  // The result is dropped, so scripting an answer for this operation changes nothing; only a
  // scripted failure is noticeable to the caller.
  run("delete_certificate", {{"device_id", device_id}, {"slot", slot}});
}

std::optional<std::string> FakeWalletProvider::sign_data_piv(const std::string& device_id, const std::string& slot,
                                                             const std::string& data, const std::string& algorithm) {
  // The data may be arbitrary bytes, and the JSON library throws when it dumps a string that is
  // not valid UTF-8. It is therefore logged as a binary value, and a test has to compare it with a
  // binary value, not a string.
  const WalletJson r = run("sign_data_piv", {{"device_id", device_id},
                                             {"slot", slot},
                                             {"data", WalletJson::binary(std::vector<std::uint8_t>(data.begin(), data.end()))},
                                             {"algorithm", algorithm}});
  // Anything but a string, including the null of an unscripted call, becomes nullopt, so a script
  // of the wrong type looks like an operation that is not offered.
  if (r.is_string()) return r.get<std::string>();
  return std::nullopt;
}

WalletJson FakeWalletProvider::make_credential(const std::optional<std::string>& rp_id,
                                               const std::optional<std::string>& user_id,
                                               const std::optional<std::string>& user_name,
                                               const std::string& challenge, const WalletJson& algorithms,
                                               const MakeCredentialOptions& options) {
  // The fields of `options` are logged beside the direct arguments, not in a nested object, so a
  // test looks up "icon" or "hints" at the top level.
  return run("make_credential",
             {{"rp_id", opt(rp_id)},
              {"user_id", opt(user_id)},
              {"user_name", opt(user_name)},
              {"challenge", challenge},
              {"algorithms", algorithms},
              {"rp_name", opt(options.rp_name)},
              {"display_name", opt(options.display_name)},
              {"icon", opt(options.icon)},
              {"attestation", opt(options.attestation)},
              {"authenticator_selection", opt(options.authenticator_selection)},
              {"exclude_credentials", opt(options.exclude_credentials)},
              {"extensions", opt(options.extensions)},
              {"hints", options.hints ? WalletJson(*options.hints) : WalletJson(nullptr)}});
}

WalletJson FakeWalletProvider::list_credentials() { return run("list_credentials", WalletJson::object()); }

std::optional<bool> FakeWalletProvider::delete_credential(const std::string& credential_id) {
  const WalletJson r = run("delete_credential", {{"credential_id", credential_id}});
  // A scripted false stays distinct from nullopt, which stands for null or any other type.
  if (r.is_boolean()) return r.get<bool>();
  return std::nullopt;
}

WalletJson FakeWalletProvider::get_assertion(const std::string& rp_id, const std::string& challenge,
                                             const std::optional<WalletJson>& allow_credentials,
                                             const AssertionOptions& options) {
  return run("get_assertion", {{"rp_id", rp_id},
                               {"challenge", challenge},
                               {"allow_credentials", opt(allow_credentials)},
                               {"user_verification", opt(options.user_verification)},
                               {"extensions", opt(options.extensions)}});
}

WalletJson FakeCsrWalletProvider::generate_key_and_csr(const std::string& device_id, const std::string& slot,
                                                       const std::string& algorithm, const WalletJson& subject,
                                                       const WalletJson& san, const std::string& pin_policy,
                                                       const std::string& touch_policy,
                                                       const std::optional<std::string>& challenge_password) {
  // Logged as one operation under its own name; it adds no "generate_key" or "create_csr" entry
  // and ignores what is scripted for those two.
  return run("generate_key_and_csr", {{"device_id", device_id},
                                      {"slot", slot},
                                      {"algorithm", algorithm},
                                      {"subject", subject},
                                      {"san", san},
                                      {"pin_policy", pin_policy},
                                      {"touch_policy", touch_policy},
                                      {"challenge_password", opt(challenge_password)}});
}

// Both kinds come back as the common fake type, so the caller scripts them alike. With
// `key_and_csr` set, a dynamic_cast to KeyAndCsrGenerator succeeds; without it, the cast gives
// null.
std::shared_ptr<FakeWalletProvider> make_fake_wallet_provider(std::string class_name, bool key_and_csr) {
  if (key_and_csr) return std::make_shared<FakeCsrWalletProvider>(std::move(class_name));
  return std::make_shared<FakeWalletProvider>(std::move(class_name));
}

void FakeOrchestrator::start() {
  // Counted before the hook runs, so a start that throws is still counted.
  ++starts;
  if (on_start) on_start();
}

void FakeOrchestrator::stop() {
  // As in start(), the count rises even when the hook throws.
  ++stops;
  if (on_stop) on_stop();
}

}  // namespace talvenor::durer
