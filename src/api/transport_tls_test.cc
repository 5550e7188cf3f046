// TLS peers are verified: a server whose certificate no authority vouches
// for never gets to see a request.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "api/client.h"
#include "api/http_error.h"
#include "support/loopback.h"

namespace api {
namespace {

// The deleter is a captureless lambda type, so an owner needs no deleter argument and releases its
// object through the given OpenSSL function.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

// Accepts TLS connections on 127.0.0.1 with a fresh self-signed certificate
// (valid for 127.0.0.1, so only trust can fail) and counts completed handshakes.
class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer() {
    key_.reset(EVP_EC_gen("P-256"));
    cert_.reset(X509_new());
    X509* x = cert_.get();
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Starting a minute in the past keeps the certificate from being not yet valid at the first
    // handshake.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key_.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject, which makes the certificate its own, unknown authority.
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    // Adds a copy, so the original is freed here. It must precede signing, because the signature
    // covers the extensions.
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(x, key_.get(), EVP_sha256());
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx_.get(), x);
    SSL_CTX_use_PrivateKey(ctx_.get(), key_.get());

    ::listen(socket_.fd(), 16);
    // Started last, since serve() uses the context and needs a listening socket.
    thread_ = std::jthread([this] { serve(); });
  }

  // Shutting the socket down makes the blocked accept() fail, which ends serve() and lets the join
  // return.
  ~SelfSignedTlsServer() {
    ::shutdown(socket_.fd(), SHUT_RDWR);
    thread_.join();
  }

  int port() const { return socket_.port(); }
  int handshakes() const { return handshakes_; }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(socket_.fd(), nullptr, nullptr);
      if (c < 0) return;
      Owned<SSL, SSL_free> ssl(SSL_new(ctx_.get()));
      SSL_set_fd(ssl.get(), c);
      // A client that rejects the certificate breaks off before its final handshake message, so
      // SSL_accept fails and the count stays put.
      if (SSL_accept(ssl.get()) == 1) ++handshakes_;
      // A failed handshake leaves entries in this thread's OpenSSL error queue, which could
      // distort the result of a later connection.
      ERR_clear_error();
      ::close(c);
    }
  }

  Owned<EVP_PKEY, EVP_PKEY_free> key_;
  Owned<X509, X509_free> cert_;
  Owned<SSL_CTX, SSL_CTX_free> ctx_;
  testsupport::LoopbackSocket socket_;
  // Atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> handshakes_{0};
  std::jthread thread_;
};

TEST(TransportTlsTest, UntrustedCertificateIsRefusedBeforeAnyRequest) {
  SelfSignedTlsServer server;
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  auto client = NewClient(base, "token", {.retry_attempts = 2, .retry_base = std::chrono::milliseconds(1)});

  auto put = client->PutPreview({}, base + "/storage/x", "jpeg");
  ASSERT_FALSE(put.has_value());
  auto init = client->InitOriginal({}, "al", "fo", "ph");
  ASSERT_FALSE(init.has_value());
  for (const util::Error* err : {&put.error(), &init.error()}) {
    // No HTTP answer ever arrived, so the error carries no HttpError, yet it must still count as
    // transient.
    EXPECT_EQ(err->Find<HttpError>(), nullptr);
    EXPECT_TRUE(Transient(*err));
    EXPECT_NE(err->message().find("certificate"), std::string::npos) << err->message();
  }
  EXPECT_EQ(server.handshakes(), 0);
}

}  // namespace
}  // namespace api
