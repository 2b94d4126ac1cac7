/*
 * Exercises URL signing and verification from end to end, with a signer that holds a generated RSA
 * key and reads a fake clock. Tests typically sign a URL, alter the URL or the clock, and verify
 * the result. Most compare the error message as well as the outcome, which shows at which stage a
 * URL was refused: parsing, token decoding, signature, times or hash. The signer edits URLs in
 * place, so several tests also check that a failed call leaves its input alone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pkg/security/auth/signer.h"
#include "pkg/security/encoding.h"
#include "testing/util/temp_dir.h"

namespace security::auth {
namespace {

using testing_util::FakeClock;

// Generates each key on first use and keeps it for the whole run, since making an RSA key is slow.
// `which` must be 0 or 1. The keys are never freed, so the returned references stay valid.
const RsaPrivateKey& Key(int which) {
  static const RsaPrivateKey* keys[2] = {};
  if (keys[which] == nullptr) {
    auto k = GenerateRsaPrivateKey();
    if (!k.ok()) std::abort();
    keys[which] = new RsaPrivateKey(*k);
  }
  return *keys[which];
}

// The clock is declared before the signer because members are built in that order and the signer's
// constructor is given the clock's address.
class SignedUrlTest : public ::testing::Test {
 protected:
  SignedUrlTest()
      : clock_(base::Time::Unix(1700000000)), signer_(AuthConfig{.Issuer = "svc"}, &clock_) {
    EXPECT_TRUE(signer_.SetPrivateKey(Key(0)).ok());
  }
  std::string Signed(std::string url, base::Duration lifetime = std::chrono::minutes(10)) {
    EXPECT_TRUE(signer_.SignURL(&url, lifetime).ok());
    return url;
  }
  FakeClock clock_;
  Signer signer_;
};

// Changes the first match only. A missing `from` fails the test, so that a case cannot pass by
// checking an unchanged URL.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST_F(SignedUrlTest, SignedUrlVerifiesAndAnyChangeToWhatItCoversFails) {
  const std::string url = Signed("https://files.example:8443/down/a%20b.bin?id=42&v=x&v=y#frag");
  // The query is re-encoded sorted by name with "sig" in it; the rest stays.
  EXPECT_TRUE(url.starts_with("https://files.example:8443/down/a%20b.bin?id=42&sig=")) << url;
  // "sig" sorts between "id" and "v", which puts it in the middle of the query, while the two
  // values of "v" keep their order.
  EXPECT_TRUE(url.ends_with("&v=x&v=y#frag")) << url;
  EXPECT_TRUE(signer_.VerifySignedURL(url).ok());

  // The valid cases show what the hash leaves out: the scheme, the fragment, the order of
  // different names, and the way the path is escaped. "%62" is "b", so "a%20%62.bin" decodes to
  // the same path as "a%20b.bin".
  struct Case {
    const char* name;
    std::string url;
    bool valid;
  } cases[] = {
      {"host", Replace(url, "files.example", "filez.example"), false},
      {"port", Replace(url, ":8443", ":8444"), false},
      {"path", Replace(url, "a%20b.bin", "a%20c.bin"), false},
      {"parameter value", Replace(url, "id=42", "id=43"), false},
      {"added parameter", Replace(url, "#frag", "&extra=1#frag"), false},
      {"order of one name's values", Replace(url, "v=x&v=y", "v=y&v=x"), false},
      {"order of different names", Replace(Replace(url, "id=42&", ""), "#frag", "&id=42#frag"),
       true},
      {"scheme", Replace(url, "https://", "http://"), true},
      {"fragment", Replace(url, "#frag", "#other"), true},
      {"path escaping only", Replace(url, "a%20b.bin", "a%20%62.bin"), true},
  };
  for (const auto& c : cases) {
    const base::Status s = signer_.VerifySignedURL(c.url);
    EXPECT_EQ(s.ok(), c.valid) << c.name << ": " << s.message();
    if (!c.valid) {
      // The token itself is untouched in these cases, so its signature and times still pass and
      // only the final hash comparison can refuse the URL.
      EXPECT_EQ(s.message(), "URL hash mismatch") << c.name;
    }
  }
}

// Escapes that decode to control bytes are still part of the path the signature covers.
TEST_F(SignedUrlTest, PathWithEscapedControlBytesIsCovered) {
  const std::string url = Signed("https://h/a%0Ab?x=1");
  EXPECT_TRUE(signer_.VerifySignedURL(url).ok());
  // "%00" decodes to a NUL that is hashed like any other byte, so "/a%00b" differs from both the
  // signed path and "/a".
  for (const char* other : {"/c%0Ad?", "/?", "/a%00b?"}) {
    const base::Status s = signer_.VerifySignedURL(Replace(url, "/a%0Ab?", other));
    EXPECT_EQ(s.message(), "URL hash mismatch") << other;
  }
  std::string bad = "https://h/a%zz?x=1";
  EXPECT_TRUE(signer_.SignURL(&bad, std::chrono::minutes(1))
                  .message()
                  .starts_with("failed to parse URL: "));
  // SignURL writes to its argument only as its last step, after the token has been made.
  EXPECT_EQ(bad, "https://h/a%zz?x=1");
}

// A byte that no URL may hold is refused before anything is signed or checked. A NUL would end
// the text the URL parser reads while the query is read from the whole text: a signature for
// "https://h/p?x=1" would then also cover "https://h/p<NUL>/other?x=1".
TEST_F(SignedUrlTest, BytesOutsideTheUrlGrammarAreRefused) {
  const std::string url = Signed("https://h/p?x=1");
  const size_t q = url.find('?');
  struct Case {
    std::string insert;  // put before the query
    const char* error;
  } cases[] = {
      {std::string("\0/other", 7), "byte 0x00 at offset 11"},
      {"/a b", "byte 0x20 at offset 13"},
      {"/\n", "byte 0x0a at offset 12"},
      {"/\x7f", "byte 0x7f at offset 12"},
      {"/\xc3\xa9", "byte 0xc3 at offset 12"},
      {"/<x>", "byte 0x3c at offset 12"},
      {"/\"", "byte 0x22 at offset 12"},
      {"/{x}", "byte 0x7b at offset 12"},
      {"/a\\b", "byte 0x5c at offset 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string want =
        std::string("failed to parse URL: ") + c.error + " is not allowed in a URL";
    std::string bad = url;
    bad.insert(q, c.insert);
    // Signing and verifying give the same message because both split the URL before they look at
    // its query.
    EXPECT_EQ(signer_.VerifySignedURL(bad).message(), want);
    std::string to_sign = "https://h/p" + c.insert + "?x=1";
    EXPECT_EQ(signer_.SignURL(&to_sign, std::chrono::minutes(1)).message(), want);
    EXPECT_EQ(to_sign, "https://h/p" + c.insert + "?x=1");
  }
  // Every byte the grammar allows still signs and verifies.
  EXPECT_TRUE(
      signer_.VerifySignedURL(Signed("https://u@h:1/a-._~!$&'()*+,;=:@%41/?q=/?:@%26#f/?")).ok());
}

// A token nested past the kit's bound is refused before its header or claims are parsed.
TEST_F(SignedUrlTest, DeeplyNestedTokenIsRefused) {
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string header = Base64UrlRawEncode(R"({"alg":"PS256","typ":"JWT"})");
  // The first case nests the header. The second has a valid PS256 header, as parsing would
  // otherwise stop before it reached the claims.
  const struct {
    std::string token;
    const char* error;
  } cases[] = {
      {Base64UrlRawEncode(deep) + ".e30.c2ln",
       "failed to parse JWT: token is malformed: could not JSON decode header: JSON nested "
       "deeper than 512 levels"},
      {header + "." + Base64UrlRawEncode(deep) + ".c2ln",
       "failed to parse JWT: token is malformed: could not JSON decode claim: JSON nested "
       "deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signer_.VerifySignedURL("https://h/p?sig=" + c.token).message(), c.error);
  }
}

TEST_F(SignedUrlTest, ResigningReplacesTheOldSignature) {
  // Both old values sit under one name in the parsed query, so erasing that name removes them
  // together.
  std::string url = Signed("https://h/p?sig=old&sig=older&a=1");
  EXPECT_EQ(url.find("old"), std::string::npos) << url;
  EXPECT_TRUE(signer_.VerifySignedURL(url).ok());
}

TEST_F(SignedUrlTest, TimeClaimsHaveFiveMinutesOfLeeway) {
  // A zero lifetime makes exp equal to iat, so both limits can be measured from 1700000000.
  const std::string url = Signed("https://h/p?a=1", base::Duration::zero());
  // At 299 s, now minus the 300 s leeway is one second before exp, which still passes; at 301 s it
  // is one second after.
  clock_.Advance(std::chrono::seconds(299));
  EXPECT_TRUE(signer_.VerifySignedURL(url).ok());
  clock_.Advance(std::chrono::seconds(2));  // 301 s after exp
  EXPECT_TRUE(signer_.VerifySignedURL(url).message().starts_with("failed to validate claims: "));

  // Here now plus 300 s is one second before iat, so the token counts as used before it was
  // issued.
  clock_.Set(base::Time::Unix(1700000000 - 301));  // the verifier's clock is behind
  EXPECT_TRUE(signer_.VerifySignedURL(url).message().starts_with("failed to validate claims: "));
}

TEST_F(SignedUrlTest, ForeignOrMissingSignaturesFail) {
  // Shares the clock but not the key, so the foreign token is well formed and current and fails on
  // its signature alone.
  Signer other(AuthConfig{}, &clock_);
  ASSERT_TRUE(other.SetPrivateKey(Key(1)).ok());
  std::string foreign = "https://h/p?a=1";
  ASSERT_TRUE(other.SignURL(&foreign, std::chrono::minutes(1)).ok());
  EXPECT_TRUE(
      signer_.VerifySignedURL(foreign).message().starts_with("failed to verify signature: "));
  EXPECT_EQ(signer_.VerifySignedURL("https://h/p?a=1").message(), "missing signature parameter");
  EXPECT_EQ(signer_.VerifySignedURL("https://h/p?sig=&a=1").message(),
            "missing signature parameter");
  // "abc" has no dots, so it is refused when the token is split into segments.
  EXPECT_TRUE(signer_.VerifySignedURL("https://h/p?sig=abc")
                  .message()
                  .starts_with("failed to parse JWT: "));

  Signer keyless(AuthConfig{}, &clock_);
  std::string url = "https://h/p";
  EXPECT_EQ(keyless.SignURL(&url, std::chrono::minutes(1)).message(),
            "unable to sign URL, signing key is not loaded");
  EXPECT_EQ(url, "https://h/p");
  // The key check comes first, so even a properly signed URL gets this message.
  EXPECT_EQ(keyless.VerifySignedURL(foreign).message(),
            "unable to verify URL, signing key is not loaded");
}

}  // namespace
}  // namespace security::auth
