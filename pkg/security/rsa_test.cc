#include "pkg/security/rsa.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "pkg/security/encoding.h"
#include "testing/util/temp_dir.h"

namespace security {
namespace {

using testing_util::TempDir;

// Runs a shell command (the openssl tool) and gives its exit status.
int Shell(const std::string& cmd) {
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

class RsaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto k = GenerateRsaPrivateKey();
    ASSERT_TRUE(k.ok()) << k.status().message();
    key_ = new RsaPrivateKey(*k);
  }
  static void TearDownTestSuite() { delete key_; }

  // Wraps `plain` with the openssl tool for the public key of `key`, URL-safe base64 padded.
  std::string WrapWithOpenssl(const RsaPrivateKey& key, std::string_view plain,
                              std::string_view label = kKeyWrapOaepLabel,
                              std::string_view md = "sha256") {
    const std::string pub = dir_.WriteFile("wrap.pub", EncodeRsaPublicKey(key.PublicKey()));
    const std::string in = dir_.WriteFile("plain.bin", plain);
    const std::string out = dir_.Path("wrapped.bin");
    const std::string cmd = fmt::format(
        "openssl pkeyutl -encrypt -pubin -inkey {} -keyform PEM -in {} -out {} "
        "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:{} -pkeyopt rsa_mgf1_md:{} "
        "-pkeyopt rsa_oaep_label:{}",
        pub, in, out, md, md, Hex(label));
    EXPECT_EQ(Shell(cmd), 0) << cmd;
    return Base64Encode(TempDir::ReadFile(out), Base64Alphabet::kUrlSafe, Base64Padding::kWith);
  }

  static RsaPrivateKey* key_;
  TempDir dir_;
};
RsaPrivateKey* RsaTest::key_ = nullptr;

TEST_F(RsaTest, GeneratedKeyRoundTripsAndEncodesDeterministically) {
  EXPECT_EQ(key_->Bits(), 3072);
  const SecretString pem = EncodeRsaPrivateKey(*key_);
  EXPECT_EQ(pem, EncodeRsaPrivateKey(*key_));
  EXPECT_EQ(EncodeRsaPublicKey(key_->PublicKey()), EncodeRsaPublicKey(key_->PublicKey()));
  auto back = DecodeRsaPrivateKey(pem.view());
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_TRUE(*back == *key_);
  EXPECT_TRUE(back->PublicKey() == key_->PublicKey());

  // The PEM layout: 64-character lines, every line ending in a newline, no headers.
  const std::string_view text = pem.view();
  EXPECT_TRUE(text.starts_with("-----BEGIN RSA PRIVATE KEY-----\nMII"));
  EXPECT_TRUE(text.ends_with("\n-----END RSA PRIVATE KEY-----\n"));
  size_t start = text.find('\n') + 1;
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    if (text.substr(start).starts_with("-----END")) break;
    EXPECT_LE(nl - start, 64u);
    if (text.substr(nl + 1).starts_with("-----END")) break;
    EXPECT_EQ(nl - start, 64u);
  }
}

// Our texts must be byte for byte what the openssl tool writes for the same PKCS#1 forms, and
// keys from the tool (PKCS#8 included) must read here.
TEST_F(RsaTest, InteroperatesWithTheOpensslTool) {
  const std::string priv = dir_.WriteFile("ours.pem", EncodeRsaPrivateKey(*key_).str());
  const std::string pub = dir_.WriteFile("ours.pub", EncodeRsaPublicKey(key_->PublicKey()));
  ASSERT_EQ(Shell("openssl rsa -check -noout -in " + priv), 0);
  ASSERT_EQ(Shell("openssl pkey -noout -in " + priv), 0);
  ASSERT_EQ(Shell("openssl rsa -traditional -in " + priv + " -out " + dir_.Path("tool.pem")), 0);
  EXPECT_EQ(TempDir::ReadFile(dir_.Path("tool.pem")), EncodeRsaPrivateKey(*key_).view());
  ASSERT_EQ(Shell("openssl rsa -in " + priv + " -RSAPublicKey_out -out " + dir_.Path("tool.pub")),
            0);
  EXPECT_EQ(TempDir::ReadFile(dir_.Path("tool.pub")), TempDir::ReadFile(pub));
  auto pub_back = DecodeRsaPublicKey(TempDir::ReadFile(pub));
  ASSERT_TRUE(pub_back.ok()) << pub_back.status().message();
  EXPECT_TRUE(*pub_back == key_->PublicKey());

  const std::string pkcs8 = dir_.Path("pkcs8.pem");
  ASSERT_EQ(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + pkcs8), 0);
  const std::string pkcs8_text = TempDir::ReadFile(pkcs8);
  ASSERT_TRUE(pkcs8_text.starts_with("-----BEGIN PRIVATE KEY-----"));
  auto k8 = DecodeRsaPrivateKey(pkcs8_text);
  ASSERT_TRUE(k8.ok()) << k8.status().message();
  EXPECT_EQ(k8->Bits(), 2048);
  // Re-encoded as PKCS#1, the tool reads it as the same key.
  const std::string reenc = dir_.WriteFile("reenc.pem", EncodeRsaPrivateKey(*k8).str());
  ASSERT_EQ(Shell("openssl rsa -traditional -in " + pkcs8 + " -out " + dir_.Path("p1.pem")), 0);
  EXPECT_EQ(TempDir::ReadFile(dir_.Path("p1.pem")), TempDir::ReadFile(reenc));
}

TEST_F(RsaTest, DecodeRejectsWhatIsNotAnRsaPrivateKey) {
  const std::string ec = dir_.Path("ec.pem");
  ASSERT_EQ(Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + ec), 0);
  const std::string cert = dir_.Path("cert.pem");
  ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=x -days 1 -keyout " +
                  dir_.Path("cert.key") + " -out " + cert),
            0);
  const std::string priv = EncodeRsaPrivateKey(*key_).str();
  std::string damaged = priv;
  damaged[100] = damaged[100] == 'A' ? 'B' : 'A';  // still base64, no longer valid DER
  damaged.replace(40, 4, "AAAA");

  struct Case {
    const char* name;
    std::string pem;
    std::string error;
  } cases[] = {
      {"empty", "", "failed to get first PEM block"},
      {"no block", "just some text\n", "failed to get first PEM block"},
      {"public key first", EncodeRsaPublicKey(key_->PublicKey()) + priv,
       "unexpected PEM block type: RSA PUBLIC KEY"},
      {"certificate before key", TempDir::ReadFile(cert) + priv,
       "unexpected PEM block type: CERTIFICATE"},
      {"PKCS#8 EC key", TempDir::ReadFile(ec), "decoded private key is not RSA"},
      {"damaged PKCS#1 body", damaged, "failed to parse PKCS#1 private key"},
  };
  for (const auto& c : cases) {
    auto r = DecodeRsaPrivateKey(c.pem);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.status().message().starts_with(c.error))
        << c.name << ": " << r.status().message();
  }
  // Text before the first block is skipped.
  EXPECT_TRUE(DecodeRsaPrivateKey("comment line\n" + priv).ok());
}

TEST_F(RsaTest, UnwrapsKeysWrappedByTheOpensslTool) {
  const std::string wrapped = WrapWithOpenssl(*key_, "c2VjcmV0LWRhdGEta2V5LTAxMjM0NTY3ODk=");
  auto plain = UnwrapEncryptionKey(*key_, wrapped);
  ASSERT_TRUE(plain.ok()) << plain.status().message();
  EXPECT_EQ(plain->view(), "c2VjcmV0LWRhdGEta2V5LTAxMjM0NTY3ODk=");
}

TEST_F(RsaTest, UnwrapFailsForAnyOtherScheme) {
  auto other = GenerateRsaPrivateKey();
  ASSERT_TRUE(other.ok());
  struct Case {
    const char* name;
    std::string wrapped;
    std::string error;
  } cases[] = {
      {"other label", WrapWithOpenssl(*key_, "k", "another-label!"), "crypto/rsa: decryption"},
      {"other hash", WrapWithOpenssl(*key_, "k", kKeyWrapOaepLabel, "sha1"),
       "crypto/rsa: decryption"},
      {"other key", WrapWithOpenssl(*other, "k"), "crypto/rsa: decryption"},
      {"not text", WrapWithOpenssl(*key_, "\xff\xfe\x00\x01"),
       "unwrapped key is not valid UTF-8 text"},
      {"truncated", WrapWithOpenssl(*key_, "k").substr(0, 508), "crypto/rsa: decryption"},
      {"padding missing", "Zm8", "illegal base64 data"},
      {"standard alphabet", "ab+/", "illegal base64 data"},
  };
  for (const auto& c : cases) {
    auto r = UnwrapEncryptionKey(*key_, c.wrapped);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.status().message().starts_with(c.error))
        << c.name << ": " << r.status().message();
  }
  // A wrapped key in the standard alphabet fails although the URL-safe form of the same bytes
  // unwraps.
  std::string wrapped;
  do {
    wrapped = WrapWithOpenssl(*key_, "k");
  } while (wrapped.find_first_of("-_") == std::string::npos);
  std::string standard = wrapped;
  for (char& ch : standard) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  EXPECT_TRUE(UnwrapEncryptionKey(*key_, wrapped).ok());
  EXPECT_FALSE(UnwrapEncryptionKey(*key_, standard).ok());

  auto no_key = UnwrapEncryptionKey(RsaPrivateKey(), "not even base64 !");
  EXPECT_TRUE(base::Is(no_key.status(), kErrKeyRequired));
  EXPECT_EQ(no_key.status().message(), "key is required");
  EXPECT_TRUE(base::Is(DecryptData(RsaPrivateKey(), "x", "").status(), kErrKeyRequired));
}

}  // namespace
}  // namespace security
