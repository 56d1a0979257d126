/*
 * Seals strings with AES-256-GCM under a key kept in a file, and opens them again. Protect and
 * Unprotect both get the key from LoadOrCreateKey, which reads the file and makes one only when
 * none exists. A sealed value is the prefix followed by the base64url form of nonce, ciphertext
 * and tag, in that order, and both functions depend on this layout. The mutex orders threads of
 * one process, while the link step in CreateKey settles races between processes.
 */
#include "base/secret.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <openssl/evp.h>

#include "base/crypto.hpp"
#include "base/env.hpp"
#include "base/files.hpp"

namespace tovrani::base::secret {

namespace {

// Sealed values do not record these lengths, so changing the nonce or tag length would make
// Unprotect split existing values in the wrong places.
constexpr std::size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;
std::mutex g_mu;

// Reads the key file without following a link. A key readable by others is narrowed to the
// owner with a note; one owned by another user, or of the wrong type or size, is an error and
// stays as it is, so values sealed with it remain recoverable.
Result<std::string> ReadKey(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type check below
  // then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP)
      return Fail(Error(fmt::format("secret key {}: is a symbolic link", path.string())).WithDetail(Errno{e}));
    return Fail(Wrap("secret key", SysError("open " + path.string(), e)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The checks use the open descriptor, so they describe the very file that is read below even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Fail(Wrap("secret key", SysError("stat " + path.string(), errno)));
  if (!S_ISREG(st.st_mode)) return Failf("secret key {}: not a regular file", path.string());
  if (st.st_uid != ::geteuid()) return Failf("secret key {}: owned by another user", path.string());
  // The mask covers every group and other bit: 0644 & 077 is 044, so such a file is narrowed.
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd, 0600) != 0) return Fail(Wrap("secret key", SysError("chmod " + path.string(), errno)));
    fmt::print(stderr, "tovrani: secret key {} was open to other users; its permissions are now 0600\n", path.string());
  }
  if (st.st_size != static_cast<off_t>(kKeyLen))
    return Failf("secret key {}: damaged ({} bytes, want {})", path.string(), st.st_size, kKeyLen);
  std::string key(kKeyLen, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so the loop gathers them. Reaching the end early
  // means that the file shrank after the size check.
  while (got < kKeyLen) {
    ssize_t n = ::read(fd, key.data() + got, kKeyLen - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Wrap("secret key", SysError("read " + path.string(), errno)));
    if (n == 0) return Failf("secret key {}: damaged (short read)", path.string());
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// Creates the key file only where none exists: the key is written whole to a private
// temporary file and linked into place, which fails when another process made one first.
Result<std::string> CreateKey(const fs::path& path) {
  std::string key = RandomBytes(kKeyLen);
  // The temporary file sits in the key's own folder because a hard link cannot cross file systems.
  fs::path tmp = path;
  tmp += ".tmp-" + RandomHex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Wrap("secret key", SysError("open " + tmp.string(), errno)));
  // The umask can take bits away from the mode given to open, so fchmod sets exactly 0600. The
  // fsync comes before the link, so the key's bytes are flushed before its final name exists.
  bool written =
      ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), kKeyLen) == static_cast<ssize_t>(kKeyLen) && ::fsync(fd) == 0;
  int werr = errno;
  // A close can report a late write error. Its errno is taken only if nothing failed earlier, so
  // the first cause is the one reported.
  if (::close(fd) != 0 && written) {
    written = false;
    werr = errno;
  }
  if (!written) {
    ::unlink(tmp.c_str());
    return Fail(Wrap("secret key", SysError("write " + tmp.string(), werr)));
  }
  // Unlike a rename, link refuses to replace an existing path, so a key already in use cannot be
  // overwritten.
  int rc = ::link(tmp.c_str(), path.c_str());
  // Saved at once because the unlink below may change errno.
  int e = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return key;
  if (e == EEXIST) return ReadKey(path);  // someone else's key won
  return Fail(Wrap("secret key", SysError("link " + path.string(), e)));
}

Result<std::string> LoadOrCreateKey(const fs::path& path) {
  std::lock_guard lk(g_mu);
  auto key = ReadKey(path);
  // Only a missing file goes on to creation; any other failure is returned to the caller.
  if (key || !IsNotExist(key.error())) return key;
  if (auto st = MakeDirs(path.parent_path(), static_cast<fs::perms>(0700)); !st) return std::unexpected(st.error());
  return CreateKey(path);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::filesystem::path KeyPath() { return KeyPath(env::Vars{}); }

std::filesystem::path KeyPath(const env::Vars& vars) {
  // A variable that is set but empty counts as unset, here and for XDG_CONFIG_HOME.
  if (auto p = vars.Get("TOVRANI_SECRET_KEY_FILE"); p && !p->empty()) return *p;
  std::filesystem::path base;
  if (auto x = vars.Get("XDG_CONFIG_HOME"); x && !x->empty()) {
    base = *x;
  } else {
    base = HomeDir(vars) / ".config";
  }
  return base / "tovrani" / "secret.key";
}

bool IsProtected(std::string_view value) { return value.starts_with(kPrefix); }

Result<std::string> Protect(std::string_view plain) { return Protect(plain, KeyPath()); }

Result<std::string> Protect(std::string_view plain, const std::filesystem::path& key_path) {
  // These inputs return before the key is loaded, so they never cause a key file to be made.
  if (plain.empty() || IsProtected(plain)) return std::string(plain);
  auto key = LoadOrCreateKey(key_path);
  if (!key) return std::unexpected(key.error());
  // GCM must not use a nonce twice under one key, so each value gets a fresh random one. Sealing
  // the same text again therefore gives a different result.
  std::string nonce = RandomBytes(kNonceLen);
  // GCM adds no padding, so the ciphertext is as long as the text. An 11-byte text makes a blob of
  // 12 + 11 + 16 = 39 bytes before encoding.
  std::string ct(plain.size(), '\0');
  unsigned char tag[kTagLen];
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag) != 1)
    return Fail("secret: encrypt failed");
  std::string blob = nonce + ct + std::string(reinterpret_cast<char*>(tag), kTagLen);
  return std::string(kPrefix) + Base64UrlEncode(blob);
}

Result<std::string> Unprotect(std::string_view stored) { return Unprotect(stored, KeyPath()); }

Result<std::string> Unprotect(std::string_view stored, const std::filesystem::path& key_path) {
  if (!IsProtected(stored)) return std::string(stored);
  auto blob = Base64UrlDecode(stored.substr(kPrefix.size()));
  // The blob needs at least 12 + 16 = 28 bytes. Without this check the unsigned ciphertext length
  // below would wrap around.
  if (!blob || blob->size() < kNonceLen + kTagLen) return Fail("secret: malformed protected value");
  auto key = LoadOrCreateKey(key_path);
  if (!key) return std::unexpected(key.error());
  std::string_view b(*blob);
  auto nonce = b.substr(0, kNonceLen);
  auto ct = b.substr(kNonceLen, b.size() - kNonceLen - kTagLen);
  std::string tag(b.substr(b.size() - kTagLen));
  std::string plain(ct.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  // The tag has to be set before the final call, which verifies it. The output of the update step
  // is unverified until then, so plain is returned only after every call has succeeded.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1)
    return Fail("secret: cannot decrypt (wrong key or damaged value)");
  return plain;
}

}  // namespace tovrani::base::secret
