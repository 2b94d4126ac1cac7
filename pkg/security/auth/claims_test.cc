/*
 * Checks the claims records on their own and, in the last test, through a signer. Validation cases
 * share one record valid from 1000 to 2000 and vary the time or the expectation; JSON cases pin
 * the written form and read it back; number cases push a time claim past its range. The signer
 * test replaces the expiry inside a real signed URL, so the clamping shows in the verdict of
 * VerifySignedURL.
 */
#include "pkg/security/auth/claims.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pkg/security/auth/jws.h"
#include "pkg/security/auth/signer.h"
#include "testing/util/temp_dir.h"

namespace security::auth {
namespace {

using std::chrono::seconds;

TEST(ClaimsTest, ValidateChecksWhatIsExpectedWithinTheLeeway) {
  RegisteredClaims c;
  c.Issuer = "iss";
  c.Subject = "sub";
  c.Audience = {"a", "b"};
  c.ID = "id";
  c.NotBefore = 1000;
  c.IssuedAt = 1000;
  c.Expiry = 2000;
  const base::Time at = base::Time::Unix(1500);
  struct Case {
    const char* name;
    Expected e;
    base::Duration leeway;
    const base::Kind* want;  // null: valid
  };
  // Time 939 misses both nbf and iat: 939 + 60 = 999 is before 1000, and nbf is reported because
  // it is checked first. At 940 the sum is 1000, which passes.
  const Case cases[] = {
      {"all match", {"iss", "sub", {"b", "a"}, "id", at}, seconds(0), nullptr},
      {"nothing expected", {.Time = at}, seconds(0), nullptr},
      {"issuer", {.Issuer = "x", .Time = at}, seconds(0), &kErrInvalidIssuer},
      {"subject", {.Subject = "x", .Time = at}, seconds(0), &kErrInvalidSubject},
      {"id", {.ID = "x", .Time = at}, seconds(0), &kErrInvalidID},
      {"audience", {.Audience = {"a", "c"}, .Time = at}, seconds(0), &kErrInvalidAudience},
      {"before nbf and iat", {.Time = base::Time::Unix(939)}, seconds(60), &kErrNotValidYet},
      {"nbf within leeway", {.Time = base::Time::Unix(940)}, seconds(60), nullptr},
      {"after exp", {.Time = base::Time::Unix(2061)}, seconds(60), &kErrExpired},
      {"exp within leeway", {.Time = base::Time::Unix(2060)}, seconds(60), nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const base::Status s = c.ValidateWithLeeway(tc.e, tc.leeway);
    if (tc.want == nullptr) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_TRUE(base::Is(s, *tc.want)) << s.message();
    }
  }
  // An iat in the future alone; Validate's leeway is one minute.
  RegisteredClaims future;
  // 1000 + 60 = 1060 is before 1061, so this iat is too late by one second, while the 1060 below
  // is just allowed.
  future.IssuedAt = 1061;
  EXPECT_TRUE(base::Is(future.Validate({.Time = base::Time::Unix(1000)}), kErrIssuedInTheFuture));
  future.IssuedAt = 1060;
  EXPECT_TRUE(future.Validate({.Time = base::Time::Unix(1000)}).ok());
  // No time given: now. A token without time claims is valid at any time.
  EXPECT_TRUE(RegisteredClaims{}.Validate({}).ok());
  // With no time given the system clock decides, and it is far past second 2000.
  EXPECT_TRUE(base::Is(c.Validate({}), kErrExpired));
}

TEST(ClaimsTest, JSONFormRoundTripsAndReadsBothAudienceForms) {
  StorageClaims s;
  s.Subject = "asset";
  s.Audience = {"storage:443"};
  s.IssuedAt = s.NotBefore = 10;
  s.Expiry = 20;
  s.asset_id = "asset";
  s.access_mode = STORAGE_WRONLY;
  // nlohmann::json keeps object keys sorted, so the text does not depend on the order of writing.
  // Empty own claims appear, while the unset iss and jti do not.
  EXPECT_EQ(s.ToJSON().dump(),
            R"({"access_mode":2,"asset_id":"asset","asset_type":"","asset_version":"",)"
            R"("aud":"storage:443","backup_id":"","exp":20,"iat":10,"key_id":"","nbf":10,)"
            R"("sub":"asset"})");
  auto back = StorageClaims::FromJSON(s.ToJSON());
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->Audience, s.Audience);
  EXPECT_EQ(back->Expiry, 20);
  EXPECT_EQ(back->access_mode, 2);

  auto many = AssetIdentityClaims::FromJSON(
      nlohmann::json::parse(R"({"aud":["x","y"],"asset_id":"a","exp":1.9})"));
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->Audience, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(many->Expiry, 1);
  EXPECT_EQ(many->ToJSON()["aud"], nlohmann::json::parse(R"(["x","y"])"));
  EXPECT_FALSE(SignedURLClaims::FromJSON(nlohmann::json::parse(R"({"exp":"soon"})")).ok());
  EXPECT_FALSE(InterServiceClaims::FromJSON(nlohmann::json::parse(R"({"aud":[1]})")).ok());
}

TEST(ClaimsTest, NumericDatesBeyondRangeAreClamped) {
  const auto read = [](const char* text) {
    return NumericDateClaim(nlohmann::json::parse(text), "exp");
  };
  const int64_t max = int64_t{1} << 62;
  EXPECT_EQ(read(R"({"exp":1e300})"), max);
  EXPECT_EQ(read(R"({"exp":-1e300})"), -max);
  // This is 2^64 - 1, held as unsigned; the next value is the lowest int64_t, held as signed, so
  // the two take different branches.
  EXPECT_EQ(read(R"({"exp":18446744073709551615})"), max);
  EXPECT_EQ(read(R"({"exp":-9223372036854775808})"), -max);
  EXPECT_EQ(read(R"({"exp":-1.5})"), -1);
  EXPECT_EQ(read(R"({"exp":"1"})"), std::nullopt);
  EXPECT_EQ(read(R"({})"), std::nullopt);
}

// A signed URL whose token carries a floating-point expiry far beyond 64 bits still reads as
// "far in the future", and one far in the past as expired.
TEST(ClaimsTest, SignedURLWithHugeFloatExpiry) {
  // The signer is given this clock's address, so the clock is declared first and destroyed last.
  testing_util::FakeClock clock(base::Time::Unix(1700000000));
  Signer signer(AuthConfig{}, &clock);
  auto key = GenerateRsaPrivateKey();
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(signer.SetPrivateKey(*key).ok());
  std::string url = "https://h/p?a=1";
  ASSERT_TRUE(signer.SignURL(&url, std::chrono::minutes(1)).ok());
  const size_t at = url.find("sig=");
  ASSERT_NE(at, std::string::npos);
  const size_t end = url.find('&', at);
  // Skips the 4 characters of "sig=". With it at 16 and the next & at 30, the token is 30 - 16 - 4
  // = 10 characters long; without an & it runs to the end.
  const std::string token = url.substr(at + 4, end == std::string::npos ? end : end - at - 4);
  auto parsed = ParseUnverified(token);
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();

  for (const double exp : {1e300, -1e300}) {
    SCOPED_TRACE(exp);
    // Copies the genuine claims, changes only exp and signs with the signer's own key, so exp
    // alone decides the result.
    nlohmann::json claims = parsed->claims;
    claims["exp"] = exp;
    auto resigned = SignPs256(*key, claims);
    ASSERT_TRUE(resigned.ok());
    std::string changed = url;
    changed.replace(at + 4, token.size(), *resigned);
    const base::Status s = signer.VerifySignedURL(changed);
    // 1e300 reads as 2^62, far after the clock's 1700000000, and -1e300 as -2^62, long expired.
    if (exp > 0) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_TRUE(s.message().starts_with("failed to validate claims: ")) << s.message();
    }
  }
}

}  // namespace
}  // namespace security::auth
