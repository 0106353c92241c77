#include "net/TlsContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace net {

struct TlsContext::Impl {
  SSL_CTX* ctx = nullptr;
  // What LoadTrustedCa added, for AddTrustTo: a file's authorities as read
  // when it was loaded (as the context holds them), a folder by its name
  // (looked up as chains ask, as the context does).
  mutable std::mutex mutex;
  std::vector<X509*> authorities;
  std::vector<std::string> folders;
};

namespace {

// A name the context looks a folder's certificates up by: the subject's
// hash, eight lower-case hex digits, a dot and a sequence number.
bool IsHashedName(const std::string& name) {
  const std::size_t dot = name.find('.');
  return dot == 8 && name.size() > 9 && name.find_first_not_of("0123456789abcdef") == 8 &&
         name.find_first_not_of("0123456789", 9) == std::string::npos;
}

// Every certificate of a PEM file, or false when it holds none or cannot be read.
bool ReadCertificates(const char* file, std::vector<X509*>& out) {
  BIO* in = BIO_new_file(file, "r");
  if (in == nullptr) return false;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (infos == nullptr) return false;
  const std::size_t before = out.size();
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 == nullptr) continue;
    X509_up_ref(info->x509);
    out.push_back(info->x509);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return out.size() > before;
}

}  // namespace

TlsContext& TlsContext::Instance() {
  static TlsContext context;
  return context;
}

TlsContext::TlsContext() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = SSL_CTX_new(TLS_client_method());
  if (impl_->ctx == nullptr) throw std::runtime_error("TLS context: SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(impl_->ctx, SSL_VERIFY_PEER, nullptr);
  // Without the system store nothing but the configured authorities would be
  // trusted; a host without one still gets a working (if empty) store.
  SSL_CTX_set_default_verify_paths(impl_->ctx);
  ERR_clear_error();
}

TlsContext::~TlsContext() {
  for (X509* authority : impl_->authorities) X509_free(authority);
  SSL_CTX_free(impl_->ctx);
}

bool TlsContext::LoadTrustedCa(const char* file, const char* folder) {
  if (file == nullptr && folder == nullptr) return true;
  std::vector<X509*> read;
  bool ok = SSL_CTX_load_verify_locations(impl_->ctx, file, folder) == 1;
  if (ok && file != nullptr) ok = ReadCertificates(file, read);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (ok) {
      impl_->authorities.insert(impl_->authorities.end(), read.begin(), read.end());
      read.clear();
      if (folder != nullptr) impl_->folders.emplace_back(folder);
    }
  }
  for (X509* unused : read) X509_free(unused);
  // A stale error left in the thread's queue would be misread by the next
  // TLS call on this thread.
  ERR_clear_error();
  return ok;
}

bool TlsContext::AddTrustTo(ssl_ctx_st* other) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  X509_STORE* store = SSL_CTX_get_cert_store(other);
  bool ok = store != nullptr;
  // An authority the store holds already (the system's own) is no failure.
  for (X509* authority : impl_->authorities) ok = ok && X509_STORE_add_cert(store, authority) == 1;
  for (const std::string& folder : impl_->folders) ok = ok && SSL_CTX_load_verify_dir(other, folder.c_str()) == 1;
  ERR_clear_error();
  return ok;
}

std::string TlsContext::AddedAuthoritiesPem() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::string pem;
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return pem;
  for (X509* authority : impl_->authorities) PEM_write_bio_X509(out, authority);
  for (const std::string& folder : impl_->folders) {
    std::error_code error;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (IsHashedName(name)) names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::vector<X509*> read;
      ReadCertificates(name.c_str(), read);
      for (X509* authority : read) {
        PEM_write_bio_X509(out, authority);
        X509_free(authority);
      }
    }
  }
  ERR_clear_error();
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  if (size > 0) pem.assign(data, static_cast<std::size_t>(size));
  BIO_free(out);
  return pem;
}

ssl_ctx_st* TlsContext::native_handle() const { return impl_->ctx; }

}  // namespace net
