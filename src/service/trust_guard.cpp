#include "service/trust_guard.h"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>
#include <map>

#include "core/bytes.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "core/stacktrace.h"

namespace talvenor::service {

namespace tls = platform::tls;

// ---- Caller stacks -----------------------------------------------------------

namespace {
bool is_library_plumbing(const RenderedFrame& f) {
  return f.function.rfind("std::", 0) == 0 || f.function.find(" std::__invoke") != std::string::npos ||
         f.entry.find("/include/c++/") != std::string::npos;
}
}  // namespace

CallerStack caller_stack_from(const std::vector<RenderedFrame>& innermost_first,
                              const CallerStackShape& shape) {
  // Frames of the reporting machinery are looked for among the frames that
  // may belong to it: the ones taken plus the slack captured for plumbing.
  std::size_t dropped = std::min(shape.frames_dropped, innermost_first.size());
  if (!shape.machinery.empty()) {
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < innermost_first.size(); ++i) {
      for (const auto& m : shape.machinery) {
        if (innermost_first[i].function.find(m) != std::string::npos) {
          last = i;
          break;
        }
      }
    }
    if (last) {
      dropped = *last + 1;
      // std::function and std::invoke frames between the machinery and its
      // caller are plumbing too: left in, they would make every caller's key
      // the same.
      while (dropped < innermost_first.size() && is_library_plumbing(innermost_first[dropped])) ++dropped;
    }
  }
  const std::size_t keep =
      shape.frames_taken > shape.frames_dropped ? shape.frames_taken - shape.frames_dropped : 0;
  std::vector<const RenderedFrame*> kept;
  for (std::size_t i = dropped; i < innermost_first.size() && kept.size() < keep; ++i) {
    kept.push_back(&innermost_first[i]);
  }
  CallerStack out;
  // Outermost first: the key is made of the entries nearest the call.
  const std::size_t key_from = kept.size() > shape.key_entries ? kept.size() - shape.key_entries : 0;
  for (std::size_t n = 0; n < kept.size(); ++n) {
    const RenderedFrame* f = kept[kept.size() - 1 - n];
    std::string entry = f->entry + "\n";
    if (n >= key_from) out.key += entry;
    out.text += entry;
  }
  return out;
}

[[gnu::noinline]] CallerStack capture_caller_stack(const CallerStackShape& shape) {
  // Slack for std::function plumbing between the machinery's frames.
  constexpr std::size_t kSlack = 16;
  std::vector<core::StackFrame> frames = core::capture_stack(1, shape.frames_taken + kSlack);
  std::vector<RenderedFrame> rendered;
  rendered.reserve(frames.size());
  for (const auto& f : frames) rendered.push_back({f.function, f.to_string()});
  return caller_stack_from(rendered, shape);
}

bool BoundedStackSet::add_if_fresh(const std::string& key) {
  if (keys_.size() >= cap_ || keys_.count(key) != 0) return false;
  keys_.insert(key);
  return true;
}

// ---- Statistics ----------------------------------------------------------------

nlohmann::ordered_json TrustStoreGuardStats::to_json() const {
  nlohmann::ordered_json enums = nlohmann::ordered_json::object();
  for (const auto& [name, n] : enum_calls) enums[name] = n;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["installed"] = installed;
  j["skips"] = skips;
  j["max_store_seen"] = max_store_seen;
  j["distinct_reload_stacks"] = distinct_reload_stacks;
  j["enum_calls"] = std::move(enums);
  j["distinct_enum_stacks"] = distinct_enum_stacks;
  return j;
}

// ---- Signatures ----------------------------------------------------------------

namespace {

std::string sha1_hex(const std::string& a, const std::optional<std::string>& b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw std::runtime_error("EVP_MD_CTX_new failed");
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
            (!b || EVP_DigestUpdate(ctx, b->data(), b->size()) == 1) &&
            EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("SHA-1 digest failed");
  return core::hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

core::pytext::PyValue maybe_path(const std::optional<std::string>& p) {
  return p ? core::pytext::PyValue(*p) : core::pytext::PyValue(nullptr);
}

}  // namespace

std::string load_verify_locations_signature(const tls::VerifyLocations& locations) {
  // repr of the pair: different pairs print differently, and None differs
  // from every path.
  std::string pair = core::pytext::repr(
      core::pytext::PyValue::tuple({maybe_path(locations.cafile), maybe_path(locations.capath)}));
  std::optional<std::string> data;
  if (locations.cadata) {
    // Bytes as given; text as its UTF-8 bytes, so the same bytes either way
    // give the same signature.
    data = std::visit(
        [](const auto& v) -> std::string {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, tls::CaBytes>) {
            return v.der;
          } else {
            return v;
          }
        },
        *locations.cadata);
  }
  return "lvl:" + sha1_hex(pair, data);
}

std::string load_default_certs_signature(tls::Purpose purpose) {
  return "ldc:" + std::string(tls::purpose_oid(purpose));
}

// ---- TLS layer hooks -----------------------------------------------------------

TlsLayerHooks TlsLayerHooks::process() {
  TlsLayerHooks h;
  h.get_load_verify_locations = [] { return tls::load_verify_locations_op(); };
  h.set_load_verify_locations = [](tls::LoadVerifyLocationsOp op) {
    tls::set_load_verify_locations_op(std::move(op));
  };
  h.get_load_default_certs = [] { return tls::load_default_certs_op(); };
  h.set_load_default_certs = [](tls::LoadDefaultCertsOp op) { tls::set_load_default_certs_op(std::move(op)); };
  h.find_enum_certificates = [] { return tls::system_store_enumeration(); };
  // The layer has no enumeration to replace on Linux; a layer that had one
  // would offer its replacement point here.
  h.set_enum_certificates = nullptr;
  return h;
}

// ---- The guard -------------------------------------------------------------------

namespace {

core::logging::Logger& guard_logger() { return core::logging::get_logger("talvenor_durer.io_hardening"); }

// The signatures already let through to one context, kept in the context's
// data slot so they end with it.
struct SignatureSet {
  std::set<std::string> sigs;  // guarded by State::lock
};

const CallerStackShape& reload_stack_shape() {
  static const CallerStackShape shape{16, 2, 6,
                                    {"TrustStoreGuard::State::note_skip", "TrustStoreGuard::State::guarded_",
                                     "TlsContext::load_verify_locations", "TlsContext::load_default_certs"}};
  return shape;
}

const CallerStackShape& enum_stack_shape() {
  static const CallerStackShape shape{14, 2, 5, {"TrustStoreGuard::State::counted_enum_certificates", "TrustStoreGuard::install"}};
  return shape;
}

}  // namespace

// The state of one installation attempt. The operations it installs hold it,
// so it lives as long as they can be called.
struct TrustStoreGuard::State {
  std::mutex lock;  // leaf lock: guards stats, the stack sets and the signature sets
  TrustStoreGuardStats stats;

  // Set before any of this attempt's operations is installed, then read-only.
  int slot = -1;
  tls::LoadVerifyLocationsOp orig_lvl;
  tls::LoadDefaultCertsOp orig_ldc;
  tls::EnumCertificatesOp orig_enum;
  BoundedStackSet logged_stacks{TRUST_GUARD_LOG_CAP};
  BoundedStackSet enum_stacks{TRUST_GUARD_LOG_CAP};

  bool first_time(tls::TlsContext& ctx, const std::string& sig) {
    auto holder = std::static_pointer_cast<SignatureSet>(
        ctx.data_or_create(slot, [] { return std::make_shared<SignatureSet>(); }));
    std::lock_guard l(lock);
    return holder->sigs.insert(sig).second;
  }

  [[gnu::noinline]] void note_skip(tls::TlsContext& ctx) {
    std::int64_t n = 0;
    try {
      n = ctx.cert_store_stats().x509;
    } catch (const std::exception&) {
      n = 0;  // a context that cannot count its certificates counts as empty
    }
    {
      std::lock_guard l(lock);
      stats.skips += 1;
      if (n > stats.max_store_seen) stats.max_store_seen = n;
    }
    if (n < TRUST_GUARD_LARGE_STORE_CERTS) return;
    CallerStack stack = capture_caller_stack(reload_stack_shape());
    {
      std::lock_guard l(lock);
      if (!logged_stacks.add_if_fresh(stack.key)) return;
      stats.distinct_reload_stacks = static_cast<std::int64_t>(logged_stacks.size());
    }
    guard_logger().warning(
        "trust-store guard: skipped a redundant whole-store reload on a context already holding %d certs"
        " - THIS caller is the leak source; load trust once and reuse the context:\n%s",
        n, stack.text);
  }

  [[gnu::noinline]] void guarded_load_verify_locations(tls::TlsContext& ctx,
                                                       const tls::VerifyLocations& locations) {
    std::string sig;
    try {
      sig = load_verify_locations_signature(locations);
    } catch (const std::exception&) {
      orig_lvl(ctx, locations);  // unguarded and unrecorded
      return;
    }
    if (first_time(ctx, sig)) {
      orig_lvl(ctx, locations);
      return;
    }
    note_skip(ctx);
  }

  [[gnu::noinline]] void guarded_load_default_certs(tls::TlsContext& ctx, tls::Purpose purpose) {
    std::string sig;
    try {
      sig = load_default_certs_signature(purpose);
    } catch (const std::exception&) {
      orig_ldc(ctx, purpose);
      return;
    }
    if (first_time(ctx, sig)) {
      orig_ldc(ctx, purpose);
      return;
    }
    note_skip(ctx);
  }

  [[gnu::noinline]] std::vector<tls::SystemStoreCert> counted_enum_certificates(std::string_view store_name) {
    try {
      std::int64_t total = 0;
      {
        std::lock_guard l(lock);
        auto& calls = stats.enum_calls;
        auto it = std::find_if(calls.begin(), calls.end(), [&](const auto& e) { return e.first == store_name; });
        if (it == calls.end()) {
          calls.emplace_back(std::string(store_name), 1);
        } else {
          it->second += 1;
        }
        for (const auto& e : calls) total += e.second;
      }
      if (total > TRUST_GUARD_ENUM_WARMUP) {
        CallerStack stack = capture_caller_stack(enum_stack_shape());
        bool fresh = false;
        {
          std::lock_guard l(lock);
          fresh = enum_stacks.add_if_fresh(stack.key);
          if (fresh) stats.distinct_enum_stacks = static_cast<std::int64_t>(enum_stacks.size());
        }
        if (fresh) {
          guard_logger().warning("trust-store telemetry: enum_certificates(%r) call #%d (post-warmup) from:\n%s",
                                 std::string(store_name), total, stack.text);
        }
      }
    } catch (const std::exception&) {
      // Counting and logging never keep the enumeration from running.
    }
    return orig_enum(store_name);
  }
};

TrustStoreGuard::TrustStoreGuard(TlsLayerHooks hooks)
    : hooks_(std::move(hooks)), state_(std::make_shared<State>()) {}

TrustStoreGuard::~TrustStoreGuard() = default;

bool TrustStoreGuard::installed() const { return installed_.load(); }

void TrustStoreGuard::install() {
  std::lock_guard install_lock(install_mutex_);
  if (installed_.load()) return;
  try {
    // Each attempt has state of its own: an attempt that failed half-way
    // leaves its operations in place, and this one's guards go over them.
    auto st = std::make_shared<State>();
    st->slot = tls::TlsContext::new_data_slot();
    st->orig_lvl = hooks_.get_load_verify_locations();
    st->orig_ldc = hooks_.get_load_default_certs();
    state_.store(st);
    hooks_.set_load_verify_locations([st](tls::TlsContext& ctx, const tls::VerifyLocations& loc) {
      st->guarded_load_verify_locations(ctx, loc);
    });
    hooks_.set_load_default_certs(
        [st](tls::TlsContext& ctx, tls::Purpose purpose) { st->guarded_load_default_certs(ctx, purpose); });
    if (hooks_.find_enum_certificates) {
      if (std::optional<tls::EnumCertificatesOp> orig = hooks_.find_enum_certificates(); orig && *orig) {
        if (!hooks_.set_enum_certificates) throw std::runtime_error("system-store enumeration cannot be replaced");
        st->orig_enum = *orig;
        hooks_.set_enum_certificates(
            [st](std::string_view store_name) { return st->counted_enum_certificates(store_name); });
      }
    }
    installed_.store(true);
    std::lock_guard l(st->lock);
    st->stats.installed = true;
  } catch (const std::exception&) {
    // Swallowed without a log line: start-up goes on unguarded, and a later
    // call tries again.
  }
}

TrustStoreGuardStats TrustStoreGuard::stats() const {
  std::shared_ptr<State> st = state_.load();
  std::lock_guard l(st->lock);
  return st->stats;
}

void TrustStoreGuard::guarded_load_verify_locations(tls::TlsContext& ctx, const tls::VerifyLocations& locations) {
  state_.load()->guarded_load_verify_locations(ctx, locations);
}

void TrustStoreGuard::guarded_load_default_certs(tls::TlsContext& ctx, tls::Purpose purpose) {
  state_.load()->guarded_load_default_certs(ctx, purpose);
}

std::vector<tls::SystemStoreCert> TrustStoreGuard::counted_enum_certificates(std::string_view store_name) {
  return state_.load()->counted_enum_certificates(store_name);
}

// ---- Process-wide guard --------------------------------------------------------

namespace {
TrustStoreGuard& process_guard() {
  // Lives until the process ends: the TLS layer keeps calling into it.
  static auto* guard = new TrustStoreGuard(TlsLayerHooks::process());
  return *guard;
}
}  // namespace

void install_trust_store_idempotency_guard() {
  try {
    process_guard().install();
  } catch (...) {
    // Never reaches start-up.
  }
}

TrustStoreGuardStats trust_store_guard_stats() { return process_guard().stats(); }

}  // namespace talvenor::service
