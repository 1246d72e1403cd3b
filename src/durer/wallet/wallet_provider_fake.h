#pragma once

// Scripted wallet providers and orchestrators for tests: each operation
// answers what the test set for it (a result, or an error it throws), and
// every call is logged with its arguments.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "durer/wallet/wallet_provider.h"

namespace talvenor::durer {

struct FakeCall {
  std::string op;
  WalletJson args;  // the arguments by name
};

class FakeWalletProvider : public WalletProvider {
 public:
  explicit FakeWalletProvider(std::string class_name = "FakeWalletProvider");

  // What `op` (an operation's name) answers from now on.
  void answer(const std::string& op, WalletJson result);
  // `op` runs `raise` (which throws) instead of answering.
  void fail(const std::string& op, std::function<void()> raise);
  std::vector<FakeCall> calls() const;
  std::size_t count(const std::string& op) const;

  std::string class_name() const override { return class_name_; }
  WalletJson list_devices() override;
  WalletJson get_device(const std::string& device_id) override;
  WalletJson generate_key(const std::string& device_id, const std::string& slot, const std::string& algorithm,
                          const std::string& pin_policy, const std::string& touch_policy) override;
  WalletJson create_csr(const std::string& device_id, const std::string& slot, const WalletJson& subject,
                        const WalletJson& san, const std::optional<std::string>& challenge_password,
                        const std::optional<std::string>& public_key_pem) override;
  WalletJson import_certificate(const std::string& device_id, const std::string& slot, const std::string& cert_pem,
                                const std::optional<std::vector<std::string>>& chain_pem) override;
  WalletJson list_certificates(const std::string& device_id) override;
  WalletJson read_certificate(const std::string& device_id, const std::string& slot) override;
  void delete_certificate(const std::string& device_id, const std::string& slot) override;
  std::optional<std::string> sign_data_piv(const std::string& device_id, const std::string& slot,
                                           const std::string& data, const std::string& algorithm) override;
  WalletJson make_credential(const std::optional<std::string>& rp_id, const std::optional<std::string>& user_id,
                             const std::optional<std::string>& user_name, const std::string& challenge,
                             const WalletJson& algorithms, const MakeCredentialOptions& options) override;
  WalletJson list_credentials() override;
  std::optional<bool> delete_credential(const std::string& credential_id) override;
  WalletJson get_assertion(const std::string& rp_id, const std::string& challenge,
                           const std::optional<WalletJson>& allow_credentials,
                           const AssertionOptions& options) override;

 protected:
  // Logs the call, then raises or answers as scripted (null when unscripted).
  WalletJson run(const std::string& op, WalletJson args);

 private:
  std::string class_name_;
  mutable std::mutex mutex_;
  std::map<std::string, WalletJson> answers_;
  std::map<std::string, std::function<void()>> failures_;
  std::vector<FakeCall> calls_;
};

// The same fake, also offering generate_key_and_csr.
class FakeCsrWalletProvider : public FakeWalletProvider, public KeyAndCsrGenerator {
 public:
  using FakeWalletProvider::FakeWalletProvider;
  WalletJson generate_key_and_csr(const std::string& device_id, const std::string& slot, const std::string& algorithm,
                                  const WalletJson& subject, const WalletJson& san, const std::string& pin_policy,
                                  const std::string& touch_policy,
                                  const std::optional<std::string>& challenge_password) override;
};

// `key_and_csr` switches KeyAndCsrGenerator on.
std::shared_ptr<FakeWalletProvider> make_fake_wallet_provider(std::string class_name = "FakeWalletProvider",
                                                              bool key_and_csr = false);

class FakeOrchestrator : public PwmOrchestrator {
 public:
  void start() override;
  void stop() override;
  std::function<void()> on_start;  // may throw
  std::function<void()> on_stop;   // may throw
  int starts = 0;
  int stops = 0;
};

}  // namespace talvenor::durer
