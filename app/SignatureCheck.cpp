#include "app/SignatureCheck.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <memory>

#include "app/RelaunchLauncherSwap.h"
#include "log/Log.h"
#include "utilities/CString.h"
#include "utilities/IniFile.h"

namespace {

// Packages are large: one read of the whole file, not a byte at a time.
bool ReadAll(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    if (size < 0) return false;
    out.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    return static_cast<bool>(in.read(out.data(), size));
}

}  // namespace

bool VerifyDetachedSignature(const std::string& data, const std::string& signature, const std::string& publicKeyPem) {
    if (publicKeyPem.empty() || signature.empty()) return false;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())), &BIO_free);
    if (!bio) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                            &EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) return false;
    // Ed25519 keys take no separate digest.
    const EVP_MD* md = EVP_PKEY_id(key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

bool VerifyFileSignature(const std::string& path, const std::string& signaturePath, const std::string& publicKeyPem,
                         std::string* verified) {
    std::string data;
    std::string signature;
    if (!ReadAll(path, data) || !ReadAll(signaturePath, signature)) return false;
    if (!VerifyDetachedSignature(data, signature, publicKeyPem)) return false;
    if (verified) *verified = std::move(data);
    return true;
}

std::string ReleaseSigningKey(const iniFile& ini) {
    CString file;
    if (!ini.GetValue("Security", "release_key_file", file) || file.IsEmpty()) return kLauncherSigningKey;
    std::string pem;
    if (!ReadAll(file.c_str(), pem) || pem.empty()) {
        LogWarning("The release key file %s can't be read; no download will be trusted", file.c_str());
        return std::string();
    }
    return pem;
}
