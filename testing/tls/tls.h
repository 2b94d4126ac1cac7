// A throwaway certificate authority and a server certificate for 127.0.0.1 and localhost, made
// with OpenSSL at run time, for loopback TLS tests. Nothing is written to disk unless asked.
#ifndef ORVEL_TESTING_TLS_TLS_H_
#define ORVEL_TESTING_TLS_TLS_H_

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include <memory>
#include <string>

namespace testing_tls {

struct Certificates {
  std::string ca_pem;           // the CA's certificate: what a client trusts
  std::string server_cert_pem;  // signed by the CA; SANs IP:127.0.0.1, DNS:localhost
  std::string server_key_pem;   // PKCS#8
};

// A fresh CA and server certificate (P-256 keys, valid from an hour ago for two days).
// Aborts the test program on an OpenSSL failure: there is nothing a test could do about it.
Certificates Generate();

// One set per process, made on first use. Thread-safe.
const Certificates& Shared();

// gRPC credentials over a set of certificates: the server presents the server certificate; the
// client trusts only the CA.
std::shared_ptr<grpc::ServerCredentials> ServerCredentials(const Certificates& certs);
std::shared_ptr<grpc::ChannelCredentials> ClientCredentials(const Certificates& certs);

}  // namespace testing_tls

#endif  // ORVEL_TESTING_TLS_TLS_H_
