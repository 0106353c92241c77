/*
 * Checks that SignatureStream, fed a message piece by piece, reaches the same verdict as OpenSSL's
 * one-shot check and as VerifyDetachedSignature. Each case starts from a freshly signed message,
 * changes the message, signature or key, and states whether the result should still verify. The
 * test confirms that expectation with OpenSSL first, then streams the message in several piece
 * sizes. A separate test covers calling Finish twice.
 */
#include "app/SignatureStream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "app/SignatureCheck.h"
#include "support/TestSigningKey.h"

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// OpenSSL's own one-shot check, the independent judge of every case.
bool OpenSslVerifies(const std::string& data, const std::string& signature, const std::string& pem) {
    // The BIO reads from the string's own memory without a copy, so pem has to outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    KeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!key || signature.empty()) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, and OpenSSL requires a null digest for it; the other keys here
    // sign a SHA-256 digest.
    const EVP_MD* md = EVP_PKEY_id(key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

bool StreamVerifies(const std::string& data, const std::string& signature, const std::string& pem,
                    std::size_t chunk) {
    SignatureStream stream(signature, pem);
    // The last piece may be shorter: 102403 bytes in pieces of 4096 make 25 full updates and one
    // of 3 bytes. An empty message goes to Finish without an update.
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        stream.Update(data.data() + at, std::min(chunk, data.size() - at));
    }
    return stream.Finish();
}

std::string Message() {
    std::string data(100 * 1024 + 3, '\0');
    // The product alone repeats every 256 bytes; the shifted term moves the pattern on by one
    // every 512, so distant blocks differ and a block lost or swapped between them can show.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
    return data;
}

// S plus the group order, little-endian: the same point equation, a second
// spelling of one signature.
std::string WithScalarPlusOrder(std::string signature) {
    static const unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // S fills the second half of the 64-byte signature, lowest byte first, so the carry runs
    // upwards: 0x20 + 0xed = 0x10d stores 0x0d and carries 1. The S of a valid signature is below
    // the order, so the sum fits in 32 bytes and the last carry is zero.
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = static_cast<unsigned char>(signature[32 + i]) + kOrder[i] + carry;
        signature[32 + i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    return signature;
}

struct Case {
    const char* name;
    bool verifies;
    // Changes what is checked: the message, the signature, the key's PEM.
    std::function<void(std::string&, std::string&, std::string&)> change;
};

// GoogleTest finds this by its argument type and prints the name in place of the raw bytes of the
// case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SignatureStreamTest : public ::testing::TestWithParam<Case> {};

TEST_P(SignatureStreamTest, AgreesWithOpenSslInEveryChunking) {
    testsupport::TestSigningKey key;
    std::string data = Message();
    std::string signature = key.Sign(data);
    std::string pem = key.PublicPem();
    GetParam().change(data, signature, pem);
    // Cases that change the message sign it again where they mean to.
    ASSERT_EQ(OpenSslVerifies(data, signature, pem), GetParam().verifies);
    // The last size passes the whole message in a single update.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, data.size() + 1}) {
        EXPECT_EQ(StreamVerifies(data, signature, pem, chunk), GetParam().verifies) << "chunk " << chunk;
    }
    EXPECT_EQ(VerifyDetachedSignature(data, signature, pem), GetParam().verifies);
}

// The changes to R and S rely on the layout of the signature: byte 3 lies in the first half, R,
// and byte 40 in the second, S.
const Case kCases[] = {
    {"Signed", true, [](std::string&, std::string&, std::string&) {}},
    {"FirstByteChanged", false, [](std::string& d, std::string&, std::string&) { d[0] ^= 1; }},
    {"LastByteChanged", false, [](std::string& d, std::string&, std::string&) { d.back() ^= 0x80; }},
    {"ByteAdded", false, [](std::string& d, std::string&, std::string&) { d += 'x'; }},
    {"LastByteMissing", false, [](std::string& d, std::string&, std::string&) { d.pop_back(); }},
    {"RChanged", false, [](std::string&, std::string& s, std::string&) { s[3] ^= 4; }},
    {"SChanged", false, [](std::string&, std::string& s, std::string&) { s[40] ^= 4; }},
    {"SPlusGroupOrder", false, [](std::string&, std::string& s, std::string&) { s = WithScalarPlusOrder(s); }},
    {"SignatureShort", false, [](std::string&, std::string& s, std::string&) { s.pop_back(); }},
    {"SignatureLong", false, [](std::string&, std::string& s, std::string&) { s += '\0'; }},
    {"NoSignature", false, [](std::string&, std::string& s, std::string&) { s.clear(); }},
    {"AnotherKey", false,
     [](std::string&, std::string&, std::string& p) { p = testsupport::TestSigningKey().PublicPem(); }},
    {"NoKey", false, [](std::string&, std::string&, std::string& p) { p.clear(); }},
    {"KeyNotPem", false, [](std::string&, std::string&, std::string& p) { p = "not a key"; }},
    {"EmptyMessage", true,
     [](std::string& d, std::string& s, std::string& p) {
         // The change does not receive the test's private key, so a message to be signed again
         // needs a new key, and its public half must replace the PEM.
         testsupport::TestSigningKey other;
         d.clear();
         s = other.Sign(d);
         p = other.PublicPem();
     }},
    {"EcdsaP256", true,
     [](std::string& d, std::string& s, std::string& p) {
         testsupport::TestSigningKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
         s = key.Sign(d);
         p = key.PublicPem();
     }},
    {"EcdsaP256Changed", false,
     [](std::string& d, std::string& s, std::string& p) {
         testsupport::TestSigningKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
         s = key.Sign(d);
         p = key.PublicPem();
         // Flipped after signing; the other way round the signature would match the changed
         // message.
         d[d.size() / 2] ^= 1;
     }},
    {"Rsa", true,
     [](std::string& d, std::string& s, std::string& p) {
         // EVP_PKEY_Q_keygen takes variable arguments and reads the RSA size as a size_t, so a
         // plain int would have the wrong type.
         testsupport::TestSigningKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
         s = key.Sign(d);
         p = key.PublicPem();
     }},
    {"RsaChanged", false,
     [](std::string& d, std::string& s, std::string& p) {
         testsupport::TestSigningKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
         s = key.Sign(d);
         p = key.PublicPem();
         s.back() ^= 1;
     }},
};

// GoogleTest builds test names from these, so a case name must be unique and made of letters and
// digits, without spaces.
INSTANTIATE_TEST_SUITE_P(Cases, SignatureStreamTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignatureStreamOnce, ASecondFinishIsRefused) {
    testsupport::TestSigningKey key;
    const std::string data = "a package";
    SignatureStream stream(key.Sign(data), key.PublicPem());
    stream.Update(data.data(), data.size());
    EXPECT_TRUE(stream.Finish());
    // The verdict can be had once: even after a success, a second call returns false.
    EXPECT_FALSE(stream.Finish());
}

}  // namespace
