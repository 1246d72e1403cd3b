/*
 * Offers certificate stores and private-key signing behind Windows-style calls, on top of folders
 * of certificate files and OpenSSL. LinuxBackend opens a store, a FolderStore fills its list once
 * from the files, and callers walk it by handing the last context back to next. A context
 * remembers its file, from which acquire_private_key derives the key file, checks it and wraps the
 * key in an OpensslKey that signs digests. Store and backend failures leave their reason in a
 * per-thread last error, while ncrypt_sign_hash returns its status directly. The stores take no
 * lock, so threads sharing one must serialise their calls.
 */
#include "platform/machine_cert_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/hid.h"

namespace talvenor::platform::machine_cert_store {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- last error

namespace {
// Successful calls do not reset this, so it means something only right after a call that reported
// failure. A null from next or find_sha1 may simply mean "none" and leaves an older error in
// place.
thread_local LastError t_last_error;

struct CodeText {
  std::uint32_t code;
  const char* text;
};
constexpr std::array<CodeText, 9> CODE_TEXTS{{
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {NTE_BAD_ALGID, "Invalid algorithm specified."},
    {NTE_PERM, "Access denied."},
    {NTE_BAD_KEYSET, "Keyset does not exist"},
    {NTE_INVALID_PARAMETER, "The parameter is incorrect."},
    {CRYPT_E_NO_KEY_PROPERTY, "Cannot find the certificate and private key for decryption."},
    {CRYPT_E_ASN1_BADTAG, "ASN1 bad tag value met."},
}};

// Sets the last error from an errno through the shared errno table.
void set_errno_error(int e) noexcept {
  // An errno the table does not know maps to 0 and is then stored as the code itself. The errno is
  // kept as well, because error_text prefers its message.
  const int mapped = OsError::winerror_for(e);
  set_last_error(static_cast<std::uint32_t>(mapped ? mapped : e), e);
}
}  // namespace

LastError last_error() noexcept { return t_last_error; }

void set_last_error(std::uint32_t code, int errno_value) noexcept { t_last_error = {code, errno_value}; }

std::string hex_code(std::uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(code));
  return buf;
}

std::string error_text(const LastError& error) {
  if (error.errno_value != 0) return std::generic_category().message(error.errno_value);
  for (const auto& t : CODE_TEXTS) {
    if (t.code == error.code) return t.text;
  }
  return "Unknown error " + hex_code(error.code);
}

fs::path system_store_dir(std::string_view name) {
  // A variable that is set but empty counts as unset and gives the fallback.
  const auto env_or = [](std::string_view env, std::string_view fallback) {
    const char* v = std::getenv(std::string(env).c_str());
    return fs::path(v && *v ? std::string(v) : std::string(fallback));
  };
  // Root is the folder itself, with no name appended, whereas "My" becomes a subfolder, by default
  // /etc/talvenor/certstore/My.
  if (name == "Root") return env_or(LOCAL_CA_DIR_ENV, DEFAULT_LOCAL_CA_DIR);
  return env_or(CERT_STORE_DIR_ENV, DEFAULT_CERT_STORE_DIR) / std::string(name);
}

// ---------------------------------------------------------------- OpenSSL helpers

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The whole input as one DER certificate.
X509Ptr parse_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past the bytes it consumed. If p stops short of the end, the input has
  // trailing data and is refused: a 900-byte certificate followed by one newline leaves p at 900
  // of 901.
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) x.reset();
  return x;
}

std::string to_der(X509* x) {
  unsigned char* out = nullptr;
  // With out null, OpenSSL allocates the buffer, so it has to be released with OPENSSL_free once
  // the bytes are copied.
  const int n = i2d_X509(x, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

// The result is the 20 raw digest bytes, not hex text, and find_sha1 therefore expects its
// argument in that form.
std::string sha1_of(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

PkeyPtr load_private_pem(std::string_view pem) {
  // The BIO reads straight from pem without copying it, so the text must stay alive until parsing
  // is done.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  // No password callback answer: an encrypted key is refused.
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
}

// The comparison is case-sensitive, so a file named X.CRT is not taken as a certificate file.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The CNG-like handle of the Linux backend.
class OpensslKey final : public KeyHandle {
 public:
  explicit OpensslKey(PkeyPtr key) : key_(std::move(key)) {}

  // Works in two modes: a null out only reports the signature size through length, otherwise
  // length must hold the caller's capacity on entry and receives the real size. Errors come back
  // as the status and do not touch the last error.
  std::int32_t ncrypt_sign_hash(std::string_view digest, bool pkcs1_sha256, std::string* out,
                                std::uint32_t* length) override {
    const int id = EVP_PKEY_get_base_id(key_.get());
    const bool rsa = id == EVP_PKEY_RSA;
    const bool ec = id == EVP_PKEY_EC;
    // RSA is accepted only with PKCS#1 padding and EC only without it. Other key types, such as
    // Ed25519, are refused.
    if ((rsa && !pkcs1_sha256) || (ec && pkcs1_sha256) || (!rsa && !ec)) {
      return static_cast<std::int32_t>(NTE_INVALID_PARAMETER);
    }
    if (pkcs1_sha256 && digest.size() != 32) return static_cast<std::int32_t>(NTE_INVALID_PARAMETER);
    // Bits are rounded up to whole bytes, since r and s each take one field of this width. A P-256
    // key gives 32 and a 64-byte signature; P-521 gives (521 + 7) / 8 = 66 and 132 bytes.
    const std::size_t field = ec ? static_cast<std::size_t>((EVP_PKEY_get_bits(key_.get()) + 7) / 8) : 0;
    const std::size_t want = rsa ? static_cast<std::size_t>(EVP_PKEY_get_size(key_.get())) : 2 * field;
    if (out == nullptr) {
      *length = static_cast<std::uint32_t>(want);
      return 0;
    }
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return static_cast<std::int32_t>(NTE_BAD_KEYSET);
    // Naming SHA-256 here makes OpenSSL put the DigestInfo prefix in front of the digest before
    // padding. Without it the bare 32 bytes would be signed and verifiers would reject the result.
    if (rsa && (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
                EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0)) {
      return static_cast<std::int32_t>(NTE_BAD_KEYSET);
    }
    const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
    std::size_t n = 0;
    // This first call yields only an upper bound for the size. The second one stores the true
    // length in n, which for ECDSA can be smaller because the DER form varies, hence the resize
    // afterwards.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &n, in, digest.size()) <= 0) return static_cast<std::int32_t>(NTE_BAD_KEYSET);
    std::string sig(n, '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, in, digest.size()) <= 0) {
      return static_cast<std::int32_t>(NTE_BAD_KEYSET);
    }
    sig.resize(n);
    // OpenSSL returns ECDSA signatures as a DER sequence, but callers expect r and s side by side
    // at fixed width. BN_bn2binpad pads on the left, so an r of 31 significant bytes on P-256
    // still fills 32, with a leading zero.
    if (ec) {
      const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
      ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
      if (es == nullptr) return static_cast<std::int32_t>(NTE_BAD_KEYSET);
      std::string raw(2 * field, '\0');
      const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()),
                                   static_cast<int>(field)) == static_cast<int>(field) &&
                      BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + field,
                                   static_cast<int>(field)) == static_cast<int>(field);
      ECDSA_SIG_free(es);
      if (!ok) return static_cast<std::int32_t>(NTE_BAD_KEYSET);
      sig = std::move(raw);
    }
    // Checked before either output is written, so a buffer that is too small leaves out and length
    // as the caller set them.
    if (*length < sig.size()) return static_cast<std::int32_t>(NTE_INVALID_PARAMETER);
    *out = std::move(sig);
    *length = static_cast<std::uint32_t>(out->size());
    return 0;
  }

  std::unique_ptr<CapiHash> create_hash(std::uint32_t) override {
    // A CNG key has no CryptoAPI hash.
    set_last_error(NTE_BAD_ALGID);
    return nullptr;
  }

 private:
  PkeyPtr key_;
};

// ---------------------------------------------------------------- stores

// A store whose certificates are a list (memory stores and folders).
class ListStore : public Store {
 public:
  // The stored position is only a shortcut, because erase shifts later entries without renumbering
  // them. With A, B, C and A erased, B still says 1, but entry 1 is now C; the search finds B at 0
  // and C is returned next.
  CertContext next(const CertContext& prev) override {
    std::size_t at = 0;
    if (prev) {
      if (prev->position < entries_.size() && entries_[prev->position] == prev) {
        at = prev->position + 1;
      } else {
        const auto it = std::find(entries_.begin(), entries_.end(), prev);
        // A context that has been erased ends the walk. Code that deletes while enumerating must
        // fetch the next context before removing the current one.
        if (it == entries_.end()) return nullptr;
        at = static_cast<std::size_t>(it - entries_.begin()) + 1;
      }
    }
    return at < entries_.size() ? entries_[at] : nullptr;
  }

  CertContext find_sha1(std::string_view sha1) override {
    for (const auto& e : entries_) {
      if (sha1_of(e->der) == sha1) return e;
    }
    return nullptr;
  }

  // Reports a change once: the flag is cleared, so a second close returns false. The entries
  // themselves stay in the list.
  bool close() override {
    const bool was = changed_;
    changed_ = false;
    return was;
  }

 protected:
  void append(std::string der, fs::path file, std::size_t in_file) {
    auto c = std::make_shared<Certificate>();
    c->der = std::move(der);
    // This is a raw pointer that does not keep the store alive. The stores only compare it to
    // recognise their own contexts and never follow it.
    c->owner = this;
    c->position = entries_.size();
    c->file = std::move(file);
    c->certs_in_file = in_file;
    entries_.push_back(std::move(c));
  }
  // An identical certificate already held.
  bool holds(std::string_view der) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const CertContext& e) { return e->der == der; });
  }
  // Matches by context identity, not by content, so an equal certificate read from another store
  // or another opening is not found.
  bool erase(const CertContext& cert) {
    const auto it = std::find(entries_.begin(), entries_.end(), cert);
    if (it == entries_.end()) {
      set_last_error(ERROR_FILE_NOT_FOUND);
      return false;
    }
    entries_.erase(it);
    changed_ = true;
    return true;
  }

  std::vector<CertContext> entries_;
  bool changed_ = false;
};

// Its contexts have an empty file path, which is why acquire_private_key finds no key for them.
class MemoryStore final : public ListStore {
 public:
  bool add_encoded(std::string_view der, std::uint32_t disposition) override {
    if (!parse_der(der)) {
      set_last_error(CRYPT_E_ASN1_BADTAG);
      return false;
    }
    // Keeping the existing certificate counts as success but not as a change. With any other
    // disposition an identical certificate is appended a second time.
    if (disposition == CERT_STORE_ADD_USE_EXISTING && holds(der)) return true;
    append(std::string(der), {}, 1);
    changed_ = true;
    return true;
  }
  bool remove(const CertContext& cert) override { return erase(cert); }
};

// Presents several stores as one. The sibling list is kept sorted by descending priority on
// insertion, so the other methods get the right precedence by scanning from the front.
class CollectionStore final : public Store {
 public:
  // The owner of prev tells which sibling to resume in. Once that one is exhausted the cursor is
  // cleared, so the following sibling starts at its first entry: with stores [A] and [B], next(A)
  // gets null from the first and then B from the second.
  CertContext next(const CertContext& prev) override {
    std::size_t i = 0;
    CertContext cursor = prev;
    if (prev) {
      while (i < siblings_.size() && siblings_[i].store.get() != prev->owner) ++i;
      if (i == siblings_.size()) return nullptr;
    }
    for (; i < siblings_.size(); ++i) {
      if (auto c = siblings_[i].store->next(cursor)) return c;
      cursor = nullptr;
    }
    return nullptr;
  }
  bool add_encoded(std::string_view der, std::uint32_t disposition) override {
    for (auto& s : siblings_) {
      if (s.flags & CERT_PHYSICAL_STORE_ADD_ENABLE_FLAG) return s.store->add_encoded(der, disposition);
    }
    set_last_error(ERROR_ACCESS_DENIED);
    return false;
  }
  CertContext find_sha1(std::string_view sha1) override {
    for (auto& s : siblings_) {
      if (auto c = s.store->find_sha1(sha1)) return c;
    }
    return nullptr;
  }
  bool remove(const CertContext& cert) override {
    for (auto& s : siblings_) {
      if (s.store.get() == cert->owner) return s.store->remove(cert);
    }
    set_last_error(ERROR_FILE_NOT_FOUND);
    return false;
  }
  bool add_to_collection(const StoreHandle& sibling, std::uint32_t flags, std::uint32_t priority) override {
    // A collection joined to itself would recurse endlessly in next and hold a reference that
    // keeps it alive.
    if (!sibling || sibling.get() == this) {
      set_last_error(ERROR_INVALID_PARAMETER);
      return false;
    }
    Sibling s{sibling, flags, priority};
    // Inserting before the first strictly lower priority keeps equal ones in joining order. With
    // priorities 5, 3, 3, a new 4 goes to index 1 and a new 3 goes to the end.
    const auto at = std::find_if(siblings_.begin(), siblings_.end(),
                                 [&](const Sibling& o) { return o.priority < priority; });
    siblings_.insert(at, std::move(s));
    return true;
  }
  // Only lets go of the siblings without closing them. It returns false even if an add through the
  // collection changed one, so that change is learned by closing the sibling itself.
  bool close() override {
    siblings_.clear();
    return false;
  }

 private:
  struct Sibling {
    StoreHandle store;
    std::uint32_t flags;
    std::uint32_t priority;
  };
  std::vector<Sibling> siblings_;
};

// Store and key files larger than this are not read.
constexpr off_t MAX_FILE_BYTES = 4 << 20;

// Reads a regular file through one descriptor; `st` receives what it is.
std::string read_bytes(const fs::path& path, bool* ok, struct stat* st_out = nullptr) {
  *ok = false;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type is then checked
  // with fstat on the descriptor, so the check and the read concern the same file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MAX_FILE_BYTES) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    bool failed = false;
    while (done < out.size()) {
      const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 means the file shrank after fstat; the bytes read so far are kept and count
      // as success. Only a real read error clears ok.
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    *ok = !failed;
  }
  ::close(fd);
  // Filled in for non-regular and oversized files too, but not when the open failed, since that
  // returns earlier.
  if (st_out) *st_out = st;
  return out;
}

// Writes `data` to `path` through a temporary file in the same folder,
// synced and renamed over it; errno on failure, 0 on success.
int write_atomically(const fs::path& path, std::string_view data, mode_t mode) {
  // The temporary file sits beside the target because rename replaces atomically only within one
  // filesystem. The process id keeps two processes from writing the same temporary file.
  const fs::path tmp = path.string() + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  // The mode given to open is narrowed by the umask, for example 0644 under 077 becomes 0600, so
  // it is set again here. The fsync comes before the rename so that after a crash the final name
  // does not point at data that never reached the disk.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return e;
  }
  return 0;
}

// An empty result means the input is not exactly one DER certificate or could not be encoded;
// add_encoded relies on this as its validity check.
std::string to_pem(std::string_view der) {
  const X509Ptr x = parse_der(der);
  if (!x) return {};
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x.get()) != 1) return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A system store over a folder.
class FolderStore final : public ListStore {
 public:
  FolderStore(fs::path dir, bool writable) : dir_(std::move(dir)), writable_(writable) {}

  // Reads the folder; false with the last error set.
  bool load(bool recursive, bool must_exist) {
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0) {
      if (errno == ENOENT && !must_exist) return true;  // a missing store is empty
      set_errno_error(errno);
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      set_errno_error(ENOTDIR);
      return false;
    }
    std::vector<fs::path> files;
    std::error_code ec;
    if (recursive) {
      fs::recursive_directory_iterator it(dir_, fs::directory_options::skip_permission_denied, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        // A failed check on one entry drops just that entry, because the increment that follows
        // sets ec afresh. Only errors of the walk itself end the loop.
        if (it->is_regular_file(ec)) files.push_back(it->path());
      }
    } else {
      fs::directory_iterator it(dir_, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) files.push_back(it->path());
      }
    }
    if (ec) {
      // EPERM is folded into EACCES so that both kinds of refusal report the same error.
      set_errno_error(ec.value() == EACCES || ec.value() == EPERM ? EACCES : ec.value());
      return false;
    }
    // Directory iteration has no defined order; sorting makes enumeration, and which duplicate
    // find_sha1 returns first, repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      const std::string name = f.filename().string();
      if (!ends_with(name, ".crt") && !ends_with(name, ".pem") && !ends_with(name, ".der")) continue;
      bool ok = false;
      const std::string bytes = read_bytes(f, &ok);
      if (!ok) continue;  // an unreadable file is not part of the store
      auto ders = read_store_file(name, bytes);
      for (auto& d : ders) append(std::move(d), f, ders.size());
    }
    return true;
  }

  bool add_encoded(std::string_view der, std::uint32_t disposition) override {
    if (!writable_) {
      set_last_error(ERROR_ACCESS_DENIED);
      return false;
    }
    const std::string pem = to_pem(der);
    if (pem.empty()) {
      set_last_error(CRYPT_E_ASN1_BADTAG);
      return false;
    }
    // Compares with the list read when the store was opened, so a file another process has added
    // since is not noticed.
    if (disposition == CERT_STORE_ADD_USE_EXISTING && holds(der)) return true;
    std::error_code ec;
    fs::create_directories(dir_, ec);
    std::string name = "talvenor-";
    static constexpr char HEX[] = "0123456789ABCDEF";
    // Each digest byte becomes two digits, high half first: 0xAF gives 10 and 15, thus "AF". The
    // name depends only on the certificate, so writing the same one again replaces its file
    // instead of adding another.
    for (unsigned char c : sha1_of(der)) {
      name += HEX[c >> 4];
      name += HEX[c & 15];
    }
    name += ".crt";
    const fs::path path = dir_ / name;
    if (const int e = write_atomically(path, pem, 0644); e != 0) {
      set_errno_error(e);
      return false;
    }
    append(std::string(der), path, 1);
    changed_ = true;
    return true;
  }

  bool remove(const CertContext& cert) override {
    if (!writable_) {
      set_last_error(ERROR_ACCESS_DENIED);
      return false;
    }
    if (!cert || cert->owner != this) {
      set_last_error(ERROR_INVALID_PARAMETER);
      return false;
    }
    // A file holding other certificates too is never deleted.
    if (cert->certs_in_file != 1) {
      set_last_error(ERROR_ACCESS_DENIED);
      return false;
    }
    // A file that is already gone counts as deleted. The unlink comes before erase so that a
    // failure leaves the certificate listed, matching the folder.
    if (::unlink(cert->file.c_str()) != 0 && errno != ENOENT) {
      set_errno_error(errno);
      return false;
    }
    return erase(cert);
  }

 private:
  fs::path dir_;
  bool writable_;
};

// ---------------------------------------------------------------- Linux backend

// The key file beside a certificate file.
fs::path key_path_for(const fs::path& cert_file) {
  fs::path p = cert_file;
  p.replace_extension(".key");
  return p;
}

class LinuxBackend final : public Backend {
 public:
  bool present() const override { return true; }

  StoreHandle open_store(std::uint32_t provider, std::uint32_t flags, std::string_view name) override {
    if (provider == CERT_STORE_PROV_MEMORY) return make_memory_store();
    if (provider == CERT_STORE_PROV_COLLECTION) return make_collection_store();
    if (provider != CERT_STORE_PROV_SYSTEM_W || name.empty()) {
      set_last_error(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // This one flag decides three things: Root is writable, is read recursively and must exist.
    const bool root = name == "Root";
    auto store = std::make_shared<FolderStore>(system_store_dir(name), root);
    // The trust folder is the system's and exists; a missing My or CA is an
    // empty store, unless the caller asked for an existing one.
    const bool must_exist = root || (flags & CERT_STORE_OPEN_EXISTING_FLAG) != 0;
    if (!store->load(root, must_exist)) return nullptr;
    return store;
  }

  // Fails with CRYPT_E_NO_KEY_PROPERTY when there is no key file, NTE_PERM when its type, owner or
  // mode is unacceptable, and NTE_BAD_KEYSET when it cannot be read, parsed or matched to the
  // certificate.
  std::optional<AcquiredKey> acquire_private_key(const CertContext& cert, std::uint32_t) override {
    if (!cert || cert->file.empty()) {
      set_last_error(CRYPT_E_NO_KEY_PROPERTY);
      return std::nullopt;
    }
    const fs::path key_file = key_path_for(cert->file);
    struct stat st {};
    if (::lstat(key_file.c_str(), &st) != 0) {
      set_last_error(errno == ENOENT || errno == ENOTDIR ? CRYPT_E_NO_KEY_PROPERTY : NTE_BAD_KEYSET, 0);
      return std::nullopt;
    }
    bool ok = false;
    // On a successful open, st is replaced by the opened file's own data, so a link is judged by
    // its target. If the open fails, the lstat result stands and a link is refused as not regular.
    const std::string pem = read_bytes(key_file, &ok, &st);  // the checks below judge the file read
    // Any group or other permission bit disqualifies the file: 0640 & 077 leaves 040 and is
    // refused, while 0600 leaves 0.
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 077) != 0) {
      set_last_error(NTE_PERM);
      return std::nullopt;
    }
    PkeyPtr key = ok ? load_private_pem(pem) : nullptr;
    const X509Ptr x = parse_der(cert->der);
    // EVP_PKEY_eq returns 1 for a match, 0 for a mismatch and negative values for different or
    // unsupported key types, so testing for nonzero would accept errors.
    if (!key || !x || EVP_PKEY_eq(X509_get0_pubkey(x.get()), key.get()) != 1) {
      set_last_error(NTE_BAD_KEYSET);
      return std::nullopt;
    }
    return AcquiredKey{std::make_shared<OpensslKey>(std::move(key)), CERT_NCRYPT_KEY_SPEC, true};
  }

  void free_private_key(const KeyHandlePtr&, std::uint32_t) override {
    // The handle's last reference frees the key.
  }

  std::optional<KeyProvInfo> key_prov_info(const CertContext&) override {
    set_last_error(CRYPT_E_NO_KEY_PROPERTY);
    return std::nullopt;
  }

  KeyHandlePtr acquire_context(std::string_view, std::string_view, std::uint32_t, std::uint32_t) override {
    set_last_error(NTE_BAD_KEYSET);
    return nullptr;
  }

  void release_context(const KeyHandlePtr&) override {}
};

}  // namespace

// The default for stores that are not collections; CollectionStore overrides it.
bool Store::add_to_collection(const StoreHandle&, std::uint32_t, std::uint32_t) {
  set_last_error(ERROR_INVALID_PARAMETER);
  return false;
}

StoreHandle make_memory_store() { return std::make_shared<MemoryStore>(); }
StoreHandle make_collection_store() { return std::make_shared<CollectionStore>(); }

Backend& system_backend() {
  static LinuxBackend backend;
  return backend;
}

// ---------------------------------------------------------------- reader

std::vector<std::string> read_store_file(std::string_view file_name, std::string_view bytes) {
  std::vector<std::string> out;
  if (ends_with(file_name, ".der")) {
    // The input is kept only if it parses to its last byte, so two certificates joined in one .der
    // file yield none.
    if (parse_der(bytes)) out.emplace_back(bytes);
    return out;
  }
  if (!ends_with(file_name, ".crt") && !ends_with(file_name, ".pem")) return out;
  static constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view END = "-----END CERTIFICATE-----";
  std::size_t at = 0;
  while ((at = bytes.find(BEGIN, at)) != std::string_view::npos) {
    const std::size_t end = bytes.find(END, at + BEGIN.size());
    // A begin marker without an end marker stops the scan, and the certificates found before it
    // are kept.
    if (end == std::string_view::npos) break;
    const std::string_view block = bytes.substr(at, end + END.size() - at);
    // Moving on before the block is parsed lets the continue statements below skip a bad block
    // without finding it again forever.
    at = end + END.size();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (!bio) continue;
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    if (!x) continue;
    // The certificate is encoded afresh from the parsed form, so text around the PEM block never
    // reaches the caller.
    std::string der = to_der(x.get());
    if (!der.empty()) out.push_back(std::move(der));
  }
  return out;
}

// Null also covers encrypted keys, and no last error is set in either case.
KeyHandlePtr key_handle_from_pem(std::string_view pem) {
  PkeyPtr key = load_private_pem(pem);
  if (!key) return nullptr;
  return std::make_shared<OpensslKey>(std::move(key));
}

bool key_matches_certificate(std::string_view pem, std::string_view der) {
  const PkeyPtr key = load_private_pem(pem);
  const X509Ptr x = parse_der(der);
  // The public key is borrowed from the certificate and must not be freed. A null key or
  // certificate makes the answer false before the comparison is reached.
  return key && x && EVP_PKEY_eq(X509_get0_pubkey(x.get()), key.get()) == 1;
}

}  // namespace talvenor::platform::machine_cert_store
