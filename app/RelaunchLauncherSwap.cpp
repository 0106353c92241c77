#include "app/RelaunchLauncherSwap.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "log/Log.h"
#include "platform/Fs.h"

const char* const kLauncherSigningKey = "";

namespace {

bool ReadAll(const std::string& path, std::vector<unsigned char>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool Verify(const std::vector<unsigned char>& data, const std::vector<unsigned char>& signature,
            const std::string& publicKeyPem) {
    if (publicKeyPem.empty() || signature.empty()) return false;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())),
                                                  &BIO_free);
    if (!bio) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                            &EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) return false;
    // Ed25519 keys take no separate digest.
    const EVP_MD* md = EVP_PKEY_id(key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

}  // namespace

LauncherSwapResult RelaunchLauncherSwap(const std::string& folder, const std::string& publicKeyPem) {
    const std::string newLauncher = folder + "/NewLauncher";
    const std::string signaturePath = newLauncher + ".sig";
    const std::string launcher = folder + "/NorvLauncher";
    if (!plat::fs::IsRegularFile(newLauncher)) return LauncherSwapResult::NoNewLauncher;

    std::vector<unsigned char> data;
    std::vector<unsigned char> signature;
    if (!ReadAll(newLauncher, data) || !ReadAll(signaturePath, signature) || !Verify(data, signature, publicKeyPem)) {
        LogError("RelaunchLauncherSwap: the new launcher is not signed by the release key; keeping the installed one");
        return LauncherSwapResult::Refused;
    }
    // Install the bytes that were verified, not whatever the file holds by now.
    const std::string staged = folder + "/NorvLauncher.new";
    std::remove(staged.c_str());
    const int fd = plat::fs::CreateExclusive(staged, 0700);
    bool written = fd >= 0;
    for (std::size_t done = 0; written && done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written || !plat::fs::Rename(staged, launcher)) {
        std::remove(staged.c_str());
        LogError("RelaunchLauncherSwap: can't replace %s", launcher.c_str());
        return LauncherSwapResult::Failed;
    }
    std::remove(newLauncher.c_str());
    std::remove(signaturePath.c_str());
    return LauncherSwapResult::Replaced;
}
