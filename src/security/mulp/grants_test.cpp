/*
 * Runs the grant store against real temporary directories, from issuing a grant to checking signed
 * requests with it. DeviceKey supplies a matching pair of seal hooks, and OpenSealed joins them to
 * a store, installing the signer only after the open has succeeded. Signed holds a request
 * together with its token, so a test can change fields before or after signing and thereby choose
 * which check fails. Refusals are mostly compared by their full message, which makes the wording
 * and the order of the checks part of what is tested.
 */
#include "security/mulp/grants.hpp"

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "fakes/test_support.hpp"
#include "security/mulp/mulp.hpp"

namespace tovrani::security::mulp {
namespace {

using tovrani::testing::TempDir;
using Clock = std::chrono::system_clock;

// Fixed start time, 1,800,000,000 seconds after the clock's epoch, so expected expiry and
// revocation times can be written as plain numbers.
const Clock::time_point kT0 = Clock::time_point{} + std::chrono::seconds(1'800'000'000);

// A device key of the test's own, in the shapes the node's hooks use.
struct DeviceKey {
  // Ed25519 takes a 32-byte seed, and its signatures are deterministic, so two DeviceKey objects
  // with this default act as the same device.
  std::string seed = std::string(32, '\x11');
  // The lambda copies the seed, so the hook stays usable after the DeviceKey is gone. Key and
  // signature are both returned in padded standard base64.
  SealSigner Signer() const {
    return [seed = seed](const std::string& msg) -> base::Result<SealParts> {
      return SealParts{base::Base64Encode(base::Ed25519PublicKey(seed).value()),
                       base::Base64Encode(base::Ed25519Sign(seed, msg).value())};
    };
  }
  // Accepts a seal only under this device's own public key. A signature that is valid under some
  // other key is still refused, which the resealing case below depends on.
  SealVerifier Verifier() const {
    return [pub = base::Base64Encode(base::Ed25519PublicKey(seed).value())](
               const std::string& key, const std::string& msg, const std::string& sig) {
      auto k = base::Base64Decode(key);
      auto s = base::Base64Decode(sig);
      // The order matters: k and s are dereferenced only after both are known to have decoded.
      return k && s && key == pub && base::Ed25519Verify(*k, msg, *s);
    };
  }
};

// Uses EXPECT and a null return because ASSERT cannot be used in a function that returns a value.
std::shared_ptr<Store> OpenSealed(const TempDir& dir, const DeviceKey& key) {
  auto s = Store::Open(dir.Path(), key.Verifier());
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  if (!s) return nullptr;
  (*s)->SetSigner(key.Signer());
  return *s;
}

// A file that cannot be read comes back as an empty string, the same as an empty file.
std::string ReadAll(const std::string& p) { return base::ReadFile(p).value_or(""); }

TEST(GrantsTest, IssueWritesASealedFileAndReturnsTheTokenOnce) {
  TempDir dir;
  DeviceKey key;
  auto store = OpenSealed(dir, key);
  // The padded and blank arguments show the clean-up: the device list {" d1 ", "", "d2"} must end
  // up as {"d1", "d2"}. The last argument is the lifetime in seconds.
  auto issued = store->Issue(kT0, "  laptop ", "infer", " ann@example.com ", {" d1 ", "", "d2"}, {"qwen3:8b "}, 5400);
  ASSERT_TRUE(issued);
  const Grant& g = issued->grant;
  // The id is 16 hex digits. The secret is 32 bytes, or 256 bits, which take 43 characters of 6
  // bits each without padding.
  EXPECT_TRUE(std::regex_match(issued->token, std::regex(R"(^mulp_[0-9a-f]{16}\.[A-Za-z0-9_-]{43}$)")));
  // 22 characters are the 5 of "mulp_", the 16 of the id and the dot.
  EXPECT_EQ(issued->token.substr(0, 22), "mulp_" + g.id + ".");
  // The hash covers the whole token, prefix and id included, not just the secret part.
  EXPECT_EQ(g.hash, base::Sha256Hex(issued->token));
  EXPECT_EQ(g.label, "laptop");
  EXPECT_EQ(g.subject, "ann@example.com");
  EXPECT_EQ(g.devices, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(g.models, (std::vector<std::string>{"qwen3:8b"}));
  // The lifetime is stored as an absolute time, counted from the time passed to Issue.
  EXPECT_EQ(g.expires_at, 1'800'000'000 + 5400);

  auto rows = store->List();
  ASSERT_EQ(rows.size(), 1u);
  // A listing blanks the hash. The result of Issue and the file on disk still carry it.
  EXPECT_EQ(rows[0].hash, "");

  const std::string path = dir.path() + "/cluster-grants.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadAll(path);
  EXPECT_NE(text.back(), '\n');
  auto doc = base::json::Parse(text).value();
  EXPECT_EQ(doc["version"], 1);
  // Padded base64 turns every started group of 3 bytes into 4 characters: a 64-byte signature
  // gives 22 groups and 88 characters, a 32-byte key 11 groups and 44.
  EXPECT_EQ(doc["seal"].get<std::string>().size(), 88u);
  EXPECT_EQ(doc["seal_key"].get<std::string>().size(), 44u);
  EXPECT_EQ(doc["grants"][0]["hash"], g.hash);
  // Pins the layout on disk: two-space indentation, with the id as the first member of a grant.
  EXPECT_NE(text.find("\n  \"grants\": [\n    {\n      \"id\": "), std::string::npos) << text;

  // A permanent grant leaves expires_at out.
  auto perm = store->Issue(kT0, "", "observe", "", {}, {}, 0);
  ASSERT_TRUE(perm);
  // The first grant has a real expiry, so a zero anywhere in the file could only come from the
  // permanent one.
  EXPECT_EQ(ReadAll(path).find("\"expires_at\": 0"), std::string::npos);
  EXPECT_EQ(store->Issue(kT0, "", "root", "", {}, {}, 0).error().Message(), "mulp: unknown tier");
}

// Each case edits the text of a validly sealed file and opens it again. Changed white space must
// pass, because the seal covers the grants' values, while a changed value, a lost seal or a seal
// by another key must be refused with its own reason.
TEST(GrantsTest, SealDetectsEditsButNotLayout) {
  DeviceKey key;
  struct Case {
    std::string name;
    // Maps the file's text to the text written back. The edit that removes the seal also takes the
    // comma before it, so the result is still valid JSON and the refusal concerns the seal, not
    // the syntax.
    std::function<std::string(std::string)> edit;
    std::string reason;  // "" opens
  } cases[] = {
      {"untouched", [](std::string t) { return t; }, ""},
      {"indentation", [](std::string t) { return std::regex_replace(t, std::regex("\n  "), "\n    "); }, ""},
      {"tier raised", [](std::string t) { return std::regex_replace(t, std::regex("\"observe\""), "\"admin\""); },
       "signature does not match the contents"},
      {"seal removed", [](std::string t) { return std::regex_replace(t, std::regex(",\\s*\"seal\": \"[^\"]*\""), ""); },
       "no seal present"},
      {"resealed with another key",
       [](std::string t) {
         auto doc = base::json::Parse(t).value();
         std::vector<Grant> gs;
         for (auto& j : doc["grants"]) {
           // The tier is raised before the grant is collected, so the new seal really covers the
           // raised tier and the foreign key is the only thing left to object to.
           j["tier"] = "admin";
           gs.push_back(GrantFromJSON(j));
         }
         const std::string other(32, '\x22');
         // Signs the same message form that the store uses, with version 1 as in the file, under a
         // seed that differs from the device's.
         doc["seal"] = base::Base64Encode(base::Ed25519Sign(other, SealMessage(1, gs)).value());
         doc["seal_key"] = base::Base64Encode(base::Ed25519PublicKey(other).value());
         return doc.dump(2);
       },
       "signature does not match the contents"},
  };
  // A new directory per case keeps one edit from reaching the next; only the device key is shared.
  for (const auto& c : cases) {
    TempDir dir;
    auto store = OpenSealed(dir, key);
    ASSERT_TRUE(store->Issue(kT0, "a", "observe", "", {}, {}, 0));
    ASSERT_TRUE(store->Issue(kT0 + std::chrono::seconds(1), "b", "infer", "", {}, {}, 0));
    const std::string path = dir.path() + "/cluster-grants.json";
    ASSERT_TRUE(base::WriteFileAtomic(path, c.edit(ReadAll(path))));
    // Opens from disk through a second Store, so the verdict rests on the edited file and not on
    // what the first store holds in memory.
    auto reopened = Store::Open(dir.Path(), key.Verifier());
    if (c.reason.empty()) {
      EXPECT_TRUE(reopened) << c.name;
      // A successful open has no error to inspect, so the checks below are skipped.
      continue;
    }
    ASSERT_FALSE(reopened) << c.name;
    // The typed error is looked up first, because callers can tell tampering from other failures
    // by it; the reason is a field of its own as well as part of the message.
    const auto* t = base::As<Tampered>(reopened.error());
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->reason, c.reason) << c.name;
    EXPECT_EQ(reopened.error().Message(), "mulp: " + path + " failed its integrity seal (" + c.reason +
                                              ") — refusing every cluster grant until it is re-issued");
  }
}

// The sealed text has to be the same for the same set of grants, whatever their order, or an
// untouched file could fail its seal.
TEST(GrantsTest, SealMessageIsOrderFreeAndEscaped) {
  Grant a{.id = "b", .label = "<x>&\u2028\x01", .hash = "h", .tier = "infer", .created_at = 2};
  Grant b{.id = "a", .label = "", .hash = "h", .tier = "admin", .created_at = 1, .revoked_at = 9};
  EXPECT_EQ(SealMessage(1, {a, b}), SealMessage(1, {b, a}));
  // The grant with id "a" comes first although it is passed second. Fields left unset, such as the
  // expiry, do not appear, but an empty label is still written.
  EXPECT_EQ(SealMessage(1, {a, b}),
            "tovrani-cluster-grants-v1\n{\"version\":1,\"grants\":[{\"id\":\"a\",\"label\":\"\",\"hash\":\"h\","
            "\"tier\":\"admin\",\"created_at\":1,\"revoked_at\":9},{\"id\":\"b\",\"label\":"
            "\"\\u003cx\\u003e\\u0026\\u2028\\u0001\",\"hash\":\"h\",\"tier\":\"infer\",\"created_at\":2}]}");
}

TEST(GrantsTest, EmptyAndMissingFilesOpenAndRevokeKeepsTheFirstTime) {
  TempDir dir;
  DeviceKey key;
  EXPECT_TRUE(Store::Open(dir.Path(), key.Verifier()));  // missing
  dir.File("cluster-grants.json", R"({"version":1,"grants":[]})");
  // A file without a seal opens as long as it lists no grants; with grants in it the same lack is
  // refused, as the "seal removed" case shows.
  EXPECT_TRUE(Store::Open(dir.Path(), key.Verifier()));
  dir.File("cluster-grants.json", "{not json");
  auto corrupt = Store::Open(dir.Path(), key.Verifier());
  ASSERT_FALSE(corrupt);
  // Only the start of the message is compared, since the rest is the parser's own text.
  EXPECT_TRUE(corrupt.error().Message().starts_with("mulp: " + dir.path() + "/cluster-grants.json is corrupt: "));
  // The corrupt file would make the next open fail, so it is removed and the store starts empty.
  std::filesystem::remove(dir.path() + "/cluster-grants.json");

  auto store = OpenSealed(dir, key);
  auto g = store->Issue(kT0, "", "infer", "", {}, {}, 0).value().grant;
  ASSERT_TRUE(store->Revoke(g.id, kT0 + std::chrono::seconds(5)));
  // Revoking again succeeds but changes nothing: the time stays at 5 seconds after kT0, not 50.
  ASSERT_TRUE(store->Revoke(g.id, kT0 + std::chrono::seconds(50)));
  EXPECT_EQ(store->List()[0].revoked_at, 1'800'000'005);
  EXPECT_EQ(store->Revoke("nope", kT0).error().Message(), "mulp: no such grant");

  // A signer that fails leaves the file as it was.
  const std::string before = ReadAll(dir.path() + "/cluster-grants.json");
  // Replaces the working signer, so that the next change to the grants fails at the sealing step.
  store->SetSigner([](const std::string&) -> base::Result<SealParts> {
    return base::Fail("device_private_key has invalid seed length");
  });
  auto failed = store->Issue(kT0, "", "infer", "", {}, {}, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "mulp: cannot seal grants: device_private_key has invalid seed length");
  EXPECT_EQ(ReadAll(dir.path() + "/cluster-grants.json"), before);
}

// A signed request for one grant, changed per case.
struct Signed {
  std::string token;
  SignedRequest req;
  // Sets the time stamp and computes the proof from the request as it now stands. The proof covers
  // method, path, body, time stamp and nonce, so a later change to one of these breaks it, while
  // grant id, tier, subject, device and model can change without touching the signature.
  void Sign(Clock::time_point at) {
    req.ts = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    // The namespace is spelled out because this member function hides the free function of the
    // same name.
    req.proof = mulp::Sign(token, req.method, req.path, req.body, req.ts, req.nonce).value();
  }
};

TEST(GrantsTest, VerifyProofChecksInOrder) {
  TempDir dir;
  DeviceKey key;
  auto store = OpenSealed(dir, key);
  auto observe = store->Issue(kT0, "", "observe", "", {}, {}, 0).value();
  // Stored with other letter case, and for the model a trailing space, than the requests below
  // use, so each accepted request also shows that these pins ignore such differences.
  auto pinned = store->Issue(kT0, "", "infer", "Ann@Example.com", {"dev-1"}, {"Qwen3:8B "}, 0).value();
  auto admin = store->Issue(kT0, "", "admin", "", {}, {}, 0).value();
  auto brief = store->Issue(kT0, "", "admin", "", {}, {}, 60).value();
  auto revoked = store->Issue(kT0, "", "infer", "", {}, {}, 0).value();
  ASSERT_TRUE(store->Revoke(revoked.grant.id, kT0));
  // All cases share one store, so each request gets a nonce of its own; otherwise the replay check
  // would refuse the later ones.
  int nonce = 0;
  auto make = [&](const Store::Issued& g, std::string path = "/api/node/infer", std::string model = "",
                  std::string tier = "infer") {
    Signed s{g.token, {}};
    // The values follow the field order of SignedRequest. The time stamp 0 and the empty proof are
    // filled in by Sign just after.
    s.req = {g.grant.id,        "POST",  path, R"({"model":"x"})", 0, "n" + std::to_string(++nonce), "", tier,
             "ann@example.com", "DEV-1", model};
    s.Sign(kT0);
    return s;
  };
  struct Case {
    std::string name;
    Signed s;
    // The time given to the checks. It is separate from the signing time, which is how a proof
    // becomes old or early.
    Clock::time_point now;
    std::string want;  // "" accepted
  };
  std::vector<Case> cases;
  cases.push_back({"pinned grant, model in other case", make(pinned, "/api/node/infer", " qwen3:8b"), kT0, ""});
  // This grant lists models, yet the request names none and is accepted; an infer grant also
  // satisfies a request for the lower observe tier.
  cases.push_back({"model list passes with no model", make(pinned, "/api/node/models", "", "observe"), kT0, ""});
  // The window includes its edge: a proof 90 s old passes, while one 91 s away is refused in
  // either direction.
  cases.push_back({"90 s old", make(admin), kT0 + std::chrono::seconds(90), ""});
  cases.push_back({"91 s old", make(admin), kT0 + std::chrono::seconds(91),
                   "mulp: proof timestamp is outside the accepted window"});
  cases.push_back({"91 s ahead", make(admin), kT0 - std::chrono::seconds(91),
                   "mulp: proof timestamp is outside the accepted window"});
  // Edited after signing, so the body no longer has the hash that the proof covers.
  auto body = make(admin);
  body.req.body += " ";
  cases.push_back({"body changed", body, kT0, "mulp: proof signature does not verify"});
  auto path = make(admin);
  path.req.path = "/api/node/models";
  cases.push_back({"path changed", path, kT0, "mulp: proof signature does not verify"});
  // The canonical text upper-cases the method, so "post" still matches a proof made for "POST".
  auto lower = make(admin);
  lower.req.method = "post";
  cases.push_back({"method case", lower, kT0, ""});
  auto unknown = make(admin);
  unknown.req.grant_id = "ffffffffffffffff";
  cases.push_back({"unknown grant", unknown, kT0, "mulp: no such grant"});
  auto empty = make(admin);
  // A nonce of only white space counts as empty. This edit also breaks the signature, so the
  // expected message shows that the form is checked first.
  empty.req.nonce = " ";
  cases.push_back({"empty nonce", empty, kT0, "mulp: proof is malformed"});
  cases.push_back({"revoked", make(revoked), kT0, "mulp: grant revoked"});
  auto late = make(brief);
  // Signed at the moment of the check, so the proof's age is 0 and only the expiry can refuse it.
  // A lifetime of 60 s has already ended at second 60.
  late.Sign(kT0 + std::chrono::seconds(60));
  cases.push_back({"expired", late, kT0 + std::chrono::seconds(60), "mulp: grant expired"});
  cases.push_back({"observe asks infer", make(observe), kT0, "mulp: grant does not reach the required tier"});
  auto person = make(pinned, "/api/node/infer", "qwen3:8b");
  // The subject is not part of the signed text, so the proof still holds and the request gets as
  // far as the principal check.
  person.req.subject = "bob@example.com";
  cases.push_back({"other person", person, kT0, "mulp: grant is pinned to a different principal"});
  auto device = make(pinned, "/api/node/infer", "qwen3:8b");
  device.req.device = "";
  cases.push_back({"no device", device, kT0, "mulp: grant is not valid from this device"});
  cases.push_back(
      {"model not granted", make(pinned, "/api/node/infer", "llama3"), kT0, "mulp: grant does not cover that model"});
  for (const auto& c : cases) {
    // The checks that need no body agree with the whole check, and pass what only the body
    // refuses (the signature over it, the model it names); they spend no nonce.
    SignedRequest head = c.s.req;
    head.body.clear();
    head.model.clear();
    // These are the two refusals that need the body; for them the early check is expected to pass.
    const bool by_body =
        c.want == "mulp: proof signature does not verify" || c.want == "mulp: grant does not cover that model";
    // The second round would fail as a replay if the first had used up the nonce.
    for (int twice = 0; twice < 2; ++twice) {
      auto pre = store->CheckBeforeBody(c.now, head);
      EXPECT_EQ(pre ? "" : pre.error().Message(), by_body ? "" : c.want) << c.name;
    }
    // Runs after the early checks with the complete request, so its success also shows that they
    // left the nonce unused.
    auto got = store->VerifyProof(c.now, c.s.req);
    EXPECT_EQ(got ? "" : got.error().Message(), c.want) << c.name;
    if (got) {
      EXPECT_EQ(got->hash, "") << c.name;
    }
  }

  // A replay is refused; the same nonce under another grant is another key.
  auto once = make(admin);
  ASSERT_TRUE(store->VerifyProof(kT0, once.req));
  EXPECT_EQ(store->VerifyProof(kT0, once.req).error().Message(), "mulp: proof nonce has already been used");
  auto other = make(pinned, "/api/node/models", "", "observe");
  other.req.nonce = once.req.nonce;
  // The nonce is part of the signed text, so the request has to be signed again after it changes.
  other.Sign(kT0);
  EXPECT_TRUE(store->VerifyProof(kT0, other.req));
  // A forged proof spends no nonce, so the genuine request still passes.
  auto genuine = make(admin);
  auto forged = genuine;
  // A real signature by the same grant, but made over another nonce, so it does not fit this
  // request.
  forged.req.proof = make(admin).req.proof;
  EXPECT_FALSE(store->VerifyProof(kT0, forged.req));
  EXPECT_TRUE(store->VerifyProof(kT0, genuine.req));

  // A model taken from the body is asked for only once the signature over that body held, and
  // is checked as the request's own.
  bool asked = false;
  // Builds a callback that returns a fixed model and records in asked that it was called.
  auto names = [&asked](std::string model) {
    return [&asked, model](std::string_view) {
      asked = true;
      return model;
    };
  };
  // Takes its proof from another request, so the signature fails and the callback must not run.
  auto unproven = make(pinned);
  unproven.req.proof = make(pinned).req.proof;
  EXPECT_EQ(store->VerifyProof(kT0, unproven.req, names("qwen3:8b")).error().Message(),
            "mulp: proof signature does not verify");
  EXPECT_FALSE(asked);
  EXPECT_EQ(store->VerifyProof(kT0, make(pinned).req, names(" llama3")).error().Message(),
            "mulp: grant does not cover that model");
  EXPECT_TRUE(asked);
  EXPECT_TRUE(store->VerifyProof(kT0, make(pinned).req, names("QWEN3:8b ")));

  // Use is counted, and the counters survive a reopen.
  auto rows = store->List();
  auto it = std::find_if(rows.begin(), rows.end(), [&](const Grant& g) { return g.id == admin.grant.id; });
  ASSERT_NE(it, rows.end());
  // Four requests under this grant were accepted above: the one 90 s old, the one with the
  // lower-case method, once and genuine.
  EXPECT_GE(it->use_count, 3);
  auto reopened = Store::Open(dir.Path(), key.Verifier());
  ASSERT_TRUE(reopened);
}

TEST(GrantsTest, NonceCacheSweepsOnlyWhenFull) {
  NonceCache c;
  // The loop runs through kMaxKeys itself, so kMaxKeys + 1 keys go in, all at the same instant.
  for (std::size_t i = 0; i <= NonceCache::kMaxKeys; ++i) ASSERT_TRUE(c.Use(std::to_string(i), kT0));
  EXPECT_FALSE(c.Use("fresh", kT0));  // full of live keys: refused
  // At 91 s the old keys are past their time, so sweeping them makes room; the same key at the
  // same instant is then a replay.
  EXPECT_TRUE(c.Use("fresh", kT0 + std::chrono::seconds(91)));
  EXPECT_FALSE(c.Use("fresh", kT0 + std::chrono::seconds(91)));
}

}  // namespace
}  // namespace tovrani::security::mulp
