/*
 * Makes a throwaway certificate authority with OpenSSL and issues leaf certificates from it as PEM
 * files in a temporary folder. The constructor creates the authority's key and self-signed
 * certificate and writes only the certificate to disk; its key stays in memory for Issue. Both
 * paths build an unsigned certificate with NewCert, set the issuer, add extensions and sign last.
 * Failed checks throw through Fail.
 */
#include "support/TestCa.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

[[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string("TestCa: ") + what); }

// The caller owns the key and must free it.
EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Fail("key generation");
  return key;
}

// For a self-signed certificate, issuer and cert are the same object. The context lets a value
// such as "hash" be computed from the certificate's public key, so that key must be set before.
// X509_add_ext stores a copy, hence the free here.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) Fail("extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// Every authority of a test program lands in the one process-wide trust
// store, where issuers are found by name: two authorities with one name make
// the second one's leaves fail verification. Each gets its own name.
std::string UniqueAuthorityName() {
  // The process id separates programs running side by side, and the atomic counter separates
  // authorities made on different threads of one program.
  static std::atomic<unsigned> made{0};
  return "Test CA " + std::to_string(::getpid()) + "-" + std::to_string(++made);
}

// Random 64-bit serials: issuer and serial name a certificate, and they must
// differ across authorities too.
void SetRandomSerial(X509* cert) {
  BIGNUM* number = BN_new();
  // The top bit is forced to one, so the serial has exactly 64 bits and can't be zero.
  const bool ok = number != nullptr && BN_rand(number, 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 &&
                  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr;
  BN_free(number);
  if (!ok) Fail("serial");
}

// Returns a certificate without issuer, extensions or signature, owned by the caller. The two
// times are offsets in seconds from now, so a negative notAfter gives one that has already
// expired.
X509* NewCert(EVP_PKEY* key, const std::string& commonName, long notBefore, long notAfter) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  SetRandomSerial(cert);
  X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

// Writes the certificate when cert is given, otherwise the key, without encryption. An existing
// file is overwritten.
void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) Fail("open output file");
  const bool ok = cert != nullptr
                      ? PEM_write_X509(file, cert) == 1
                      : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  if (!ok) Fail("write PEM");
}

}  // namespace

struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa() : impl_(new Impl) {
  impl_->key = NewKey();
  // Valid from an hour ago, which tolerates a small clock difference, to seven days ahead.
  impl_->cert = NewCert(impl_->key, UniqueAuthorityName(), -3600, 7 * 24 * 3600);
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  AddExtension(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  // Signed after every other change, as the signature covers the names, dates and extensions.
  if (X509_sign(impl_->cert, impl_->key, EVP_sha256()) == 0) Fail("sign CA");
  caPath_ = dir_.File("ca.pem");
  WritePem(caPath_, impl_->cert, nullptr);
}

TestCa::~TestCa() { delete impl_; }

// Files are called after name, so issuing the same name again replaces the earlier pair. A
// self-signed leaf uses its own subject and key in place of the authority's, so it doesn't chain
// to ca.pem.
TestCa::Leaf TestCa::Issue(const std::string& name, const LeafOptions& options) {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, options.commonName, options.notBeforeOffset, options.notAfterOffset);
  X509* issuer = options.selfSigned ? cert : impl_->cert;
  EVP_PKEY* signer = options.selfSigned ? key : impl_->key;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer));
  std::string san;
  for (const auto& dns : options.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : options.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) AddExtension(cert, issuer, NID_subject_alt_name, san);
  AddExtension(cert, issuer, NID_basic_constraints, "CA:FALSE");
  AddExtension(cert, issuer, NID_ext_key_usage, "serverAuth,clientAuth");
  // The result is kept rather than thrown on at once, so that no files are written for an unsigned
  // leaf and both objects are freed before Fail.
  const bool ok = X509_sign(cert, signer, EVP_sha256()) != 0;
  Leaf leaf{dir_.File(name + ".crt"), dir_.File(name + ".key")};
  if (ok) {
    WritePem(leaf.certPath, cert, nullptr);
    WritePem(leaf.keyPath, nullptr, key);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) Fail("sign leaf");
  return leaf;
}

}  // namespace testsupport
