/*
 * Writes a fresh authority and server certificate to a temporary folder and lets the openssl
 * command judge them by its exit status.
 */
#include "testing/tls/tls.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/util/temp_dir.h"

namespace {

// The openssl tool accepts the server certificate for both loopback names under the CA alone.
TEST(TlsTest, ServerCertificateVerifiesForLoopbackNames) {
  const testing_tls::Certificates certs = testing_tls::Generate();
  testing_util::TempDir dir;
  const std::string ca = dir.WriteFile("ca.pem", certs.ca_pem);
  const std::string cert = dir.WriteFile("server.pem", certs.server_cert_pem);
  // Each string is an option and its value, which the shell splits at the blank.
  for (const std::string check : {"-verify_ip 127.0.0.1", "-verify_hostname localhost"}) {
    const std::string cmd = "openssl verify -x509_strict -purpose sslserver " + check +
                            " -CAfile " + ca + " " + cert + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // A name outside the certificate must be refused, which shows that the names are really
  // compared. A missing tool would also give non-zero here, but fails the loop above.
  const std::string wrong =
      "openssl verify -verify_hostname example.com -CAfile " + ca + " " + cert + " >/dev/null 2>&1";
  EXPECT_NE(std::system(wrong.c_str()), 0);
}

}  // namespace
