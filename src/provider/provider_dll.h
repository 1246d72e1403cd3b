// The provider library as an in-process COM server: the DLL-wide object
// count, the class factory, registration of the provider class, and the four
// exported entry points (DllGetClassObject, DllCanUnloadNow,
// DllRegisterServer, DllUnregisterServer).
//
// The library serves exactly one class, CLSID_TalvenorProvider. Loading runs
// a constructor that remembers the library's own path (dladdr), which
// registration names; the Windows entry point's other work (thread
// notifications, the DLL search path) has no meaning on Linux.
//
// Registration writes under HKEY_LOCAL_MACHINE of the registry hive:
//   SOFTWARE\Classes\CLSID\{clsid}                      "Talvenor Credential Provider"
//   SOFTWARE\Classes\CLSID\{clsid}\InprocServer32       REG_EXPAND_SZ "%SystemRoot%\System32\<file>",
//                                                       ThreadingModel "Apartment"
//   SOFTWARE\Microsoft\Windows\CurrentVersion\Authentication\Credential Providers\{clsid}
//                                                       "<file>"
// Every write is attempted; the answer is E_FAIL when any of them failed, so
// a partial registration never reports done. Unregistration deletes the three
// keys and answers S_OK when they are gone (an absent key counts as gone),
// else the first error.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "platform/com.h"
#include "platform/registry.h"

namespace talvenor::provider {

// {F19DCE2C-E00C-482C-8E56-F851A40513BB}: the only class this library serves.
inline constexpr platform::CLSID CLSID_TalvenorProvider{
    0xF19DCE2C, 0xE00C, 0x482C, {0x8E, 0x56, 0xF8, 0x51, 0xA4, 0x05, 0x13, 0xBB}};

inline constexpr std::string_view PROVIDER_CLSID_KEY_PREFIX = "SOFTWARE\\Classes\\CLSID\\";
inline constexpr std::string_view PROVIDER_INPROC_SUBKEY = "InprocServer32";
inline constexpr std::string_view CREDENTIAL_PROVIDERS_KEY_PREFIX =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\";
inline constexpr std::string_view PROVIDER_CLASS_NAME = "Talvenor Credential Provider";
inline constexpr std::string_view PROVIDER_THREADING_MODEL = "Apartment";
inline constexpr std::string_view PROVIDER_SERVER_FOLDER = "%SystemRoot%\\System32\\";
// The Windows path buffers of registration, in characters with the null.
inline constexpr std::size_t PROVIDER_PATH_CHARS = 260;

// ---- DLL-wide object count ------------------------------------------------------

// Live provider and tile objects plus server locks; interlocked.
void DllAddRef();
void DllRelease();
long DllObjectCount();

// Threads of the library that are still running (a worker that outlives its
// stop keeps what it uses by shared ownership): the library must stay loaded
// meanwhile. A thread holds one DllThreadScope for its whole body.
long DllThreadCount();
class DllThreadScope {
public:
  DllThreadScope();
  ~DllThreadScope();
  DllThreadScope(const DllThreadScope&) = delete;
  DllThreadScope& operator=(const DllThreadScope&) = delete;
};

// Threads started for the library's objects (a tile's sign-in). Each counts
// in the DLL object count from its start until it has been joined, not only
// until its body returns, so the host never unloads code a thread is still
// running or leaving. A body that throws is caught and logged, never ends the
// host. The threads that ended are joined by the next start and by
// DllCanUnloadNow. False when no thread could be started (nothing counted).
bool StartLibraryThread(std::string name, std::function<void()> body);
// The top of every thread the library starts: runs `body`, and an exception
// escaping it is logged to the provider log ("<name>: thread ended by an
// exception: ...") and ends only that thread.
void RunLibraryThreadBody(std::string_view name, const std::function<void()>& body) noexcept;
// Joins the library threads whose bodies have ended; how many are still held.
long JoinEndedLibraryThreads();

// Path of the loaded library file as the loader reports it; "" when unknown.
const std::string& DllModulePath();

// ---- Class factory ------------------------------------------------------------------

// Makes the provider object for (interface, out): CTalvenorProvider's
// creation. The factory of DllGetClassObject uses the real one.
using ProviderCreator = std::function<platform::HRESULT(platform::REFIID riid, void** out)>;
ProviderCreator DefaultProviderCreator();

class CClassFactory final : public platform::IClassFactory {
public:
  explicit CClassFactory(ProviderCreator creator);

  platform::HRESULT QueryInterface(platform::REFIID riid, void** out) override;
  platform::ULONG AddRef() override;
  platform::ULONG Release() override;
  platform::HRESULT CreateInstance(platform::IUnknown* outer, platform::REFIID riid, void** out) override;
  platform::HRESULT LockServer(platform::BOOL lock) override;

private:
  ~CClassFactory();
  std::atomic<platform::LONG> refs_{1};
  ProviderCreator creator_;
};

// Factories alive in this process (tests).
long ClassFactoryLiveCount();

// ---- Registration ----------------------------------------------------------------

// What registration needs of the registry under HKEY_LOCAL_MACHINE.
class RegistrationStore {
public:
  virtual ~RegistrationStore() = default;
  // Creates (or opens) the key and its parents; false on failure.
  virtual bool create_key(std::string_view path) = 0;
  virtual bool set_value(std::string_view path, std::string_view name, const platform::RegistryValue& value) = 0;
  // Deletes a key without subkeys: S_OK when deleted or absent, else the
  // error (E_ACCESSDENIED, E_FAIL).
  virtual platform::HRESULT delete_key(std::string_view path) = 0;
};

// The store over a registry hive.
class HiveRegistrationStore final : public RegistrationStore {
public:
  explicit HiveRegistrationStore(platform::Registry& hive) : hive_(hive) {}
  bool create_key(std::string_view path) override;
  bool set_value(std::string_view path, std::string_view name, const platform::RegistryValue& value) override;
  platform::HRESULT delete_key(std::string_view path) override;

private:
  platform::Registry& hive_;
};

// The braced class text in key names.
std::string ProviderClassKey();        // SOFTWARE\Classes\CLSID\{...}
std::string ProviderInprocKey();       // ...\InprocServer32
std::string ProviderRegistrationKey();  // ...\Credential Providers\{...}

// File name part of a module path (after the last '/' or '\').
std::string_view ModuleFileName(std::string_view module_path);

// Registration for the library at `module_path`. An empty path is the failed
// lookup of the library's own path: HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND),
// nothing written.
platform::HRESULT RegisterProviderServer(RegistrationStore& store, std::string_view module_path);
platform::HRESULT UnregisterProviderServer(RegistrationStore& store);

}  // namespace talvenor::provider

// The exported entry points (C names, as the host looks them up).
extern "C" {
talvenor::platform::HRESULT DllGetClassObject(talvenor::platform::REFCLSID rclsid, talvenor::platform::REFIID riid,
                                              void** out);
talvenor::platform::HRESULT DllCanUnloadNow(void);
talvenor::platform::HRESULT DllRegisterServer(void);
talvenor::platform::HRESULT DllUnregisterServer(void);
}
