#include "app/SignatureStream.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <cstring>

namespace {

constexpr std::size_t kEd25519Size = 32;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using ContextPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

KeyPtr ReadPublicKey(const std::string& pem) {
    KeyPtr none(nullptr, &EVP_PKEY_free);
    if (pem.empty()) return none;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    if (!bio) return none;
    return KeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
}

// S must be below the group order: a signature with S + order would pass the
// point equation as well, and such a second form is refused everywhere.
bool IsCanonicalScalar(const unsigned char* s) {
    unsigned char wide[64] = {};
    std::memcpy(wide, s, kEd25519Size);
    unsigned char reduced[kEd25519Size];
    crypto_core_ed25519_scalar_reduce(reduced, wide);
    return std::memcmp(reduced, s, kEd25519Size) == 0;
}

}  // namespace

// Ed25519 hashes R, the key and then the message, so the message can be
// hashed as it comes; the point equation is checked at the end. The other
// kinds take their digest in pieces through OpenSSL.
struct SignatureStream::State {
    bool usable = false;
    bool finished = false;
    bool ed25519 = false;
    std::string signature;
    unsigned char publicKey[kEd25519Size] = {};
    ContextPtr context{nullptr, &EVP_MD_CTX_free};
    KeyPtr key{nullptr, &EVP_PKEY_free};
};

SignatureStream::SignatureStream(const std::string& signature, const std::string& publicKeyPem)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    if (signature.empty()) return;
    s.key = ReadPublicKey(publicKeyPem);
    if (!s.key) return;
    s.context.reset(EVP_MD_CTX_new());
    if (!s.context) return;
    s.signature = signature;
    s.ed25519 = EVP_PKEY_id(s.key.get()) == EVP_PKEY_ED25519;
    if (!s.ed25519) {
        s.usable = EVP_DigestVerifyInit(s.context.get(), nullptr, EVP_sha256(), nullptr, s.key.get()) == 1;
        return;
    }
    std::size_t keySize = sizeof s.publicKey;
    if (signature.size() != 2 * kEd25519Size || sodium_init() < 0 ||
        EVP_PKEY_get_raw_public_key(s.key.get(), s.publicKey, &keySize) != 1 || keySize != kEd25519Size ||
        EVP_DigestInit_ex(s.context.get(), EVP_sha512(), nullptr) != 1) {
        return;
    }
    s.usable = EVP_DigestUpdate(s.context.get(), signature.data(), kEd25519Size) == 1 &&
               EVP_DigestUpdate(s.context.get(), s.publicKey, kEd25519Size) == 1;
}

SignatureStream::~SignatureStream() = default;

void SignatureStream::Update(const char* data, std::size_t size) {
    State& s = *state_;
    if (!s.usable || s.finished || size == 0) return;
    const int ok = s.ed25519 ? EVP_DigestUpdate(s.context.get(), data, size)
                             : EVP_DigestVerifyUpdate(s.context.get(), data, size);
    if (ok != 1) s.usable = false;
}

bool SignatureStream::Finish() {
    State& s = *state_;
    if (!s.usable || s.finished) return false;
    s.finished = true;
    const auto* signature = reinterpret_cast<const unsigned char*>(s.signature.data());
    if (!s.ed25519) return EVP_DigestVerifyFinal(s.context.get(), signature, s.signature.size()) == 1;

    const unsigned char* r = signature;
    const unsigned char* scalar = signature + kEd25519Size;
    unsigned char digest[64];
    unsigned int digestSize = 0;
    if (EVP_DigestFinal_ex(s.context.get(), digest, &digestSize) != 1 || digestSize != sizeof digest) return false;
    if (!IsCanonicalScalar(scalar)) return false;
    unsigned char k[kEd25519Size];
    crypto_core_ed25519_scalar_reduce(k, digest);
    // R must equal [S]B - [k]A; the libsodium calls refuse a key of small
    // order or outside the prime-order group, and a zero scalar.
    unsigned char sB[kEd25519Size];
    unsigned char kA[kEd25519Size];
    unsigned char expected[kEd25519Size];
    if (crypto_scalarmult_ed25519_base_noclamp(sB, scalar) != 0) return false;
    if (crypto_scalarmult_ed25519_noclamp(kA, k, s.publicKey) != 0) return false;
    if (crypto_core_ed25519_sub(expected, sB, kA) != 0) return false;
    return CRYPTO_memcmp(expected, r, kEd25519Size) == 0;
}
