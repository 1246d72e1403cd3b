// Smart-card reader names for devices that reach the reader-event pipe
// without one: the PC/SC reader of the key-storage device, found by name.
#include <exception>
#include <string>

#include "core/pytext.h"
#include "devices/pipe/named_pipe.h"

namespace talvenor::devices::named_pipe {

namespace sc = platform::smartcard;

namespace {

// Statuses after which the shared context is of no more use.
bool is_list_readers_failure(sc::Status s) {
  // Only these three make list() drop the context and try again. Another failure, such as a
  // timeout, leaves the context in place and reaches the caller as an exception.
  return s == sc::SCARD_E_NO_SERVICE || s == sc::SCARD_E_SERVICE_STOPPED || s == sc::SCARD_E_INVALID_HANDLE;
}

}  // namespace

// The release goes through api_, so the API object has to outlive this one.
SmartcardReaders::~SmartcardReaders() { discard_context(); }

// Does nothing when no context is held, for instance after an establish that failed. It takes mu_
// itself, so list() calls it between its two tries, when list_once() has let go of the lock.
void SmartcardReaders::discard_context() {
  std::lock_guard lock(mu_);
  if (ctx_) api_.release_context(*ctx_);
  ctx_.reset();
}

// The context is opened on first use and kept for later calls. mu_ is held through the API calls,
// so no other thread can release the context in the middle of a listing.
sc::Status SmartcardReaders::list_once(std::vector<std::string>& out) {
  std::lock_guard lock(mu_);
  if (!ctx_) {
    sc::Context c{};
    const sc::Status s = api_.establish_context(sc::SCARD_SCOPE_SYSTEM, c);
    if (s != sc::SCARD_S_SUCCESS) return s;
    // Stored only after success: a failed establish leaves ctx_ empty, and the next call tries
    // again.
    ctx_ = c;
  }
  out.clear();
  const sc::Status s = api_.list_readers(*ctx_, out);
  // PC/SC reports a system without readers as an error status. It becomes success with an empty
  // list here, so callers can tell "no reader" from a real failure.
  if (s == sc::SCARD_E_NO_READERS_AVAILABLE) {
    out.clear();
    return sc::SCARD_S_SUCCESS;
  }
  return s;
}

std::vector<std::string> SmartcardReaders::list() {
  std::vector<std::string> out;
  sc::Status s = list_once(out);
  // One recovery per call: a stale handle fails the first try, is released, and the second try
  // opens a new context. If that fails too, the status is thrown below.
  if (is_list_readers_failure(s)) {
    discard_context();
    s = list_once(out);
  }
  if (s != sc::SCARD_S_SUCCESS) {
    throw SmartcardListError("listing smart-card readers failed: " + sc::status_text(s), s);
  }
  return out;
}

SmartcardReaders& shared_smartcard_readers() {
  // The object is never destroyed, so code that still runs during process exit keeps a valid
  // reference.
  static SmartcardReaders* readers = new SmartcardReaders(sc::system_smartcard());  // lives to process end
  return *readers;
}

std::vector<std::string> _get_smartcard_readers(SmartcardReaders& readers) {
  if (!SMARTCARD_AVAILABLE) return {};
  return readers.list();
}

std::optional<std::string> find_smartcard_reader_name(const std::string& device_id, SmartcardReaders& readers,
                                                      core::Sleeper& sleeper, const Printer& print) {
  if (!SMARTCARD_AVAILABLE) {
    print("[PIPE] ERROR: Smartcard libraries not available for device " + device_id);
    return std::nullopt;
  }
  const std::string tries = std::to_string(READER_LOOKUP_MAX_RETRIES);
  // Dividing by 1000.0 keeps the fraction: 500 ms is printed as 0.5.
  const std::string delay = core::pytext::repr_float(READER_LOOKUP_RETRY_DELAY.count() / 1000.0);
  for (int n = 1; n <= READER_LOOKUP_MAX_RETRIES; ++n) {
    const std::string attempt = std::to_string(n);
    const bool last = n == READER_LOOKUP_MAX_RETRIES;
    try {
      print("[PIPE] Attempting to get smartcard readers for device " + device_id + " (attempt " + attempt + "/" +
            tries + ")");
      const std::vector<std::string> list = _get_smartcard_readers(readers);
      if (list.empty()) {
        print("[PIPE] WARNING: No smartcard readers found on attempt " + attempt + " for device " + device_id);
        if (last) {
          print("[PIPE] ERROR: Failed to find any smartcard readers after " + tries + " attempts for device " +
                device_id);
          return std::nullopt;
        }
        print("[PIPE] Retrying in " + delay + "s...");
        // An empty list is worth waiting for, as a reader may still appear. The last attempt has
        // returned above, so three attempts make two pauses.
        sleeper.sleep_for(READER_LOOKUP_RETRY_DELAY);
        continue;
      }
      print("[PIPE] Found " + std::to_string(list.size()) + " smartcard readers on attempt " + attempt);
      for (const std::string& name : list) {
        print("[PIPE] Checking reader: " + name);
        const std::string lower = core::pytext::lower(name);
        // The wanted name is tested before the broader ones, which would match it as well. Case is
        // ignored for the comparison, but the name is returned as the API spelled it.
        if (lower.find("talvenor cofferon") != std::string::npos) {
          print("[PIPE] SUCCESS: Found Talvenor Cofferon reader for device " + device_id + ": " + name);
          return name;
        }
        if (lower.find("talvenor ext reader") != std::string::npos) {
          print("[PIPE] Ignoring Talvenor Ext Reader (composite device): " + name);
        } else if (lower.find("talvenor") != std::string::npos) {
          print("[PIPE] Found other Talvenor reader (not Cofferon): " + name);
        } else {
          print("[PIPE] Non-Talvenor reader: " + name);
        }
      }
      print("[PIPE] WARNING: Found " + std::to_string(list.size()) +
            " readers but no 'Talvenor Cofferon' readers for device " + device_id);
      for (const std::string& name : list) {
        const bool ours = core::pytext::lower(name).find("talvenor") != std::string::npos;
        print(std::string(ours ? "[PIPE]   Talvenor reader (ignored): " : "[PIPE]   Other reader: ") + name);
      }
      // A list that has readers but not the wanted one is a final answer; only an empty list or an
      // exception leads to another attempt.
      return std::nullopt;
    } catch (const std::exception& e) {
      print("[PIPE] ERROR: Exception finding smartcard reader name for device " + device_id + " on attempt " +
            attempt + ": " + e.what());
      if (last) {
        print("[PIPE] ERROR: Failed to get smartcard readers after " + tries + " attempts for device " + device_id);
        break;
      }
      print("[PIPE] Retrying in " + delay + "s...");
      sleeper.sleep_for(READER_LOOKUP_RETRY_DELAY);
    }
  }
  return std::nullopt;
}

}  // namespace talvenor::devices::named_pipe
