// Test packages and the keys that sign them: a throwaway OpenPGP key made with gpg in a GnuPG
// home of its own, minimal deb packages (dpkg-deb) signed with debsigs and rpm packages
// (rpmbuild) signed with rpmsign, and the trust folders that the self-update checks them against.
// Needs gpg, dpkg-deb, debsigs, rpmbuild and rpmsign on the machine (scripts/setup.sh).
#ifndef ORVEL_TESTING_PKGSIGN_PKGSIGN_H_
#define ORVEL_TESTING_PKGSIGN_PKGSIGN_H_

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/status.h"

namespace testing_pkgsign {

// Runs `script` with /bin/sh; fails with its exit status and output.
base::Status Shell(const std::string& script);

class SigningKey {
 public:
  // A new Ed25519 signing key whose GnuPG home is made inside `folder` (which must exist).
  static base::Result<std::unique_ptr<SigningKey>> Create(const std::string& folder);

  const std::string& fingerprint() const { return fingerprint_; }
  // The long key ID: the last 16 hexadecimal digits of the fingerprint.
  std::string long_id() const { return fingerprint_.substr(fingerprint_.size() - 16); }

  // Adds an origin signature to the deb at `path` (debsigs).
  base::Status SignDeb(const std::string& path) const;
  // Signs the rpm at `path` (rpmsign --addsign).
  base::Status SignRpm(const std::string& path) const;

  // Makes debsig-verify trust this key for packages it signed: a policy under
  // policies_dir/<long id>/ and the public key as a keyring under keyrings_dir/<long id>/.
  base::Status TrustForDebsig(const std::string& policies_dir,
                              const std::string& keyrings_dir) const;
  // Imports the public key into the rpm key database at `dbpath` (created when missing).
  base::Status TrustForRpm(const std::string& dbpath) const;

 private:
  SigningKey(std::string home, std::string fingerprint)
      : home_(std::move(home)), fingerprint_(std::move(fingerprint)) {}
  std::string Env() const;

  const std::string home_;
  const std::string fingerprint_;
};

// Builds a minimal package named "orvel-test" in `folder` and returns its path; `release` goes
// into its version, so packages built with different values differ in content.
base::Result<std::string> BuildDeb(const std::string& folder, std::string_view release);
base::Result<std::string> BuildRpm(const std::string& folder, std::string_view release);

}  // namespace testing_pkgsign

#endif  // ORVEL_TESTING_PKGSIGN_PKGSIGN_H_
