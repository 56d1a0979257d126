#include "base/secret.hpp"

#include "base/env.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/crypto.hpp"
#include "base/files.hpp"

namespace tovrani::base::secret {

namespace {

constexpr std::size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;
std::mutex g_mu;

Result<std::string> LoadOrCreateKey() {
  std::lock_guard lk(g_mu);
  auto path = KeyPath();
  if (auto data = ReadFile(path); data && data->size() == kKeyLen) return *data;
  if (auto st = MakeDirs(path.parent_path(), static_cast<fs::perms>(0700)); !st) return std::unexpected(st.error());
  // Two processes may race to create it: take a lock, then re-check.
  auto lock = FileLock::Acquire(fs::path(path) += ".lock");
  if (!lock) return std::unexpected(lock.error());
  if (auto data = ReadFile(path); data && data->size() == kKeyLen) return *data;
  std::string key = RandomBytes(kKeyLen);
  if (auto st = WriteFileAtomic(path, key, static_cast<fs::perms>(0600)); !st)
    return std::unexpected(Wrap("secret key", st.error()));
  return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::filesystem::path KeyPath() {
  if (auto p = env::Get("TOVRANI_SECRET_KEY_FILE"); p && !p->empty()) return *p;
  std::filesystem::path base;
  if (auto x = env::Get("XDG_CONFIG_HOME"); x && !x->empty()) {
    base = *x;
  } else {
    base = HomeDir() / ".config";
  }
  return base / "tovrani" / "secret.key";
}

bool IsProtected(std::string_view value) { return value.starts_with(kPrefix); }

Result<std::string> Protect(std::string_view plain) {
  if (plain.empty() || IsProtected(plain)) return std::string(plain);
  auto key = LoadOrCreateKey();
  if (!key) return std::unexpected(key.error());
  std::string nonce = RandomBytes(kNonceLen);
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

Result<std::string> Unprotect(std::string_view stored) {
  if (!IsProtected(stored)) return std::string(stored);
  auto blob = Base64UrlDecode(stored.substr(kPrefix.size()));
  if (!blob || blob->size() < kNonceLen + kTagLen) return Fail("secret: malformed protected value");
  auto key = LoadOrCreateKey();
  if (!key) return std::unexpected(key.error());
  std::string_view b(*blob);
  auto nonce = b.substr(0, kNonceLen);
  auto ct = b.substr(kNonceLen, b.size() - kNonceLen - kTagLen);
  std::string tag(b.substr(b.size() - kTagLen));
  std::string plain(ct.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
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
