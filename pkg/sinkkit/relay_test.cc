/*
 * Drives the relay against a real gRPC echo server with TLS on loopback, while the proxy variables
 * of the environment would lead a channel away from the relay. The fixture starts the server
 * first, since the relay needs its port, then the relay with a dial function that counts its
 * calls. Tests come in either as a gRPC channel configured by the relay or over a plain socket
 * with a hand-written CONNECT request. The first way shows that calls are tunnelled, the second
 * checks refusals and what Stop() does to an open tunnel.
 */
#include "pkg/sinkkit/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "pkg/sinkkit/throttle.h"
#include "testing/protoloop/echo.grpc.pb.h"

namespace sinkkit {
namespace {

// The whole test program runs with proxy settings that would send a channel elsewhere (a dead
// proxy) or straight to the server (no_proxy names it). Set before gRPC starts.
const bool kHostileProxyEnvironment = [] {
  for (const char* var : {"http_proxy", "https_proxy", "grpc_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
    setenv(var, "http://127.0.0.1:9", 1);
  }
  // A channel that honoured this list would go straight to the server and still get its answer;
  // the dial count is what would give it away.
  setenv("no_proxy", "localhost,127.0.0.1", 1);
  setenv("no_grpc_proxy", "localhost,127.0.0.1", 1);
  return true;
}();

struct SelfSigned {
  std::string cert_pem;
  std::string key_pem;
};

std::string BioText(BIO* bio) {
  // The pointer refers to the BIO's own buffer, which is not NUL-terminated; copying by length
  // lets the text outlive the BIO.
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A certificate for "localhost" that is its own root.
SelfSigned MakeSelfSigned() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  // X.509 versions count from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // Adds a copy, so the original still has to be freed.
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers everything set above.
  X509_sign(x.get(), key.get(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(cb.get(), x.get());
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {BioText(cb.get()), BioText(kb.get())};
}

class EchoService final : public orvel::testing::Echo::Service {
  grpc::Status Say(grpc::ServerContext*, const orvel::testing::EchoRequest* req,
                   orvel::testing::EchoReply* reply) override {
    reply->set_text("echo: " + req->text());
    return grpc::Status::OK;
  }
};

// What a client gets from the relay for one hand-made request: the status line.
std::string Exchange(const std::string& relay_address, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The host and colon take 10 characters, so an address ending in ":40123" yields 40123.
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(relay_address.substr(10))));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return "connect failed";
  }
  TcpConn conn(fd);
  EXPECT_TRUE(conn.Write(request).status.ok());
  std::string got;
  std::vector<char> buf(512);
  // The status line may arrive in pieces, and a read may bring bytes together with an error, so
  // append first and check the status after. If the peer closes before a line end, the result is
  // whatever came, possibly nothing.
  while (got.find("\r\n") == std::string::npos) {
    const IoResult r = conn.Read(buf);
    got.append(buf.data(), r.n);
    if (!r.status.ok()) break;
  }
  return got.substr(0, got.find("\r\n"));
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kHostileProxyEnvironment);
    tls_ = MakeSelfSigned();
    grpc::SslServerCredentialsOptions opts;
    opts.pem_key_cert_pairs.push_back({tls_.key_pem, tls_.cert_pem});
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(opts), &port);
    builder.RegisterService(&service_);
    // The chosen port is written to `port` by this call, so the target cannot be built earlier.
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    target_ = "localhost:" + std::to_string(port);

    DialFunc throttled = GetThrottledDialer([this] {
      ++rated_;
      return int64_t{1} << 30;
    });
    auto relay = Relay::Start(
        target_, [this, throttled](const base::Context& ctx, std::string_view address) {
          ++dials_;
          return throttled(ctx, address);
        });
    ASSERT_TRUE(relay.ok()) << relay.status().message();
    relay_ = std::move(relay).value();
  }

  void TearDown() override {
    // The relay goes first: its tasks call lambdas that use this fixture, and its destructor joins
    // them and closes the tunnels to the server. This also runs after a failed SetUp(), when
    // either pointer may be null.
    relay_.reset();
    if (server_) server_->Shutdown();
  }

  // The Proxy-Authorization value the relay expects, read back from the channel arguments.
  std::string Credential() {
    // Goes by way of the channel arguments because the relay keeps its password private. The
    // result leaves out "Basic " (6 characters), so a test can put the bare value behind another
    // scheme.
    grpc::ChannelArguments args;
    relay_->ConfigureChannel(args);
    const grpc_channel_args c = args.c_channel_args();
    for (size_t i = 0; i < c.num_args; ++i) {
      if (std::string(c.args[i].key) != "grpc.http_connect_headers") continue;
      const std::string header = c.args[i].value.string;  // Proxy-Authorization:Basic <b64>
      return header.substr(header.find("Basic ") + 6);
    }
    return "";
  }

  SelfSigned tls_;
  EchoService service_;
  std::unique_ptr<grpc::Server> server_;
  std::string target_;
  std::atomic<int> dials_{0};
  std::atomic<int> rated_{0};
  std::unique_ptr<Relay> relay_;
};

TEST_F(RelayTest, TlsCallGoesThroughTheRelayDespiteProxyEnvironment) {
  grpc::SslCredentialsOptions ssl;
  // The server's own certificate is the sole trusted root and the relay is never given its key, so
  // a successful call shows that TLS runs end to end.
  ssl.pem_root_certs = tls_.cert_pem;
  grpc::ChannelArguments args;
  relay_->ConfigureChannel(args);
  auto channel =
      grpc::CreateCustomChannel(relay_->ChannelTarget(), grpc::SslCredentials(ssl), args);
  auto stub = orvel::testing::Echo::NewStub(channel);
  for (const char* text : {"one", "two"}) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    orvel::testing::EchoRequest req;
    req.set_text(text);
    orvel::testing::EchoReply reply;
    const grpc::Status s = stub->Say(&ctx, req, &reply);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(reply.text(), std::string("echo: ") + text);
  }
  // Both calls share one HTTP/2 connection; a count of 0 would mean that the channel bypassed the
  // relay.
  EXPECT_EQ(dials_.load(), 1);  // one tunnel, through the throttled dialer
  EXPECT_GT(rated_.load(), 2);  // asked at dial time and for every read and write
}

TEST_F(RelayTest, RefusesOtherTargetsAndWrongCredentials) {
  const std::string good = Credential();
  ASSERT_FALSE(good.empty());
  // The relay checks syntax, method, credential and target in that order, and the first failure
  // decides the reply. So the GET without a credential gets 405, not 407, and the target cases
  // need the good credential to reach 403. Targets are compared as text: the numeric loopback
  // address with the server's own port is refused. The accepted case uses HTTP/1.0, a lower-case
  // header name and two spaces, which the parser tolerates.
  const struct {
    const char* name;
    std::string request;
    std::string status;
  } cases[] = {
      {"no credential", "CONNECT " + target_ + " HTTP/1.1\r\nHost: " + target_ + "\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"wrong credential",
       "CONNECT " + target_ + " HTTP/1.1\r\nProxy-Authorization: Basic b3J2ZWw6eA==\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"credential of another scheme",
       "CONNECT " + target_ + " HTTP/1.1\r\nProxy-Authorization: Bearer " + good + "\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"other target",
       "CONNECT localhost:22 HTTP/1.1\r\nProxy-Authorization: Basic " + good + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"same host, other port",
       "CONNECT 127.0.0.1:" + target_.substr(10) + " HTTP/1.1\r\nProxy-Authorization: Basic " +
           good + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"not a CONNECT", "GET http://" + target_ + "/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"garbage", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"accepted",
       "CONNECT " + target_ + " HTTP/1.0\r\nproxy-authorization:  Basic " + good + "\r\n\r\n",
       "HTTP/1.1 200 Connection established"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Exchange(relay_->address(), c.request), c.status) << c.name;
  }
  // The relay dials before it sends the 200 line, so the count is settled once Exchange() has
  // returned.
  EXPECT_EQ(dials_.load(), 1);  // only the accepted request dialled
}

TEST_F(RelayTest, StopEndsOpenTunnels) {
  const std::string good = Credential();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(relay_->address().substr(10))));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  TcpConn conn(fd);
  ASSERT_TRUE(conn.Write("CONNECT " + target_ + " HTTP/1.1\r\nProxy-Authorization: Basic " + good +
                         "\r\n\r\n")
                  .status.ok());
  std::vector<char> buf(256);
  // Without this wait, Stop() could run before the tunnel is set up, and the test would not cover
  // an open one.
  ASSERT_GT(conn.Read(buf).n, 0u);  // the 200 line: the tunnel is open
  // Returns only after the tunnel's tasks are joined, although this client still holds its end
  // open. TearDown() stops the relay again, which does nothing.
  relay_->Stop();
  IoResult r;
  // Part of the 200 reply may still be unread, so drain until a read fails. That failure must be
  // the end of the stream, an orderly close and not a reset.
  do {
    r = conn.Read(buf);
  } while (r.status.ok());
  EXPECT_TRUE(base::Is(r.status, base::kEndOfStream)) << r.status.message();
  // A stopped relay accepts nothing.
  EXPECT_NE(Exchange(relay_->address(), "CONNECT " + target_ + " HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 Connection established");
}

}  // namespace
}  // namespace sinkkit
