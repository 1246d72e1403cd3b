#include "provider/provider_dll.h"

#include <dlfcn.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <new>
#include <vector>

#include "core/threads.h"
#include "provider/cp_log.h"
#include "provider/talvenor_provider.h"

namespace talvenor::provider {

using namespace talvenor::platform;

namespace {

std::atomic<long> g_objects{0};
std::atomic<long> g_threads{0};
std::atomic<long> g_factories{0};

// The library threads not yet joined. The library is unloaded only once the
// list is empty; at process exit a thread still held is left to the exit
// rather than waited for.
struct LibraryThreads {
  std::mutex mu;  // guards list; never held while a thread is joined
  std::list<core::NamedThread> list;
  ~LibraryThreads() {
    for (core::NamedThread& t : list) t.detach();
  }
};
LibraryThreads& library_threads() {
  static LibraryThreads threads;
  return threads;
}

std::string& module_path_storage() {
  static std::string path;
  return path;
}

// Runs when the library is loaded: remembers its own file (the module
// handle's one use). Thread notifications and the DLL search path of the
// Windows entry point have nothing to set here.
__attribute__((constructor)) void provider_dll_attach() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&provider_dll_attach), &info) != 0 && info.dli_fname != nullptr) {
    module_path_storage() = info.dli_fname;
  }
}

HRESULT registry_error_hresult(const RegistryError& error) {
  if (dynamic_cast<const RegistryAccessDenied*>(&error) != nullptr) return E_ACCESSDENIED;
  return E_FAIL;
}

// The server path within the 260-character buffer of the registration,
// cut (never inside a UTF-8 sequence) when the file name is long.
std::string server_path(std::string_view file_name) {
  std::string path(PROVIDER_SERVER_FOLDER);
  path += file_name;
  if (path.size() > PROVIDER_PATH_CHARS - 1) {
    std::size_t cut = PROVIDER_PATH_CHARS - 1;
    while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) --cut;
    path.resize(cut);
  }
  return path;
}

}  // namespace

void DllAddRef() { g_objects.fetch_add(1, std::memory_order_acq_rel); }
void DllRelease() { g_objects.fetch_sub(1, std::memory_order_acq_rel); }
long DllObjectCount() { return g_objects.load(std::memory_order_acquire); }

long DllThreadCount() { return g_threads.load(std::memory_order_acquire); }
DllThreadScope::DllThreadScope() { g_threads.fetch_add(1, std::memory_order_acq_rel); }
DllThreadScope::~DllThreadScope() { g_threads.fetch_sub(1, std::memory_order_acq_rel); }

bool StartLibraryThread(std::string name, std::function<void()> body) {
  JoinEndedLibraryThreads();
  DllAddRef();  // given back once the thread is joined
  try {
    auto run = [name, body = std::move(body)] { RunLibraryThreadBody(name, body); };
    core::NamedThread thread(std::move(name), std::move(run));
    LibraryThreads& threads = library_threads();
    std::lock_guard lock(threads.mu);
    threads.list.push_back(std::move(thread));
  } catch (const std::exception&) {
    DllRelease();
    return false;
  }
  return true;
}

void RunLibraryThreadBody(std::string_view name, const std::function<void()>& body) noexcept {
  const int len = static_cast<int>(std::min<std::size_t>(name.size(), 64));
  try {
    body();
  } catch (const std::exception& e) {
    try {
      CpLog("%.*s: thread ended by an exception: %s", len, name.data(), e.what());
    } catch (...) {
      // Logging failed as well: the thread still ends quietly.
    }
  } catch (...) {
    try {
      CpLog("%.*s: thread ended by an unknown exception", len, name.data());
    } catch (...) {
      // As above.
    }
  }
}

long JoinEndedLibraryThreads() {
  LibraryThreads& threads = library_threads();
  std::vector<core::NamedThread> ended;
  long held = 0;
  {
    std::lock_guard lock(threads.mu);
    for (auto it = threads.list.begin(); it != threads.list.end();) {
      // A thread never joins itself: its own entry waits for a later call.
      if (!it->is_alive() && it->tid() != core::current_tid()) {
        ended.push_back(std::move(*it));
        it = threads.list.erase(it);
      } else {
        ++it;
      }
    }
    held = static_cast<long>(threads.list.size());
  }
  for (core::NamedThread& t : ended) {
    t.join();  // its body has returned: only its exit is left
    DllRelease();
  }
  return held;
}

const std::string& DllModulePath() { return module_path_storage(); }

ProviderCreator DefaultProviderCreator() { return &CTalvenorProvider_CreateInstance; }

CClassFactory::CClassFactory(ProviderCreator creator) : creator_(std::move(creator)) {
  g_factories.fetch_add(1, std::memory_order_relaxed);
}

CClassFactory::~CClassFactory() { g_factories.fetch_sub(1, std::memory_order_relaxed); }

long ClassFactoryLiveCount() { return g_factories.load(std::memory_order_relaxed); }

HRESULT CClassFactory::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG CClassFactory::AddRef() { return static_cast<ULONG>(refs_.fetch_add(1, std::memory_order_acq_rel) + 1); }

ULONG CClassFactory::Release() {
  const LONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** out) {
  if (outer != nullptr) {
    if (out != nullptr) *out = nullptr;
    return CLASS_E_NOAGGREGATION;
  }
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!creator_) return E_UNEXPECTED;
  return creator_(riid, out);
}

HRESULT CClassFactory::LockServer(BOOL lock) {
  if (lock) DllAddRef();
  else DllRelease();
  return S_OK;
}

bool HiveRegistrationStore::create_key(std::string_view path) {
  try {
    hive_.create_key(HKLM, path);
    return true;
  } catch (const RegistryError&) {
    return false;
  }
}

bool HiveRegistrationStore::set_value(std::string_view path, std::string_view name, const RegistryValue& value) {
  try {
    hive_.set_value(HKLM, path, name, value);
    return true;
  } catch (const RegistryError&) {
    return false;
  }
}

HRESULT HiveRegistrationStore::delete_key(std::string_view path) {
  try {
    hive_.delete_key(HKLM, path);
    return S_OK;
  } catch (const RegistryNotFound&) {
    return S_OK;  // already gone
  } catch (const RegistryError& error) {
    // A refusal for a key that is not there (a read-only hive) is still gone.
    try {
      if (!hive_.key_exists(HKLM, path)) return S_OK;
    } catch (const RegistryError&) {
    }
    return registry_error_hresult(error);
  }
}

std::string ProviderClassKey() { return std::string(PROVIDER_CLSID_KEY_PREFIX) + format_guid(CLSID_TalvenorProvider); }

std::string ProviderInprocKey() { return ProviderClassKey() + "\\" + std::string(PROVIDER_INPROC_SUBKEY); }

std::string ProviderRegistrationKey() {
  return std::string(CREDENTIAL_PROVIDERS_KEY_PREFIX) + format_guid(CLSID_TalvenorProvider);
}

std::string_view ModuleFileName(std::string_view module_path) {
  const std::size_t slash = module_path.find_last_of("/\\");
  return slash == std::string_view::npos ? module_path : module_path.substr(slash + 1);
}

HRESULT RegisterProviderServer(RegistrationStore& store, std::string_view module_path) {
  if (module_path.empty()) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  const std::string_view file_name = ModuleFileName(module_path);
  // Always the System32 folder, wherever the library was loaded from.
  const std::string server = server_path(file_name);
  const std::string class_key = ProviderClassKey();
  if (!store.create_key(class_key)) return E_FAIL;

  bool all_written = store.set_value(class_key, "", RegistryValue::sz(PROVIDER_CLASS_NAME));
  const std::string inproc = ProviderInprocKey();
  if (store.create_key(inproc)) {
    all_written &= store.set_value(inproc, "", RegistryValue::expand_sz(server));
    all_written &= store.set_value(inproc, "ThreadingModel", RegistryValue::sz(PROVIDER_THREADING_MODEL));
  } else {
    all_written = false;
  }
  const std::string registration = ProviderRegistrationKey();
  if (store.create_key(registration)) {
    all_written &= store.set_value(registration, "", RegistryValue::sz(file_name));
  } else {
    all_written = false;
  }
  // The rest was still written; a registration missing any part is not done.
  return all_written ? S_OK : E_FAIL;
}

HRESULT UnregisterProviderServer(RegistrationStore& store) {
  // The subkey first: a key that still has subkeys cannot be deleted.
  HRESULT first_error = S_OK;
  for (const std::string& key : {ProviderInprocKey(), ProviderClassKey(), ProviderRegistrationKey()}) {
    const HRESULT hr = store.delete_key(key);
    if (FAILED(hr) && SUCCEEDED(first_error)) first_error = hr;
  }
  return first_error;
}

}  // namespace talvenor::provider

using namespace talvenor::platform;
namespace tp = talvenor::provider;

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** out) {
  {
    // Every request leaves a line, served or not.
    char path[tp::CP_LOG_PATH_BYTES];
    tp::CpLogPath(path, sizeof path, tp::CP_DLL_LOAD_LOG_FILE_NAME);
    tp::CpLogToFile(path, "", "DllGetClassObject called");
  }
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!(rclsid == tp::CLSID_TalvenorProvider)) return CLASS_E_CLASSNOTAVAILABLE;
  tp::CClassFactory* factory = nullptr;
  try {
    factory = new tp::CClassFactory(tp::DefaultProviderCreator());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  const HRESULT hr = factory->QueryInterface(riid, out);
  factory->Release();
  return hr;
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow(void) {
  tp::JoinEndedLibraryThreads();
  return tp::DllObjectCount() > 0 || tp::DllThreadCount() > 0 ? S_FALSE : S_OK;
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer(void) {
  try {
    auto hive = default_registry();
    tp::HiveRegistrationStore store(*hive);
    return tp::RegisterProviderServer(store, tp::DllModulePath());
  } catch (...) {
    return E_FAIL;  // nothing may leave an exported function
  }
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer(void) {
  try {
    auto hive = default_registry();
    tp::HiveRegistrationStore store(*hive);
    return tp::UnregisterProviderServer(store);
  } catch (...) {
    return E_FAIL;
  }
}

}  // extern "C"
