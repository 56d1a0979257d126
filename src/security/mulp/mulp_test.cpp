/*
 * Checks token parsing and request proofs without a grant store. Tokens are built here from a
 * known seed, so a proof can be verified with the matching public key, over a canonical text that
 * the test writes out itself.
 */
#include "security/mulp/mulp.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"

namespace tovrani::security::mulp {
namespace {

const std::string kSeed(32, '\x07');

// Takes a seed of whatever length, which lets the table below build tokens that are too short or
// too long.
std::string TokenFor(std::string_view id, std::string_view seed = kSeed) {
  return "mulp_" + std::string(id) + "." + base::Base64UrlEncode(seed);
}

TEST(MulpTokenTest, GrantIDFromSecret) {
  EXPECT_EQ(GrantIDFromSecret(TokenFor("0123456789abcdef")).value(), "0123456789abcdef");
  // White space around a token is trimmed, as happens with pasted text.
  EXPECT_EQ(GrantIDFromSecret(" \t" + TokenFor("0123456789abcdef") + "\n").value(), "0123456789abcdef");
  auto parts = SplitSecret(TokenFor("g1"));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->seed, kSeed);

  std::string good_secret = base::Base64UrlEncode(kSeed);
  struct Case {
    std::string name, token;
  };
  // Each entry breaks one rule of the form. For the standard alphabet, bytes of 0xfb encode to
  // "+/v7" groups, whose first two characters do not exist in the URL-safe alphabet.
  std::vector<Case> malformed = {
      {"empty", ""},
      {"prefix only", "mulp_"},
      {"no prefix", "0123456789abcdef." + good_secret},
      {"prefix in capitals", "MULP_0123456789abcdef." + good_secret},
      {"nothing before the dot", "mulp_." + good_secret},
      {"no dot", "mulp_0123456789abcdef" + good_secret},
      {"31-byte seed", TokenFor("g", std::string(31, 'x'))},
      {"33-byte seed", TokenFor("g", std::string(33, 'x'))},
      {"padded seed", TokenFor("g") + "="},
      {"standard alphabet", "mulp_g." + base::Base64Encode(std::string(32, '\xfb'))},
      {"not base64", "mulp_g.!!!!"},
      {"second dot", "mulp_g.a." + good_secret},
      {"empty seed", "mulp_g."},
  };
  for (const auto& c : malformed) {
    auto id = GrantIDFromSecret(c.token);
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error().Message(), "mulp: proof is malformed") << c.name;
    EXPECT_TRUE(base::Is(id.error(), kErrMalformed)) << c.name;
    // Sign must refuse the same tokens with the same message, since it parses them the same way.
    auto proof = Sign(c.token, "POST", "/api/node/infer", "{}", 1, "n");
    ASSERT_FALSE(proof) << c.name;
    EXPECT_EQ(proof.error().Message(), "mulp: proof is malformed") << c.name;
  }
}

TEST(MulpProofTest, SignatureVerifiesOverTheCanonicalRequest) {
  std::string token = TokenFor("0123456789abcdef");
  std::string body = R"({"model":"qwen","messages":[]})";
  // The method is passed padded and in lower case, while the text verified below has "POST".
  auto proof = Sign(token, " post ", "/api/node/infer", body, 1717171717, "bm9uY2Vub25jZW5vbmNl");
  ASSERT_TRUE(proof);
  // 64 bytes are 512 bits, which need 86 characters of 6 bits without padding.
  EXPECT_EQ(proof->size(), 86u);
  EXPECT_EQ(proof->find_first_of("+/="), std::string::npos);

  // The canonical text, written out here rather than taken from the package.
  std::string canonical =
      "tovrani-mulp-request-v1\nPOST\n/api/node/infer\n" + base::Sha256Hex(body) + "\n1717171717\nbm9uY2Vub25jZW5vbmNl";
  EXPECT_EQ(Canonical("post", "/api/node/infer", body, 1717171717, "bm9uY2Vub25jZW5vbmNl"), canonical);
  auto sig = base::Base64UrlDecode(*proof);
  ASSERT_TRUE(sig);
  auto pub = base::Ed25519PublicKey(kSeed);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(base::Ed25519Verify(*pub, canonical, *sig));

  // What the node checks: any change to what was signed fails.
  auto flip = [&](std::string c) { return base::Ed25519Verify(*pub, c, *sig); };
  EXPECT_FALSE(flip(Canonical("POST", "/api/node/models", body, 1717171717, "bm9uY2Vub25jZW5vbmNl")));
  EXPECT_FALSE(flip(Canonical("POST", "/api/node/infer", body + " ", 1717171717, "bm9uY2Vub25jZW5vbmNl")));
  EXPECT_FALSE(flip(Canonical("POST", "/api/node/infer", body, 1717171718, "bm9uY2Vub25jZW5vbmNl")));
  EXPECT_FALSE(flip(Canonical("POST", "/api/node/infer", body, 1717171717, "other")));
  EXPECT_FALSE(base::Ed25519Verify(base::Ed25519PublicKey(std::string(32, '\x08')).value(), canonical, *sig));

  // No body hashes as zero bytes; negative time stamps keep their sign.
  EXPECT_EQ(Canonical("GET", "/api/node/models", "", -5, "n"),
            "tovrani-mulp-request-v1\nGET\n/api/node/models\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n-5\nn");
}

}  // namespace
}  // namespace tovrani::security::mulp
