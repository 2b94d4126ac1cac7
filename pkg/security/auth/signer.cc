/*
 * Issues PS256 tokens of several kinds from one configuration and one RSA key, both guarded by a
 * reader-writer lock. Each token method takes a snapshot of the two, fills in the shared and its
 * own claims, and signs after the lock has been released. A key arrives through a setter, either
 * directly or from the key file, and until then every token method fails. The file-based methods
 * end in that same setter, so they must not hold the lock when they call it.
 */
#include "pkg/security/auth/signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "pkg/base/io.h"
#include "pkg/security/auth/claims.h"
#include "pkg/security/auth/jws.h"
#include "pkg/security/secret_file.h"

namespace security::auth {
namespace {

int64_t Seconds(const base::Time& t) { return t.Unix(); }

// The registered claims of every kind: iat = nbf = now, exp = now + lifetime; an empty
// issuer, subject or audience is left out.
RegisteredClaims Registered(std::string_view iss, std::string_view sub, std::string_view aud,
                            const base::Time& now, base::Duration lifetime) {
  RegisteredClaims c;
  c.Issuer = iss;
  c.Subject = sub;
  // The audience is a list, so an empty name adds no entry instead of an empty one.
  if (!aud.empty()) c.Audience.emplace_back(aud);
  c.IssuedAt = Seconds(now);
  c.NotBefore = Seconds(now);
  // With now at 1700000000 and a lifetime of ten minutes, exp is 1700000600.
  c.Expiry = Seconds(now.Add(lifetime));
  return c;
}

base::Result<std::string> Sign(const RsaPrivateKey& key, const nlohmann::json& claims) {
  auto token = SignPs256(key, claims);
  if (!token.ok()) return base::Wrap(token.status(), "failed to create token", ": ");
  return token;
}

using Fd = base::UniqueFd;

// Creates `dir` and its missing parents with mode 0700.
base::Status MakeFolders(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, and then there is nothing to create.
  if (dir.empty()) return base::OkStatus();
  std::filesystem::path partial;
  // For "/a/b" the parts are "/", "a" and "b", so `partial` grows from "/" to "/a" to "/a/b".
  for (const auto& part : dir) {
    partial /= part;
    // EEXIST is the normal case for the upper folders and also covers another process creating one
    // at the same moment. Folders that already exist keep their mode.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::ErrnoStatus("mkdir", partial.string(), errno);
    }
  }
  return base::OkStatus();
}

base::Status WriteKeyFile(const std::string& path, const SecretString& pem) {
  // Mode 0600 gives access to the file's owner only, since it holds the private key.
  return base::WriteFileAtomically(path, pem.view(), 0600);
}

}  // namespace

Signer::Signer(AuthConfig config, const base::Clock* clock)
    : clock_(clock != nullptr ? *clock : base::SystemClock::Default()),
      config_(std::move(config)) {}

std::unique_ptr<Signer> NewSigner(AuthConfig config) {
  return std::make_unique<Signer>(std::move(config));
}

AuthConfig Signer::Config() const {
  base::ReaderMutexLock lock(&mu_);
  return config_;
}

// Affects tokens whose snapshot is taken afterwards; one already being made keeps the issuer it
// started with.
void Signer::SetIssuer(std::string issuer) {
  base::WriterMutexLock lock(&mu_);
  config_.Issuer = std::move(issuer);
}

void Signer::SetAudience(std::string audience) {
  base::WriterMutexLock lock(&mu_);
  config_.Audience = std::move(audience);
}

base::Status Signer::SetPrivateKey(const RsaPrivateKey& key) {
  base::WriterMutexLock lock(&mu_);
  // The new key replaces the old one even when it is then refused, so after an error the signer
  // cannot sign until a usable key is set.
  key_ = key;
  // The empty check must come first so that OpenSSL is not asked for the type of a missing key.
  can_sign_ = !key.empty() && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
  if (!can_sign_) return base::Status::Error("unable to set up PS256 signing: no key");
  return base::OkStatus();
}

RsaPublicKey Signer::GetPublicKey() const {
  base::ReaderMutexLock lock(&mu_);
  return key_.PublicKey();
}

// Reads configuration and key under a single lock, so no setter can run between the two reads.
// Signing is slow and happens later, without blocking the setters.
base::Result<Signer::View> Signer::Snapshot() const {
  base::ReaderMutexLock lock(&mu_);
  if (key_.empty() || !can_sign_) return base::Status::FromKind(kErrSigningKeyNotLoaded);
  return View{config_, key_};
}

base::Result<std::string> Signer::CreateAssetIdentityToken(std::string_view asset_id,
                                                           std::string_view tenant_id) const {
  ASSIGN_OR_RETURN(View v, Snapshot());
  AssetIdentityClaims c;
  static_cast<RegisteredClaims&>(c) =
      Registered(v.config.Issuer, asset_id, v.config.Audience, Now(), v.config.TokenLifetime);
  c.asset_id = asset_id;
  c.tenant_id = tenant_id;
  return Sign(v.key, c.ToJSON());
}

// Takes the audience from the caller. An empty one leaves the claim out and does not fall back to
// the configured audience.
base::Result<std::string> Signer::CreateAssetIdentityToken(std::string_view asset_id,
                                                           std::string_view tenant_id,
                                                           std::string_view audience) const {
  ASSIGN_OR_RETURN(View v, Snapshot());
  AssetIdentityClaims c;
  static_cast<RegisteredClaims&>(c) =
      Registered(v.config.Issuer, asset_id, audience, Now(), v.config.TokenLifetime);
  c.asset_id = asset_id;
  c.tenant_id = tenant_id;
  return Sign(v.key, c.ToJSON());
}

// The storage deployment becomes the audience and the asset the subject; the access mode is
// written as given.
base::Result<std::string> Signer::CreateStorageToken(
    std::string_view asset_id, std::string_view backup_id, std::string_view storage_deployment,
    int64_t access_mode, std::string_view asset_version, std::string_view asset_type) const {
  ASSIGN_OR_RETURN(View v, Snapshot());
  StorageClaims c;
  static_cast<RegisteredClaims&>(c) =
      Registered(v.config.Issuer, asset_id, storage_deployment, Now(), v.config.TokenLifetime);
  c.key_id = v.config.KeyInfo.KeyId;
  c.asset_id = asset_id;
  c.backup_id = backup_id;
  c.access_mode = access_mode;
  c.asset_version = asset_version;
  c.asset_type = asset_type;
  return Sign(v.key, c.ToJSON());
}

base::Result<std::string> Signer::CreateRecoveryStorageToken(
    std::string_view asset_id, std::string_view backup_id,
    std::string_view storage_deployment) const {
  ASSIGN_OR_RETURN(View v, Snapshot());
  StorageClaims c;
  static_cast<RegisteredClaims&>(c) = Registered(v.config.Issuer, asset_id, storage_deployment,
                                                 Now(), kRecoveryStorageTokenLifetime);
  // Differs from an ordinary storage token in its fixed lifetime, which ignores the configured
  // one, and in being read-only whatever the caller wants. Asset version and type are not filled
  // in.
  c.key_id = v.config.KeyInfo.KeyId;
  c.asset_id = asset_id;
  c.backup_id = backup_id;
  c.access_mode = STORAGE_RDONLY;
  return Sign(v.key, c.ToJSON());
}

base::Result<std::string> Signer::CreateInterServiceToken(std::string_view asset_id,
                                                          std::string_view tenant_id,
                                                          std::string_view subject,
                                                          std::string_view endpoint) const {
  ASSIGN_OR_RETURN(View v, Snapshot());
  InterServiceClaims c;
  // The subject is the caller's choice here and the endpoint is the audience, so the asset appears
  // only in its own claim.
  static_cast<RegisteredClaims&>(c) =
      Registered(v.config.Issuer, subject, endpoint, Now(), v.config.TokenLifetime);
  c.asset_id = asset_id;
  c.tenant_id = tenant_id;
  c.key_id = v.config.KeyInfo.KeyId;
  c.token_type = "inter-service";
  return Sign(v.key, c.ToJSON());
}

base::Status Signer::SetOrCreateNewPrivateKey() {
  const std::string path = Config().KeyInfo.PrivateKeyPath;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return ReadPrivateKey();
  // Only a file that is known to be absent leads to a new key. Any other error, such as a folder
  // that may not be searched, is returned so that an existing key is not replaced.
  if (errno != ENOENT) return base::ErrnoStatus("stat", path, errno);

  ASSIGN_OR_RETURN(RsaPrivateKey key, GenerateRsaPrivateKey());
  RETURN_IF_ERROR(MakeFolders(std::filesystem::path(path).parent_path()));
  // The key is stored before it is put to use, so a failed write never leaves the signer issuing
  // tokens with a key that a restart would lose.
  RETURN_IF_ERROR(WriteKeyFile(path, EncodeRsaPrivateKey(key)));
  return SetPrivateKey(key);
}

base::Status Signer::ReadPrivateKey() {
  const std::string path = Config().KeyInfo.PrivateKeyPath;
  // O_CLOEXEC keeps the open key file from being inherited by programs this process starts.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::ErrnoStatus("open", path, errno);
  ASSIGN_OR_RETURN(const SecretString pem, ReadSecretFile(fd.get(), path));
  ASSIGN_OR_RETURN(RsaPrivateKey key, DecodeRsaPrivateKey(pem.view()));
  // Reached only after reading and decoding have succeeded, so a missing or damaged file leaves
  // the current key in place.
  return SetPrivateKey(key);
}

}  // namespace security::auth
