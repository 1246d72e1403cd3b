// End to end on the virtual bus: a CTAP 2.1 key with a PIN and the
// key-storage device, through creation, both listing paths and deletion.
#include <gtest/gtest.h>

#include "durer/wallet/hardware_wallet.h"
#include "tests/fixtures/ctap2_authenticator.h"
#include "tests/fixtures/scoped_env.h"

namespace talvenor::durer {
namespace {

using core::cbor::Value;
using testing::Ctap2Authenticator;

TEST(HardwareWalletEndToEnd, CreateListAndDeleteOnAKeyAndTheVault) {
  platform::hid::VirtualHidBus bus;
  testing::ScopedEnv env("DURER_HARDWARE_PIN", std::nullopt);
  auto settings = std::make_shared<Settings>();
  settings->hardware_wallet_pin = "1234";

  Ctap2Authenticator::Options vault_options;
  vault_options.hid.product_name = std::string("Cofferon");
  vault_options.hid.serial_number = std::string("CF-7");
  Ctap2Authenticator vault(bus, vault_options);
  Ctap2Authenticator::Vault store;
  store.enabled = true;
  store.credentials.push_back({1, "vault-1", "u1", "alice", "Alice A", "", "one.invalid"});
  store.credentials.push_back({2, "vault-2", "u2", "bob", "", "", "two.invalid"});
  vault.set_vault(store);

  Ctap2Authenticator::Options key_options;
  key_options.hid.serial_number = std::string("KEY-21");
  key_options.options.emplace_back("clientPin", true);
  key_options.options.emplace_back("credMgmt", true);
  key_options.options.emplace_back("pinUvAuthToken", true);
  key_options.pin_uv_protocols = {Value(2), Value(1)};
  key_options.pin = "1234";
  key_options.attestation = "packed";
  Ctap2Authenticator key(bus, key_options);

  HardwareWalletProvider wallet(settings, &bus);
  wallet.set_preferred_device_id("KEY-21");

  const WalletJson made = wallet.make_credential("three.invalid", "aGFuZGxl", "carol", "challenge",
                                                 WalletJson::parse(R"([{"type": "public-key", "alg": -7}])"));
  ASSERT_EQ(key.credentials().size(), 1u);
  EXPECT_EQ(made["device_id"], "KEY-21");
  EXPECT_EQ(vault.count(0x01), 0u);

  const WalletJson list = wallet.list_credentials();
  ASSERT_EQ(list.size(), 3u);
  const auto map = wallet.credential_device_snapshot();
  EXPECT_EQ(map.at(made["id"].get<std::string>()), "KEY-21");
  EXPECT_EQ(map.at(hw::b64url_encode("vault-1")), "CF-7");
  EXPECT_EQ(map.at(hw::b64url_encode("vault-2")), "CF-7");
  for (const WalletJson& p : list) EXPECT_EQ(p["source"], "hardware");

  EXPECT_EQ(wallet.delete_credential(made["id"].get<std::string>()), std::optional<bool>(true));
  EXPECT_TRUE(key.credentials().empty());
  EXPECT_EQ(wallet.delete_credential(hw::b64url_encode("vault-1")), std::optional<bool>(true));
  const auto left = vault.vault().credentials;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "vault-2");
  EXPECT_EQ(left[0].user_name, "bob");
  EXPECT_EQ(vault.vault().resident_count, 1);
  EXPECT_EQ(wallet.cached_credentials(), 0u);
  EXPECT_EQ(wallet.list_credentials().size(), 1u);
}

}  // namespace
}  // namespace talvenor::durer
