#include "provider/provider_dll.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "platform/registry_fake.h"
#include "provider/cp_log.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::provider {
namespace {

using namespace talvenor::platform;
namespace fs = std::filesystem;

constexpr IID kOtherIid{0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr CLSID kFidoProvider{0xF8A1793B, 0x7873, 0x4046, {0xB2, 0xA7, 0x1F, 0x31, 0x87, 0x47, 0xF4, 0x27}};

std::size_t count_lines(const fs::path& file, const std::string& needle) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

class ProviderDllTest : public ::testing::Test {
protected:
  testing::TempDir dir_{"cp-dll"};
  testing::ScopedEnv env_{"PROGRAMDATA", dir_.path().string()};
  fs::path dll_log() const { return dir_.path() / "TalvenorDurer" / CP_DLL_LOAD_LOG_FILE_NAME; }
};

TEST_F(ProviderDllTest, OtherClassesAreRefusedAndEveryRequestIsLogged) {
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(DllGetClassObject(kFidoProvider, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(count_lines(dll_log(), "] DllGetClassObject called"), 1u);
  EXPECT_EQ(DllGetClassObject(CLSID_TalvenorProvider, IID_IClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(count_lines(dll_log(), "] DllGetClassObject called"), 2u);
}

TEST_F(ProviderDllTest, FactoryAnswersOnlyUnknownAndClassFactory) {
  const long before = ClassFactoryLiveCount();
  for (const IID* iid : {&IID_IUnknown, &IID_IClassFactory}) {
    void* out = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_TalvenorProvider, *iid, &out), S_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(ClassFactoryLiveCount(), before + 1);
    auto* factory = static_cast<IClassFactory*>(out);
    void* again = nullptr;
    ASSERT_EQ(factory->QueryInterface(IID_IClassFactory, &again), S_OK);
    EXPECT_EQ(again, out);
    EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(ClassFactoryLiveCount(), before);
  }
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(DllGetClassObject(CLSID_TalvenorProvider, IID_ICredentialProvider, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ClassFactoryLiveCount(), before);
}

TEST_F(ProviderDllTest, CreateInstanceRefusesAggregationAndHandsTheInterfaceOn) {
  IID asked{};
  auto* factory = new CClassFactory([&](REFIID riid, void** out) -> HRESULT {
    asked = riid;
    *out = reinterpret_cast<void*>(0x42);
    return S_OK;
  });
  void* out = reinterpret_cast<void*>(0x1);
  auto* outer = reinterpret_cast<IUnknown*>(factory);
  EXPECT_EQ(factory->CreateInstance(outer, IID_ICredentialProvider, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(asked, GUID_NULL);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICredentialProviderFilter, &out), S_OK);
  EXPECT_EQ(asked, IID_ICredentialProviderFilter);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x42));
  EXPECT_EQ(factory->CreateInstance(nullptr, kOtherIid, nullptr), E_POINTER);
  factory->Release();
}

TEST_F(ProviderDllTest, ServerLocksAndLiveThreadsKeepTheLibraryLoaded) {
  ASSERT_EQ(DllCanUnloadNow(), S_OK);
  auto* factory = new CClassFactory(DefaultProviderCreator());
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  factory->Release();
  {
    DllThreadScope worker;
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  }
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// A store over a hive that fails the writes a test names.
class FailingStore final : public RegistrationStore {
public:
  explicit FailingStore(Registry& hive) : real_(hive) {}
  std::set<std::string> fail_keys;
  std::set<std::string> fail_values;  // "<key>|<name>"
  HRESULT delete_error = S_OK;

  bool create_key(std::string_view path) override {
    return fail_keys.count(std::string(path)) == 0 && real_.create_key(path);
  }
  bool set_value(std::string_view path, std::string_view name, const RegistryValue& value) override {
    return fail_values.count(std::string(path) + "|" + std::string(name)) == 0 && real_.set_value(path, name, value);
  }
  HRESULT delete_key(std::string_view path) override {
    return fail_keys.count(std::string(path)) ? delete_error : real_.delete_key(path);
  }

private:
  HiveRegistrationStore real_;
};

TEST(ProviderRegistration, WritesClassServerAndCredentialProviderKeys) {
  TempRegistry reg;
  HiveRegistrationStore store(reg.hive());
  ASSERT_EQ(RegisterProviderServer(store, "/opt/talvenor/lib/libTalvenorCredentialProvider2.so"), S_OK);
  const std::string clsid = "{F19DCE2C-E00C-482C-8E56-F851A40513BB}";
  EXPECT_EQ(reg->get_value(HKLM, "SOFTWARE\\Classes\\CLSID\\" + clsid, ""),
            RegistryValue::sz("Talvenor Credential Provider"));
  // Always the unexpanded System32 folder, wherever the library was loaded from.
  EXPECT_EQ(reg->get_value(HKLM, "SOFTWARE\\Classes\\CLSID\\" + clsid + "\\InprocServer32", ""),
            RegistryValue::expand_sz("%SystemRoot%\\System32\\libTalvenorCredentialProvider2.so"));
  EXPECT_EQ(reg->get_value(HKLM, "SOFTWARE\\Classes\\CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel"),
            RegistryValue::sz("Apartment"));
  EXPECT_EQ(reg->get_value(HKLM,
                           "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\" +
                               clsid,
                           ""),
            RegistryValue::sz("libTalvenorCredentialProvider2.so"));
  // Registering again over an existing registration is fine.
  EXPECT_EQ(RegisterProviderServer(store, "C:\\Windows\\System32\\TalvenorCredentialProvider2.dll"), S_OK);
  EXPECT_EQ(reg->get_value(HKLM, ProviderRegistrationKey(), ""), RegistryValue::sz("TalvenorCredentialProvider2.dll"));
}

TEST(ProviderRegistration, LongFileNameIsCutToTheServerPathBuffer) {
  TempRegistry reg;
  HiveRegistrationStore store(reg.hive());
  const std::string name = std::string(300, 'n') + ".so";
  ASSERT_EQ(RegisterProviderServer(store, "/x/" + name), S_OK);
  EXPECT_EQ(reg->get_value(HKLM, ProviderInprocKey(), "").as_string().size(), PROVIDER_PATH_CHARS - 1);
}

TEST(ProviderRegistration, AFailedWriteStillWritesTheRestButReportsFailure) {
  struct Case {
    const char* what;
    std::string fail_key;
    std::string fail_value;
  };
  const Case cases[] = {
      {"class name", "", ProviderClassKey() + "|"},
      {"threading model", "", ProviderInprocKey() + "|ThreadingModel"},
      {"server subkey", ProviderInprocKey(), ""},
      {"credential providers key", ProviderRegistrationKey(), ""},
      {"credential providers value", "", ProviderRegistrationKey() + "|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempRegistry reg;
    FailingStore store(reg.hive());
    if (!c.fail_key.empty()) store.fail_keys.insert(c.fail_key);
    if (!c.fail_value.empty()) store.fail_values.insert(c.fail_value);
    EXPECT_EQ(RegisterProviderServer(store, "/lib/libTalvenorCredentialProvider2.so"), E_FAIL);
    // Every other part was written.
    if (c.fail_key != ProviderRegistrationKey() && c.fail_value != ProviderRegistrationKey() + "|") {
      EXPECT_TRUE(reg->find_value(HKLM, ProviderRegistrationKey(), "").has_value());
    }
    if (c.fail_key != ProviderInprocKey() && c.fail_value.find("ThreadingModel") == std::string::npos) {
      EXPECT_TRUE(reg->find_value(HKLM, ProviderInprocKey(), "ThreadingModel").has_value());
    }
  }
}

TEST(ProviderRegistration, NoOwnPathOrNoClassKeyWritesNothing) {
  TempRegistry reg;
  FailingStore store(reg.hive());
  EXPECT_EQ(RegisterProviderServer(store, ""), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  store.fail_keys.insert(ProviderClassKey());
  EXPECT_EQ(RegisterProviderServer(store, "/lib/x.so"), E_FAIL);
  EXPECT_FALSE(reg->key_exists(HKLM, ProviderRegistrationKey()));
  EXPECT_FALSE(reg->key_exists(HKLM, "SOFTWARE\\Classes"));
}

TEST(ProviderRegistration, UnregisterRemovesKeysWithTheirValuesAndAbsentCountsAsGone) {
  TempRegistry reg;
  HiveRegistrationStore store(reg.hive());
  ASSERT_EQ(RegisterProviderServer(store, "/lib/libTalvenorCredentialProvider2.so"), S_OK);
  reg->set_value(HKLM, ProviderRegistrationKey(), "Disabled", RegistryValue::dword(1));
  EXPECT_EQ(UnregisterProviderServer(store), S_OK);
  EXPECT_FALSE(reg->key_exists(HKLM, ProviderClassKey()));
  EXPECT_FALSE(reg->key_exists(HKLM, ProviderRegistrationKey()));
  EXPECT_TRUE(reg->key_exists(HKLM, "SOFTWARE\\Classes\\CLSID"));
  EXPECT_EQ(UnregisterProviderServer(store), S_OK);
}

TEST(ProviderRegistration, UnregisterReportsAKeyThatStays) {
  TempRegistry reg;
  HiveRegistrationStore store(reg.hive());
  ASSERT_EQ(RegisterProviderServer(store, "/lib/libTalvenorCredentialProvider2.so"), S_OK);
  // A subkey someone else added keeps the registration key in place.
  reg->create_key(HKLM, ProviderRegistrationKey() + "\\Extra");
  EXPECT_EQ(UnregisterProviderServer(store), E_FAIL);
  EXPECT_FALSE(reg->key_exists(HKLM, ProviderClassKey()));  // the rest went anyway
  EXPECT_TRUE(reg->key_exists(HKLM, ProviderRegistrationKey()));

  // A hive that refuses us: access denied while the keys exist, S_OK once
  // they are absent.
  reg->delete_tree(HKLM, ProviderRegistrationKey());
  ASSERT_EQ(RegisterProviderServer(store, "/lib/libTalvenorCredentialProvider2.so"), S_OK);
  {
    Registry read_only(reg.path(), Registry::Options{.read_only = true});
    HiveRegistrationStore ro(read_only);
    EXPECT_EQ(UnregisterProviderServer(ro), E_ACCESSDENIED);
    EXPECT_EQ(RegisterProviderServer(ro, "/lib/x.so"), E_FAIL);
  }
  EXPECT_EQ(UnregisterProviderServer(store), S_OK);
  Registry read_only(reg.path(), Registry::Options{.read_only = true});
  HiveRegistrationStore ro(read_only);
  EXPECT_EQ(UnregisterProviderServer(ro), S_OK);
}

TEST(ProviderRegistration, ExportedEntryPointsUseTheDefaultHiveAndOwnPath) {
  TempRegistry reg(/*install_as_default=*/true);
  ASSERT_FALSE(DllModulePath().empty());
  const std::string file(ModuleFileName(DllModulePath()));
  EXPECT_EQ(DllRegisterServer(), S_OK);
  EXPECT_EQ(reg->get_value(HKLM, ProviderRegistrationKey(), ""), RegistryValue::sz(file));
  EXPECT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_FALSE(reg->key_exists(HKLM, ProviderRegistrationKey()));
}

TEST(ProviderRegistration, ModuleFileNameTakesThePartAfterTheLastSeparator) {
  EXPECT_EQ(ModuleFileName("/usr/lib/libx.so"), "libx.so");
  EXPECT_EQ(ModuleFileName("C:\\Windows\\System32\\x.dll"), "x.dll");
  EXPECT_EQ(ModuleFileName("x.so"), "x.so");
  EXPECT_EQ(ModuleFileName("/dir/"), "");
}

}  // namespace
}  // namespace talvenor::provider
