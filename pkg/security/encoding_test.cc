#include "pkg/security/encoding.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/sinkkit/utf8.h"

namespace security {
namespace {

TEST(Base64Test, EncodesEveryTailLength) {
  struct Case {
    std::string in, std_padded, url_raw;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in, Base64Alphabet::kStandard, Base64Padding::kWith), c.std_padded);
    EXPECT_EQ(Base64UrlRawEncode(c.in), c.url_raw);
    auto back = Base64UrlRawDecode(c.url_raw);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(back->view(), c.in);
  }
}

TEST(Base64Test, PaddedUrlSafeDecodingIsStrict) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"Zm8=", true},   {"Zg==", true},  {"-_-_", true},
      {"", true},       {"Zm8", false},  // padding missing
      {"Zg=", false},                    // padding short
      {"Zm9v=", false},                  // padding where none belongs
      {"+/+/", false},                   // standard alphabet
      {"Zm=8", false},                   // padding inside
      {"Z===", false},  {"Zm 8", false},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text, Base64Alphabet::kUrlSafe, Base64Padding::kWith);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(r.status().message().find("illegal base64 data"), std::string::npos);
    }
  }
  EXPECT_FALSE(Base64UrlRawDecode("Zg==").ok());
}

TEST(Utf8Test, RejectsMalformedSequences) {
  EXPECT_TRUE(sinkkit::IsValidUTF8("plain ascii"));
  EXPECT_TRUE(sinkkit::IsValidUTF8("gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x94\x91"));
  for (std::string bad :
       {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(sinkkit::IsValidUTF8(bad)) << bad.size();
  }
}

}  // namespace
}  // namespace security
