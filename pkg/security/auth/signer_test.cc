#include "pkg/security/auth/signer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/security/auth/authenticator.h"
#include "pkg/security/auth/jws.h"
#include "pkg/security/encoding.h"
#include "testing/util/temp_dir.h"

namespace security::auth {
namespace {

using nlohmann::json;
using testing_util::FakeClock;
using testing_util::TempDir;

constexpr int64_t kNow = 1700000000;

const RsaPrivateKey& TestKey() {
  static const RsaPrivateKey* key = [] {
    auto k = GenerateRsaPrivateKey();
    if (!k.ok()) std::abort();
    return new RsaPrivateKey(*k);
  }();
  return *key;
}

// The decoded header and payload of a token, after checking its signature.
std::pair<std::string, json> Open(const std::string& token, const RsaPublicKey& key) {
  auto parsed = ParseUnverified(token);
  EXPECT_TRUE(parsed.ok()) << parsed.status().message();
  if (!parsed.ok()) return {};
  EXPECT_TRUE(VerifyPs256(*parsed, key).ok());
  auto header = Base64UrlRawDecode(token.substr(0, token.find('.')));
  return {header->str(), parsed->claims};
}

class SignerTest : public ::testing::Test {
 protected:
  SignerTest() : clock_(base::Time::Unix(kNow)) {}
  std::unique_ptr<Signer> NewKeyedSigner(AuthConfig config) {
    auto s = std::make_unique<Signer>(std::move(config), &clock_);
    EXPECT_TRUE(s->SetPrivateKey(TestKey()).ok());
    return s;
  }
  FakeClock clock_;
};

TEST_F(SignerTest, WithoutKeyNothingIsSigned) {
  Signer signer(AuthConfig{}, &clock_);
  EXPECT_FALSE(signer.SetPrivateKey(RsaPrivateKey()).ok());
  EXPECT_TRUE(signer.GetPublicKey().empty());
  std::vector<base::Status> results = {
      signer.CreateAssetIdentityToken("a", "t").status(),
      signer.CreateStorageToken("a", "b", "d", STORAGE_WRONLY, "v", "t").status(),
      signer.CreateRecoveryStorageToken("a", "b", "d").status(),
      signer.CreateInterServiceToken("a", "t", "s", "e").status(),
  };
  for (const auto& s : results) {
    EXPECT_EQ(s.message(), "unable to create a token, signing key is not loaded");
  }
  // A key set later makes it work; an empty key afterwards stops it again.
  ASSERT_TRUE(signer.SetPrivateKey(TestKey()).ok());
  EXPECT_TRUE(signer.CreateAssetIdentityToken("a", "t").ok());
  EXPECT_FALSE(signer.SetPrivateKey(RsaPrivateKey()).ok());
  EXPECT_FALSE(signer.CreateAssetIdentityToken("a", "t").ok());
}

TEST_F(SignerTest, EveryKindCarriesItsClaims) {
  auto signer = NewKeyedSigner(AuthConfig{.Issuer = "agent-1",
                                          .Audience = "reg.example:443",
                                          .TokenLifetime = std::chrono::minutes(10),
                                          .KeyInfo = {.KeyId = "k1"}});
  struct Case {
    const char* name;
    base::Result<std::string> token;
    json claims;
  } cases[] = {
      {"asset identity",
       signer->CreateAssetIdentityToken("agent-1", "tenant-1"),
       {{"iss", "agent-1"},
        {"sub", "agent-1"},
        {"aud", "reg.example:443"},
        {"iat", kNow},
        {"nbf", kNow},
        {"exp", kNow + 600},
        {"asset_id", "agent-1"},
        {"tenant_id", "tenant-1"}}},
      {"asset identity, explicit audience, no tenant",
       signer->CreateAssetIdentityToken("agent-1", "", "cc.example:443"),
       {{"iss", "agent-1"},
        {"sub", "agent-1"},
        {"aud", "cc.example:443"},
        {"iat", kNow},
        {"nbf", kNow},
        {"exp", kNow + 600},
        {"asset_id", "agent-1"},
        {"tenant_id", ""}}},
      {"storage",
       signer->CreateStorageToken("a", "b1", "st1", STORAGE_WRONLY, "", ""),
       {{"iss", "agent-1"},
        {"sub", "a"},
        {"aud", "st1"},
        {"iat", kNow},
        {"nbf", kNow},
        {"exp", kNow + 600},
        {"key_id", "k1"},
        {"asset_id", "a"},
        {"backup_id", "b1"},
        {"access_mode", 2},
        {"asset_version", ""},
        {"asset_type", ""}}},
      {"recovery storage",
       signer->CreateRecoveryStorageToken("a", "b1", "st1"),
       {{"iss", "agent-1"},
        {"sub", "a"},
        {"aud", "st1"},
        {"iat", kNow},
        {"nbf", kNow},
        {"exp", kNow + 1036800},
        {"key_id", "k1"},
        {"asset_id", "a"},
        {"backup_id", "b1"},
        {"access_mode", 1},
        {"asset_version", ""},
        {"asset_type", ""}}},
      {"inter-service",
       signer->CreateInterServiceToken("a", "t", "svc", "https://x"),
       {{"iss", "agent-1"},
        {"sub", "svc"},
        {"aud", "https://x"},
        {"iat", kNow},
        {"nbf", kNow},
        {"exp", kNow + 600},
        {"asset_id", "a"},
        {"tenant_id", "t"},
        {"key_id", "k1"},
        {"token_type", "inter-service"}}},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.token.ok()) << c.name;
    auto [header, claims] = Open(*c.token, signer->GetPublicKey());
    EXPECT_EQ(header, R"({"alg":"PS256","typ":"JWT"})") << c.name;
    EXPECT_EQ(claims, c.claims) << c.name;
    // Members are written in ascending order of their names.
    auto payload = Base64UrlRawDecode(
        c.token->substr(c.token->find('.') + 1, c.token->rfind('.') - c.token->find('.') - 1));
    EXPECT_EQ(payload->str(), c.claims.dump()) << c.name;
  }

  signer->SetIssuer("");
  auto token = signer->CreateAssetIdentityToken("x", "");
  ASSERT_TRUE(token.ok());
  EXPECT_FALSE(Open(*token, signer->GetPublicKey()).second.contains("iss"));
}

// An independent verifier (PyJWT) accepts our tokens as PS256 with the expected claims.
TEST_F(SignerTest, TokensVerifyWithPyJwt) {
  if (std::system("/usr/bin/python3 -c 'import jwt, cryptography' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-jwt is not installed";
  }
  Signer signer(AuthConfig{.Issuer = "agent-7", .TokenLifetime = std::chrono::minutes(10)});
  ASSERT_TRUE(signer.SetPrivateKey(TestKey()).ok());
  auto token = signer.CreateAssetIdentityToken("agent-7", "tenant-9", "cc.example:443");
  ASSERT_TRUE(token.ok());
  TempDir dir;
  const std::string pub = dir.WriteFile("pub.pem", EncodeRsaPublicKey(signer.GetPublicKey()));
  const std::string tok = dir.WriteFile("token", *token);
  const std::string script = dir.WriteFile("verify.py", R"(
import json, sys, jwt
key = open(sys.argv[1]).read()
token = open(sys.argv[2]).read()
claims = jwt.decode(token, key, algorithms=["PS256"], audience="cc.example:443",
                    issuer="agent-7", options={"require": ["exp", "iat", "nbf"]})
assert jwt.get_unverified_header(token) == {"alg": "PS256", "typ": "JWT"}
print(json.dumps(claims, sort_keys=True))
)");
  const std::string out = dir.Path("out.json");
  const std::string cmd =
      "/usr/bin/python3 " + script + " " + pub + " " + tok + " >" + out + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << TempDir::ReadFile(out);
  json claims = json::parse(TempDir::ReadFile(out), nullptr, false);
  EXPECT_EQ(claims["sub"], "agent-7");
  EXPECT_EQ(claims["asset_id"], "agent-7");
  EXPECT_EQ(claims["tenant_id"], "tenant-9");
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 600);

  // The same verifier refuses a token whose payload was changed.
  std::string forged = *token;
  const size_t dot = forged.find('.');
  forged[dot + 5] = forged[dot + 5] == 'A' ? 'B' : 'A';
  dir.WriteFile("token", forged);
  EXPECT_NE(std::system(cmd.c_str()), 0);
}

TEST_F(SignerTest, KeyFileIsCreatedOnceAndReadBack) {
  TempDir dir;
  const std::string path = dir.Path("keys/sub/signing.pem");
  AuthConfig config{.KeyInfo = {.PrivateKeyPath = path}};
  Signer first(config, &clock_);
  ASSERT_TRUE(first.SetOrCreateNewPrivateKey().ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Path("keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(first.GetPublicKey().Bits(), 3072);

  Signer second(config, &clock_);
  ASSERT_TRUE(second.SetOrCreateNewPrivateKey().ok());
  EXPECT_TRUE(second.GetPublicKey() == first.GetPublicKey());

  // A damaged key file is reported, not silently replaced.
  dir.WriteFile("keys/sub/signing.pem", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n");
  Signer third(config, &clock_);
  EXPECT_FALSE(third.SetOrCreateNewPrivateKey().ok());
  EXPECT_TRUE(third.GetPublicKey().empty());
}

// Settings change under the signer's lock: every token is built from one consistent view.
TEST_F(SignerTest, SettingsChangeWhileTokensAreMade) {
  auto signer = NewKeyedSigner(AuthConfig{.TokenLifetime = std::chrono::minutes(10)});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      signer->SetIssuer("issuer-" + std::to_string(i % 3));
      signer->SetAudience("aud-" + std::to_string(i % 3));
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      for (int i = 0; i < 20; ++i) {
        const std::string aud = "explicit-" + std::to_string(r);
        auto token = signer->CreateAssetIdentityToken("a", "t", aud);
        ASSERT_TRUE(token.ok());
        auto parsed = ParseUnverified(*token);
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed->claims["aud"], aud);
      }
    });
  }
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
}

TEST(IsTokenExpiredTest, ReadsOnlyTheExpiry) {
  FakeClock clock(base::Time::Unix(kNow));
  Signer signer(AuthConfig{}, &clock);
  ASSERT_TRUE(signer.SetPrivateKey(TestKey()).ok());
  auto with_exp = [&](json exp) {
    json claims = {{"sub", "a"}};
    if (!exp.is_null()) claims["exp"] = exp;
    return *SignPs256(TestKey(), claims);
  };
  const std::string header = Base64UrlRawEncode(R"({"alg":"PS256","typ":"JWT"})");
  const std::string payload = Base64UrlRawEncode(R"({"exp":1800000000})");
  struct Case {
    const char* name;
    std::string token;
    bool expired;
    bool error;
  } cases[] = {
      {"expires in 6 minutes", with_exp(kNow + 360), false, false},
      {"expires in exactly 5 minutes", with_exp(kNow + 300), false, false},
      {"expires in 4 minutes", with_exp(kNow + 240), true, false},
      {"expired long ago", with_exp(kNow - 3600), true, false},
      {"float expiry", with_exp(kNow + 360.5), false, false},
      {"float expiry beyond any date", with_exp(1e300), false, false},
      {"float expiry before any date", with_exp(-1e300), true, false},
      {"integer expiry beyond any date", with_exp(UINT64_MAX), false, false},
      {"integer expiry before any date", with_exp(INT64_MIN), true, false},
      {"no exp", with_exp(nullptr), true, false},
      {"exp not a number", with_exp("soon"), true, true},
      {"HS256 header",
       Base64UrlRawEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + payload + ".c2ln", true, true},
      {"alg none, unsigned", Base64UrlRawEncode(R"({"alg":"none"})") + "." + payload + ".", true,
       true},
      {"PS256 without signature", header + "." + payload + ".", true, true},
      {"two segments", header + "." + payload, true, true},
      {"payload not JSON", header + "." + Base64UrlRawEncode("nope") + ".c2ln", true, true},
      {"empty", "", true, true},
  };
  for (const auto& c : cases) {
    TokenExpiry r = IsTokenExpired(c.token, clock);
    EXPECT_EQ(r.expired, c.expired) << c.name;
    EXPECT_EQ(!r.error.ok(), c.error) << c.name << ": " << r.error.message();
  }
  // The signature plays no part: a token signed by someone else still gives its expiry.
  std::string foreign = with_exp(kNow + 3600);
  foreign.back() = foreign.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(IsTokenExpired(foreign, clock).expired);
}

}  // namespace
}  // namespace security::auth
