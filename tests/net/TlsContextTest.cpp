#include "net/TlsContext.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

using testsupport::RunProgram;

struct HandshakeResult {
  bool ok = false;
  long verify = -1;  // the client's verification result
};

// A TLS handshake between a client session of clientCtx and a server using
// cert/key, over an in-memory BIO pair.
HandshakeResult Handshake(ssl_ctx_st* clientCtx, const std::string& cert, const std::string& key) {
  HandshakeResult result;
  SSL_CTX* serverCtx = SSL_CTX_new(TLS_server_method());
  EXPECT_EQ(1, SSL_CTX_use_certificate_file(serverCtx, cert.c_str(), SSL_FILETYPE_PEM));
  EXPECT_EQ(1, SSL_CTX_use_PrivateKey_file(serverCtx, key.c_str(), SSL_FILETYPE_PEM));
  SSL* server = SSL_new(serverCtx);
  SSL* client = SSL_new(clientCtx);
  BIO* clientBio = nullptr;
  BIO* serverBio = nullptr;
  BIO_new_bio_pair(&clientBio, 0, &serverBio, 0);
  SSL_set_bio(client, clientBio, clientBio);
  SSL_set_bio(server, serverBio, serverBio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  SSL_set_tlsext_host_name(client, "localhost");

  bool clientDone = false;
  bool serverDone = false;
  bool failed = false;
  auto step = [&failed](SSL* ssl, bool& done) {
    if (done || failed) return;
    const int r = SSL_do_handshake(ssl);
    if (r == 1) {
      done = true;
      return;
    }
    const int error = SSL_get_error(ssl, r);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) failed = true;
  };
  for (int round = 0; round < 50 && !failed && !(clientDone && serverDone); ++round) {
    step(client, clientDone);
    step(server, serverDone);
  }
  result.ok = clientDone && serverDone && !failed;
  result.verify = SSL_get_verify_result(client);
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(serverCtx);
  ERR_clear_error();
  return result;
}

class TlsContextTest : public ::testing::Test {
 protected:
  // A test CA and a server certificate for "localhost" signed by it.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    const auto file = [](const char* name) { return dir_->File(name); };
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"openssl", "req", "-x509"};
    ca.insert(ca.end(), ec.begin(), ec.end());
    ca.insert(ca.end(), {"-keyout", file("ca.key"), "-out", file("ca.pem"), "-subj", "/CN=Test CA", "-days", "1"});
    ASSERT_EQ(0, RunProgram(ca));
    std::vector<std::string> csr = {"openssl", "req"};
    csr.insert(csr.end(), ec.begin(), ec.end());
    csr.insert(csr.end(), {"-keyout", file("server.key"), "-out", file("server.csr"), "-subj", "/CN=localhost"});
    ASSERT_EQ(0, RunProgram(csr));
    ASSERT_EQ(0, RunProgram({"openssl", "x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey",
                      file("ca.key"), "-CAcreateserial", "-out", file("server.pem"), "-days", "1"}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string File(const char* name) { return dir_->File(name); }

  static testsupport::TempDir* dir_;
};

testsupport::TempDir* TlsContextTest::dir_ = nullptr;

TEST_F(TlsContextTest, RefusesAServerItDoesNotTrust) {
  net::TlsContext tls;
  const HandshakeResult result = Handshake(tls.native_handle(), File("server.pem"), File("server.key"));
  EXPECT_FALSE(result.ok);
  EXPECT_NE(X509_V_OK, result.verify);
}

TEST_F(TlsContextTest, TrustsAServerSignedByALoadedAuthorityFile) {
  net::TlsContext tls;
  ASSERT_TRUE(tls.LoadTrustedCa(File("ca.pem").c_str(), nullptr));
  const HandshakeResult result = Handshake(tls.native_handle(), File("server.pem"), File("server.key"));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(X509_V_OK, result.verify);
}

TEST_F(TlsContextTest, TrustsAServerSignedByAnAuthorityInALoadedFolder) {
  const std::string folder = File("authorities");
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(File("ca.pem"), folder + "/ca.pem");
  ASSERT_EQ(0, RunProgram({"openssl", "rehash", folder}));
  net::TlsContext tls;
  ASSERT_TRUE(tls.LoadTrustedCa(nullptr, folder.c_str()));
  const HandshakeResult result = Handshake(tls.native_handle(), File("server.pem"), File("server.key"));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(X509_V_OK, result.verify);
}

TEST_F(TlsContextTest, LoadFailuresLeaveNoErrorBehind) {
  const std::string notPem = dir_->Write("not.pem", "hello\n");
  net::TlsContext tls;
  EXPECT_FALSE(tls.LoadTrustedCa(File("missing.pem").c_str(), nullptr));
  EXPECT_EQ(0u, ERR_peek_error());
  EXPECT_FALSE(tls.LoadTrustedCa(notPem.c_str(), nullptr));
  EXPECT_EQ(0u, ERR_peek_error());
  EXPECT_TRUE(tls.LoadTrustedCa(nullptr, nullptr));
}

// Another context (as the transfer library makes one, from the system's
// store) trusts what the settings added here, a file's authorities also
// once the file is gone, and nothing more.
TEST_F(TlsContextTest, AddTrustToGivesAnotherContextTheSameAuthorities) {
  const std::string folder = File("rehashed");
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(File("ca.pem"), folder + "/ca.pem");
  ASSERT_EQ(0, RunProgram({"openssl", "rehash", folder}));
  const std::string copy = File("copy.pem");
  struct Case {
    const char* name;
    const char* file;
    const char* folder;
    bool trusted;
  };
  for (const Case& c : {Case{"a file", copy.c_str(), nullptr, true}, Case{"a folder", nullptr, folder.c_str(), true},
                        Case{"nothing added", nullptr, nullptr, false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::copy_file(File("ca.pem"), copy, std::filesystem::copy_options::overwrite_existing);
    net::TlsContext settings;
    ASSERT_TRUE(settings.LoadTrustedCa(c.file, c.folder));
    std::filesystem::remove(copy);
    SSL_CTX* other = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_default_verify_paths(other);
    SSL_CTX_set_verify(other, SSL_VERIFY_PEER, nullptr);
    EXPECT_TRUE(settings.AddTrustTo(other));
    const HandshakeResult result = Handshake(other, File("server.pem"), File("server.key"));
    EXPECT_EQ(c.trusted, result.ok);
    EXPECT_EQ(c.trusted, X509_V_OK == result.verify);
    EXPECT_EQ(0u, ERR_peek_error());
    SSL_CTX_free(other);
  }
}

// A client that takes one bundle file (SIP, the page helper) gets the
// authorities of the CA file and those of the hashed folder, each once,
// and nothing when the settings added none.
TEST_F(TlsContextTest, AddedAuthoritiesPemHoldsTheFilesAndTheFoldersAuthorities) {
  const std::string folder = File("hashed");
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(File("ca.pem"), folder + "/ca.pem");
  ASSERT_EQ(0, RunProgram({"openssl", "rehash", folder}));
  struct Case {
    const char* name;
    const char* file;
    const char* folder;
    int certificates;
  };
  const std::string file = File("ca.pem");
  for (const Case& c :
       {Case{"a file", file.c_str(), nullptr, 1}, Case{"a folder", nullptr, folder.c_str(), 1},
        Case{"both", file.c_str(), folder.c_str(), 2}, Case{"nothing added", nullptr, nullptr, 0}}) {
    SCOPED_TRACE(c.name);
    net::TlsContext settings;
    ASSERT_TRUE(settings.LoadTrustedCa(c.file, c.folder));
    const std::string pem = settings.AddedAuthoritiesPem();
    int count = 0;
    for (std::size_t at = pem.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = pem.find("BEGIN CERTIFICATE", at + 1))
      ++count;
    EXPECT_EQ(c.certificates, count);
    // A context with nothing but the bundle trusts the server.
    SSL_CTX* bundleOnly = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(bundleOnly, SSL_VERIFY_PEER, nullptr);
    if (!pem.empty()) {
      const std::string bundle = dir_->Write("bundle.pem", pem);
      ASSERT_EQ(1, SSL_CTX_load_verify_file(bundleOnly, bundle.c_str()));
    }
    const HandshakeResult result = Handshake(bundleOnly, File("server.pem"), File("server.key"));
    EXPECT_EQ(c.certificates > 0, result.ok);
    SSL_CTX_free(bundleOnly);
    ERR_clear_error();
  }
}

}  // namespace
