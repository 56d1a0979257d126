#pragma once
// Grants: the tiers of access a node lends, the grants store with its sealed file
// cluster-grants.json, and the check of a signed request against the grants.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tovrani::security::mulp {

// A tier's text; "observe" (1), "infer" (2), "admin" (3); any other text ranks 0.
using Tier = std::string;
inline constexpr std::string_view kTierObserve = "observe";
inline constexpr std::string_view kTierInfer = "infer";
inline constexpr std::string_view kTierAdmin = "admin";
int TierRank(std::string_view tier);
// Whether a grant of tier have reaches the required tier.
bool Reaches(std::string_view have, std::string_view need);
// The tier of a text, trimmed and lower-cased; "mulp: unknown tier" otherwise.
base::Result<Tier> ParseTier(std::string_view text);

inline constexpr std::string_view kGrantsFile = "cluster-grants.json";
inline constexpr std::string_view kSealHeader = "tovrani-cluster-grants-v1\n";

// One grant; the same shape in memory and in the file.
struct Grant {
  std::string id;
  std::string label;
  std::string hash;        // hex SHA-256 of the whole token
  std::string public_key;  // unpadded URL-safe base64
  Tier tier;
  std::string subject;
  std::vector<std::string> devices;
  std::vector<std::string> models;
  int64_t expires_at = 0;
  int64_t created_at = 0;
  int64_t last_used_at = 0;
  int64_t use_count = 0;
  int64_t revoked_at = 0;
};
// The record in its key order with the empty optional keys left out (file and seal form).
base::json::Object ToRecord(const Grant& g);
Grant GrantFromJSON(const base::json::Json& j);

// "tovrani-cluster-grants-v1\n" + the compact {"version","grants"} with grants sorted by id.
std::string SealMessage(int64_t version, std::vector<Grant> grants);

// Answers whether the seal (signature) over message was made by public_key.
using SealVerifier =
    std::function<bool(const std::string& public_key, const std::string& message, const std::string& signature)>;
struct SealParts {
  std::string public_key;
  std::string signature;
};
using SealSigner = std::function<base::Result<SealParts>(const std::string& message)>;

// The detail of a grants file whose seal is absent or wrong (base::As<Tampered>).
struct Tampered {
  std::string path;
  std::string reason;
};
inline constexpr std::string_view kNoSeal = "no seal present";
inline constexpr std::string_view kBadSeal = "signature does not match the contents";
base::Error TamperedError(const std::string& path, std::string_view reason);

extern const base::Error kErrNoStore;      // "mulp: no store open"
extern const base::Error kErrUnknownTier;  // "mulp: unknown tier"
extern const base::Error kErrNoGrant;      // "mulp: no such grant"

// A request as the gate hands it over (header values trimmed).
struct SignedRequest {
  std::string grant_id;
  std::string method;
  std::string path;
  std::string body;
  int64_t ts = 0;
  std::string nonce;
  std::string proof;
  std::string tier;     // required; empty: no tier check
  std::string subject;  // the caller's tailnet login
  std::string device;   // the caller's tailnet device id
  std::string model;    // empty: no model check
};

// The used nonces: grant id, a zero byte and the nonce, by the time first seen.
class NonceCache {
 public:
  static constexpr std::size_t kMaxKeys = 4096;
  static constexpr std::chrono::seconds kWindow{90};
  // True when the key is new (and now recorded).
  bool Use(const std::string& key, std::chrono::system_clock::time_point now);

 private:
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point> seen_;
};

class Store {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  struct Issued {
    Grant grant;
    std::string token;
  };

  // Opens the grants file in data_dir; a file with grants must carry a seal that verify accepts
  // (when verify is given).
  static base::Result<std::shared_ptr<Store>> Open(const std::filesystem::path& data_dir, SealVerifier verify);
  // The signer used by every later save; set once after Open.
  void SetSigner(SealSigner signer);

  // ttl_seconds <= 0: permanent. The token is returned here only.
  base::Result<Issued> Issue(TimePoint now, std::string_view label, const Tier& tier, std::string_view subject,
                             const std::vector<std::string>& devices, const std::vector<std::string>& models,
                             double ttl_seconds);
  // Keeps the first revocation time; revoking again saves again.
  base::Status Revoke(std::string_view id, TimePoint now);
  // Copies with the hash emptied, newest first.
  std::vector<Grant> List() const;
  // What a signed body names as its model.
  using ModelOf = std::function<std::string(std::string_view body)>;
  // The grant a signed request proves, counted as used; its copy has the hash emptied.
  // model_of, when given, takes the place of req.model and is asked only once the signature
  // over the body holds, so a body nobody proved is never parsed.
  base::Result<Grant> VerifyProof(TimePoint now, const SignedRequest& req, const ModelOf& model_of = {});
  // The checks of VerifyProof that need neither the body nor the signature, so a request
  // without a live grant for its caller is refused before its body is read: the header form,
  // the time window, a grant of that id with a key, a proof that decodes, and the grant's own
  // terms (revocation, expiry, tier, subject, device). Spends no nonce and counts no use; a
  // request it refuses, VerifyProof refuses too.
  base::Status CheckBeforeBody(TimePoint now, const SignedRequest& req) const;

  const std::filesystem::path& Path() const { return path_; }

 private:
  Store() = default;
  base::Status SaveLocked();

  mutable std::shared_mutex mu_;
  std::filesystem::path path_;
  std::map<std::string, Grant> grants_;
  SealVerifier verify_;
  SealSigner sign_;
  NonceCache nonces_;
};

}  // namespace tovrani::security::mulp
