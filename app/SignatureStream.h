#pragma once
// A detached signature checked over bytes as they arrive, so that a large
// download is verified by the time its last byte is in, without reading it
// back. The same rules as VerifyDetachedSignature: Ed25519, or RSA / ECDSA
// over SHA-256 for keys of those kinds. One thread at a time.

#include <cstddef>
#include <memory>
#include <string>

class SignatureStream {
public:
    // An unusable key or signature (empty, unreadable, of the wrong size)
    // makes Finish false whatever follows.
    SignatureStream(const std::string& signature, const std::string& publicKeyPem);
    ~SignatureStream();
    SignatureStream(const SignatureStream&) = delete;
    SignatureStream& operator=(const SignatureStream&) = delete;

    void Update(const char* data, std::size_t size);
    // True only when every byte given verifies; once per stream.
    bool Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};
