#include "platform/dpapi.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/program_data.h"

namespace talvenor::platform::dpapi {

namespace fs = std::filesystem;

// ---- SecretBytes --------------------------------------------------------------

SecretBytes::SecretBytes(std::string_view bytes) : data_(bytes) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) { other.clear(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    other.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::reserve(std::size_t n) {
  if (n <= data_.capacity()) return;
  std::string bigger;
  bigger.reserve(n);
  bigger.assign(data_);
  clear();
  data_ = std::move(bigger);
}

void SecretBytes::clear() {
  // The whole capacity: a short string keeps its bytes in the object itself.
  if (data_.capacity() > 0) explicit_bzero(data_.data(), data_.capacity());
  data_.clear();
}

// ---- The machine key ---------------------------------------------------------------

namespace {

using Key = std::array<unsigned char, KEY_BYTES>;

// Wipes the key when it goes out of scope.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { explicit_bzero(key.data(), key.size()); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Reads the key file; false with `err` = ENOENT when it does not exist.
// Throws DpapiError when it exists but may not be trusted or read.
bool read_key(const fs::path& file, Key& out, int& err) {
  Fd f;
  f.fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd < 0) {
    err = errno;
    if (err == ENOENT) return false;
    throw DpapiError("cannot open the machine key " + file.string() + ": " + errno_text(err));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw DpapiError("cannot examine the machine key: " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) throw DpapiError("the machine key " + file.string() + " is not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    throw DpapiError("the machine key " + file.string() + " belongs to another user");
  }
  if ((st.st_mode & 077) != 0) throw DpapiError("the machine key " + file.string() + " is readable by others");
  if (st.st_size != static_cast<off_t>(KEY_BYTES)) {
    throw DpapiError("the machine key " + file.string() + " has the wrong size");
  }
  std::size_t got = 0;
  while (got < KEY_BYTES) {
    ssize_t n = ::read(f.fd, out.data() + got, KEY_BYTES - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw DpapiError("cannot read the machine key " + file.string());
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Makes a new key file next to where it belongs and links it into place; a
// key another process linked first wins.
void create_key(const fs::path& file) {
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) throw DpapiError("cannot create the key folder " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  std::string tmpl = (dir / (file.filename().string() + ".XXXXXX")).string();
  Fd f;
  f.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (f.fd < 0) throw DpapiError("cannot create the machine key in " + dir.string() + ": " + errno_text(errno));
  auto drop = [&] { ::unlink(tmpl.c_str()); };
  KeyHolder k;
  if (RAND_bytes(k.key.data(), static_cast<int>(k.key.size())) != 1) {
    drop();
    throw DpapiError("no random bytes for the machine key");
  }
  ::fchmod(f.fd, 0600);
  std::size_t put = 0;
  while (put < KEY_BYTES) {
    ssize_t n = ::write(f.fd, k.key.data() + put, KEY_BYTES - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      drop();
      throw DpapiError("cannot write the machine key: " + errno_text(e));
    }
    put += static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) {
    int e = errno;
    drop();
    throw DpapiError("cannot write the machine key: " + errno_text(e));
  }
  int r = ::link(tmpl.c_str(), file.c_str());
  int e = errno;
  drop();
  if (r != 0 && e != EEXIST) throw DpapiError("cannot place the machine key " + file.string() + ": " + errno_text(e));
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::string header() {
  std::string h(BLOB_MAGIC);
  h.push_back(static_cast<char>(BLOB_VERSION));
  return h;
}

const unsigned char* u8(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* u8(char* p) { return reinterpret_cast<unsigned char*>(p); }

}  // namespace

std::string DataProtection::protect_with_entropy(std::string_view plain, std::string_view entropy) {
  if (!entropy.empty()) throw DpapiError("this data protection takes no entropy");
  return protect(plain);
}

SecretBytes DataProtection::unprotect_with_entropy(std::string_view blob, std::string_view entropy) {
  if (!entropy.empty()) throw DpapiError("this data protection takes no entropy");
  return unprotect(blob);
}

MachineKeyProtection::MachineKeyProtection(fs::path key_file) : key_file_(std::move(key_file)) {}

std::string MachineKeyProtection::protect(std::string_view plain) { return protect_with_entropy(plain, {}); }

SecretBytes MachineKeyProtection::unprotect(std::string_view blob) { return unprotect_with_entropy(blob, {}); }

std::string MachineKeyProtection::protect_with_entropy(std::string_view plain, std::string_view entropy) {
  if (plain.size() > MAX_PLAIN_BYTES) throw DpapiError("text too long to seal");
  if (entropy.size() > MAX_PLAIN_BYTES) throw DpapiError("entropy too long");
  KeyHolder k;
  int err = 0;
  if (!read_key(key_file_, k.key, err)) {
    create_key(key_file_);
    if (!read_key(key_file_, k.key, err)) throw DpapiError("the machine key vanished: " + key_file_.string());
  }
  std::string blob = header();
  blob.resize(4 + NONCE_BYTES + plain.size() + TAG_BYTES);
  if (RAND_bytes(u8(blob.data() + 4), static_cast<int>(NONCE_BYTES)) != 1) throw DpapiError("no random nonce");
  CipherCtx c;
  int len = 0;
  bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) == 1 &&
            EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, k.key.data(), u8(blob.data() + 4)) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &len, u8(blob.data()), 4) == 1;
  if (ok && !entropy.empty()) {
    ok = EVP_EncryptUpdate(c.ctx, nullptr, &len, u8(entropy.data()), static_cast<int>(entropy.size())) == 1;
  }
  char* out = blob.data() + 4 + NONCE_BYTES;
  if (ok && !plain.empty()) ok = EVP_EncryptUpdate(c.ctx, u8(out), &len, u8(plain.data()), static_cast<int>(plain.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(c.ctx, u8(out) + plain.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES), out + plain.size()) == 1;
  if (!ok) throw DpapiError("sealing failed");
  return blob;
}

SecretBytes MachineKeyProtection::unprotect_with_entropy(std::string_view blob, std::string_view entropy) {
  if (blob.size() < BLOB_OVERHEAD || blob.substr(0, 3) != BLOB_MAGIC) throw DpapiBadBlob("not a sealed blob");
  if (static_cast<unsigned char>(blob[3]) != BLOB_VERSION) throw DpapiBadBlob("sealed blob of an unknown version");
  std::size_t text = blob.size() - BLOB_OVERHEAD;
  if (text > MAX_PLAIN_BYTES) throw DpapiBadBlob("sealed blob too long");
  if (entropy.size() > MAX_PLAIN_BYTES) throw DpapiError("entropy too long");
  KeyHolder k;
  int err = 0;
  if (!read_key(key_file_, k.key, err)) throw DpapiError("no machine key at " + key_file_.string());
  SecretBytes plain;
  plain.reserve(text + 16);
  plain.resize(text);
  const char* in = blob.data() + 4 + NONCE_BYTES;
  // EVP_CIPHER_CTX_ctrl takes a non-const tag pointer; copy it out.
  std::array<unsigned char, TAG_BYTES> tag{};
  std::memcpy(tag.data(), in + text, TAG_BYTES);
  CipherCtx c;
  int len = 0;
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, k.key.data(), u8(blob.data() + 4)) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, u8(blob.data()), 4) == 1;
  if (ok && !entropy.empty()) {
    ok = EVP_DecryptUpdate(c.ctx, nullptr, &len, u8(entropy.data()), static_cast<int>(entropy.size())) == 1;
  }
  if (ok && text > 0) ok = EVP_DecryptUpdate(c.ctx, u8(plain.data()), &len, u8(in), static_cast<int>(text)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES), tag.data()) == 1;
  // Final checks the tag; nothing comes out of GCM here.
  std::array<unsigned char, 16> tail{};
  ok = ok && EVP_DecryptFinal_ex(c.ctx, tail.data(), &len) == 1;
  if (!ok) {
    plain.clear();
    throw DpapiBadBlob("sealed blob does not open under this machine key");
  }
  return plain;
}

fs::path default_key_path() {
  if (const char* v = std::getenv(std::string(KEY_FILE_ENV).c_str()); v != nullptr && *v != '\0') return v;
  return program_data_dir(ProgramDataRule::UnsetOrEmptyToDefault) / "dpapi" / "machine.key";
}

namespace {
std::mutex g_mu;  // guards g_protection
std::shared_ptr<DataProtection> g_protection;
}  // namespace

std::shared_ptr<DataProtection> machine_protection() {
  std::lock_guard lk(g_mu);
  if (!g_protection) g_protection = std::make_shared<MachineKeyProtection>(default_key_path());
  return g_protection;
}

void set_machine_protection(std::shared_ptr<DataProtection> protection) {
  std::lock_guard lk(g_mu);
  g_protection = std::move(protection);
}

}  // namespace talvenor::platform::dpapi
