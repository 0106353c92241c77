/*
 * Converts between bytes and line-broken Base64 by pushing an OpenSSL Base64 filter onto a memory
 * BIO, which collects the encoder's output or supplies the decoder's input. The two pointer
 * functions hand malloc-family buffers to the caller; the two string functions wrap them and free
 * those buffers themselves.
 */
#include "utilities/Base64.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct BioChainFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioChain = std::unique_ptr<BIO, BioChainFree>;

// A Base64 filter on top of sink; the chain owns both.
BioChain MakeBase64Chain(BIO* sink) {
  if (!sink) return nullptr;
  BIO* filter = BIO_new(BIO_f_base64());
  if (!filter) {
    // The sink is owned from the call on, so a failed filter must not leak it.
    BIO_free(sink);
    return nullptr;
  }
  return BioChain(BIO_push(filter, sink));
}

// A memory sink already holding room for the whole encoding: left to grow
// by itself, the memory BIO reallocates and wipes its buffer over and over.
BIO* PresizedMemorySink(size_t inputLength) {
  BIO* sink = BIO_new(BIO_s_mem());
  if (!sink) return nullptr;
  // An upper bound: 100 bytes give encoded 136 and wanted 140, while the filter writes 136
  // characters and 3 line feeds.
  const size_t encoded = (inputLength / 3 + 1) * 4;
  const size_t wanted = encoded + encoded / 64 + 2;
  BUF_MEM* memory = BUF_MEM_new();
  if (memory && wanted < static_cast<size_t>(INT_MAX) && BUF_MEM_grow(memory, wanted) != 0) {
    // BUF_MEM_grow sets the length too; without this reset the output would follow wanted zero
    // bytes.
    memory->length = 0;
    BIO_set_mem_buf(sink, memory, BIO_CLOSE);
  } else {
    // Presizing is optional: on failure the sink keeps its own growing buffer.
    BUF_MEM_free(memory);
  }
  return sink;
}

}  // namespace

char* Base64Encode(const void* bytes, size_t length) {
  BioChain chain = MakeBase64Chain(PresizedMemorySink(length));
  if (!chain) return nullptr;
  const auto* in = static_cast<const char*>(bytes);
  // BIO_write takes an int count.
  while (length > 0) {
    const int chunk = length > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(length);
    if (BIO_write(chain.get(), in, chunk) != chunk) return nullptr;
    in += chunk;
    length -= static_cast<size_t>(chunk);
  }
  // Flushing makes the filter emit the last incomplete group with its padding; otherwise the tail
  // would be missing.
  if (BIO_flush(chain.get()) != 1) return nullptr;

  char* encoded = nullptr;
  // encoded points into the sink's memory, which dies with the chain, hence the copy below.
  long size = BIO_get_mem_data(BIO_next(chain.get()), &encoded);
  if (size < 0) return nullptr;
  if (size > 0 && encoded[size - 1] == '\n') --size;
  char* result = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
  if (!result) return nullptr;
  if (size > 0) std::memcpy(result, encoded, static_cast<size_t>(size));
  result[size] = '\0';
  return result;
}

void Base64EncodeInPlace(std::string& text) {
  char* encoded = Base64Encode(text.data(), text.size());
  text.assign(encoded ? encoded : "");
  std::free(encoded);
}

unsigned char* Base64Decode(const char* text, size_t length, int& decodedLength) {
  decodedLength = -1;
  auto* buffer = static_cast<unsigned char*>(std::calloc(length > 0 ? length : 1, 1));
  if (!buffer) return nullptr;
  if (length == 0) {
    decodedLength = 0;
    return buffer;
  }
  if (!text || length > INT_MAX) return buffer;

  BioChain chain = MakeBase64Chain(BIO_new_mem_buf(text, static_cast<int>(length)));
  if (!chain) return buffer;
  // Base64 shrinks when decoded, so length bytes are enough room.
  decodedLength = BIO_read(chain.get(), buffer, static_cast<int>(length));
  return buffer;
}

void Base64DecodeLine(std::string& text) {
  text.push_back('\n');
  int decodedLength = 0;
  unsigned char* decoded = Base64Decode(text.data(), text.size(), decodedLength);
  if (decoded && decodedLength > 0) {
    text.assign(reinterpret_cast<const char*>(decoded), static_cast<size_t>(decodedLength));
  } else {
    text.clear();
  }
  std::free(decoded);
}
