/*
 * Runs the packaging and signing tools through the shell and turns their failures into statuses
 * that carry the tool's output. Create makes a GnuPG home and reads the new key's fingerprint from
 * gpg's listing; the signing and trust methods then name the key by that fingerprint and prefix
 * gpg commands with the same home. The builders write a small control or spec file, run the
 * package tool on it and return the package's path, which can then go to SignDeb or SignRpm.
 */
#include "testing/pkgsign/pkgsign.h"

#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_pkgsign {
namespace {

// The parentheses make the redirection cover every command of the script, so error text lands in
// the result too. A redirection inside the script still wins for its own command.
base::Result<std::string> Capture(const std::string& script) {
  FILE* p = popen(("( " + script + " ) 2>&1").c_str(), "r");
  if (p == nullptr) return base::Status::Error("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // This is the raw wait status, so a command that exits with 1 is reported as 256.
  if (rc != 0) {
    return base::Status::Error("command failed (status " + std::to_string(rc) + "): " + script +
                               "\n" + out);
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

base::Status Shell(const std::string& script) { return Capture(script).status(); }

base::Result<std::unique_ptr<SigningKey>> SigningKey::Create(const std::string& folder) {
  std::string home = folder + "/gnupg";
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  // gpg warns about a home that other users can reach, and Capture would mix that warning into the
  // listing parsed below.
  std::filesystem::permissions(home, std::filesystem::perms::owner_all, ec);
  // SHA-1 signatures are refused by today's verifiers; debsigs leaves the digest to gpg.
  std::ofstream(home + "/gpg.conf") << "digest-algo SHA256\n";
  // The trailing space makes this an assignment in front of one command; it does not reach a
  // second command in the same script.
  std::string env = "GNUPGHOME=" + Quote(home) + " ";
  RETURN_IF_ERROR(Shell(env +
                        "gpg --batch --pinentry-mode loopback --passphrase '' --quick-gen-key "
                        "'Orvel Test Signing <signing@orvel.invalid>' ed25519 sign never"));
  ASSIGN_OR_RETURN(std::string listing, Capture(env + "gpg --list-keys --with-colons"));
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("fpr:", 0) == 0) {
      // The record ends in a colon, which is cut first so that the last remaining colon stands
      // before the fingerprint: "fpr:::::::::AB12:" gives "AB12". The first such record belongs to
      // the primary key.
      std::string fpr = line.substr(0, line.size() - 1);
      fpr = fpr.substr(fpr.rfind(':', fpr.size() - 1) + 1);
      return std::unique_ptr<SigningKey>(new SigningKey(home, fpr));
    }
  }
  return base::Status::Error("no fingerprint in gpg's listing: " + listing);
}

std::string SigningKey::Env() const { return "GNUPGHOME=" + Quote(home_) + " "; }

base::Status SigningKey::SignDeb(const std::string& path) const {
  return Shell(Env() + "debsigs --sign=origin -k " + fingerprint_ + " " + Quote(path));
}

base::Status SigningKey::SignRpm(const std::string& path) const {
  // With standard input at /dev/null a prompt meets end of file instead of holding the test up.
  return Shell(Env() + "rpmsign --define '__gpg /usr/bin/gpg' --define '_gpg_name " + fingerprint_ +
               "' --addsign " + Quote(path) + " </dev/null");
}

base::Status SigningKey::TrustForDebsig(const std::string& policies_dir,
                                        const std::string& keyrings_dir) const {
  // debsig-verify finds the policy and the keyring by the signing key's ID, so the same value
  // names both folders and fills the id attributes. The File attribute must match the name of the
  // exported keyring.
  std::string id = long_id();
  std::error_code ec;
  std::filesystem::create_directories(policies_dir + "/" + id, ec);
  std::filesystem::create_directories(keyrings_dir + "/" + id, ec);
  if (ec) return base::Status::Error("cannot create the trust folders: " + ec.message());
  std::ofstream(policies_dir + "/" + id + "/orvel.pol")
      << "<?xml version=\"1.0\"?>\n"
         "<!DOCTYPE Policy SYSTEM \"https://www.debian.org/debsig/1.0/policy.dtd\">\n"
         "<Policy xmlns=\"https://www.debian.org/debsig/1.0/\">\n"
         "  <Origin Name=\"Orvel\" id=\""
      << id
      << "\" Description=\"Orvel backup agent\"/>\n"
         "  <Selection><Required Type=\"origin\" File=\"orvel.gpg\" id=\""
      << id
      << "\"/></Selection>\n"
         "  <Verification MinOptional=\"0\"><Required Type=\"origin\" File=\"orvel.gpg\" id=\""
      << id << "\"/></Verification>\n</Policy>\n";
  return Shell(Env() + "gpg --batch --export " + fingerprint_ + " > " +
               Quote(keyrings_dir + "/" + id + "/orvel.gpg"));
}

base::Status SigningKey::TrustForRpm(const std::string& dbpath) const {
  std::error_code ec;
  std::filesystem::create_directories(dbpath, ec);
  std::string asc = home_ + "/public.asc";
  RETURN_IF_ERROR(
      Shell(Env() + "gpg --batch --armor --export " + fingerprint_ + " > " + Quote(asc)));
  // No GnuPG home is needed here, since rpmkeys reads the key from the armored file just written.
  return Shell("rpmkeys --dbpath " + Quote(dbpath) + " --import " + Quote(asc));
}

base::Result<std::string> BuildDeb(const std::string& folder, std::string_view release) {
  std::string root = folder + "/deb-" + std::string(release);
  std::error_code ec;
  std::filesystem::create_directories(root + "/DEBIAN", ec);
  // The temporary stream closes at the end of the statement, so the file is complete before
  // dpkg-deb reads it. Release "2" gives version 1.0-2 and orvel-test-2.deb.
  std::ofstream(root + "/DEBIAN/control")
      << "Package: orvel-test\nVersion: 1.0-" << release
      << "\nArchitecture: all\nMaintainer: Orvel Test <test@orvel.invalid>\n"
         "Description: self-update test package\n";
  std::string out = folder + "/orvel-test-" + std::string(release) + ".deb";
  RETURN_IF_ERROR(Shell("dpkg-deb --build " + Quote(root) + " " + Quote(out) + " >/dev/null"));
  return out;
}

base::Result<std::string> BuildRpm(const std::string& folder, std::string_view release) {
  std::string top = folder + "/rpm-" + std::string(release);
  std::error_code ec;
  std::filesystem::create_directories(top, ec);
  std::ofstream(top + "/test-package.rpmspec")
      << "Name: orvel-test\nVersion: 1.0\nRelease: " << release
      << "\nSummary: self-update test package\nLicense: none\n"
         "BuildArch: noarch\n%description\ntest\n%files\n";
  // Both the build tree and the rpm database are moved into `top`, which leaves the user's and the
  // system's own alone.
  RETURN_IF_ERROR(Shell("rpmbuild --define " + Quote("_topdir " + top) + " --define " +
                        Quote("_dbpath " + top + "/db") + " -bb " +
                        Quote(top + "/test-package.rpmspec") + " >/dev/null"));
  std::string out = folder + "/orvel-test-" + std::string(release) + ".rpm";
  // The wildcard stands outside the quotes so that the shell expands it. It must match one file,
  // because cp with several sources needs a folder as its target.
  RETURN_IF_ERROR(Shell("cp " + Quote(top) + "/RPMS/noarch/*.rpm " + Quote(out)));
  return out;
}

}  // namespace testing_pkgsign
