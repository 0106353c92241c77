#include "conference/media/CvlScelTranslation.h"

#include <string.h>

#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlBase64.h"

namespace {

// A block of key material from the allocator, wiped before it goes back.
class SecretBuffer {
 public:
  SecretBuffer(CvlAllocator* allocator, size_t bytes)
      : allocator_(allocator), bytes_(bytes), data_(static_cast<uint8_t*>(CvlAlloc(allocator, bytes))) {}
  ~SecretBuffer() {
    if (!data_) return;
    explicit_bzero(data_, bytes_);
    CvlFree(allocator_, data_, bytes_);
  }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  uint8_t* data() const { return data_; }
  char* text() const { return reinterpret_cast<char*>(data_); }
  size_t size() const { return bytes_; }

 private:
  CvlAllocator* allocator_;
  size_t bytes_;
  uint8_t* data_;
};

// Decodes a Base64 text strictly into buffer; false for anything else.
bool Decode(const CvlString* text, const SecretBuffer& buffer, size_t* count) {
  *count = buffer.size();
  return buffer.data() && CvlBase64DecodeBytes(CvlStringCStr(text), CvlStringLength(text), buffer.data(), count);
}

}  // namespace

CvlScelMasterKey* CvlScelMasterKeyConstructFromGeneric(CvlScelMasterKey* x, const CvlMediaKey* key,
                                                       CvlAllocator* allocator) {
  const uint32_t saltLength = CvlMediaKeyGetSaltLength(key);
  const uint32_t keyLength = CvlMediaKeyGetKeyLength(key);
  SecretBuffer salt(allocator, CvlBase64EncodedLength(saltLength) + 1);
  SecretBuffer bytes(allocator, CvlBase64EncodedLength(keyLength) + 1);
  if (!salt.data() || !bytes.data()) return nullptr;
  CvlBase64Encode(CvlMediaKeyGetSalt(key), saltLength, salt.text());
  CvlBase64Encode(CvlMediaKeyGetKey(key), keyLength, bytes.text());
  if (!CvlScelMasterKeyConstructCStr(x, salt.text(), bytes.text(), allocator)) return nullptr;
  if (key->hasMki) {
    CvlScelMasterKeyMki mki;
    const bool made = CvlScelMasterKeyMkiConstructCStr(&mki, CvlMediaKeyGetMkiCStr(key), key->mkiLength, allocator);
    const bool set = made && CvlScelMasterKeySetMki(x, &mki);
    if (made) CvlScelMasterKeyMkiDestruct(&mki);
    if (!set) {
      CvlScelMasterKeyDestruct(x);
      return nullptr;
    }
  }
  if (key->keyDerivationRate) CvlScelMasterKeySetKeyDerivationRate(x, key->keyDerivationRate);
  if (key->replayWindowSize) CvlScelMasterKeySetReplayWindowSize(x, key->replayWindowSize);
  if (key->lifeTime) CvlScelMasterKeySetLifeTime(x, key->lifeTime);
  return x;
}

CvlScelSrtp* CvlScelSrtpConstructFromGeneric(CvlScelSrtp* x, const CvlMediaKeyList* keys, CvlAllocator* allocator) {
  CvlScelSrtpConstruct(x, allocator);
  if (!keys) return x;
  CvlVector_CvlScelMasterKey list;
  CvlVector_CvlScelMasterKeyConstruct(&list, allocator);
  const size_t count = CvlMediaKeyListGetSize(keys);
  bool ok = CvlVector_CvlScelMasterKeyReserve(&list, count);
  for (size_t i = 0; ok && i < count; ++i) {
    CvlScelMasterKey k;
    if (!CvlScelMasterKeyConstructFromGeneric(&k, CvlMediaKeyListAt(keys, i), allocator)) continue;  // left out
    CvlVector_CvlScelMasterKeyPushBack(&list, &k);  // room reserved
    CvlScelMasterKeyDestruct(&k);
  }
  ok = ok && CvlScelSrtpSetKeys(x, &list) != nullptr;
  CvlVector_CvlScelMasterKeyDestruct(&list);
  if (ok) return x;
  CvlScelSrtpDestruct(x);
  return nullptr;
}

CvlMediaKey* CvlMediaKeyConstructFromScel(CvlMediaKey* key, const CvlScelMasterKey* x, CvlAllocator* allocator) {
  SecretBuffer salt(allocator, CvlBase64DecodedMax(CvlStringLength(&x->salt)) + 1);
  SecretBuffer bytes(allocator, CvlBase64DecodedMax(CvlStringLength(&x->key)) + 1);
  size_t saltLength = 0;
  size_t keyLength = 0;
  if (!Decode(&x->salt, salt, &saltLength) || !Decode(&x->key, bytes, &keyLength)) return nullptr;
  if (!CvlMediaKeyConstruct(key, salt.data(), static_cast<uint32_t>(saltLength), bytes.data(),
                            static_cast<uint32_t>(keyLength), allocator))
    return nullptr;
  // Unlike the model's own setter, a failed MKI fails the key rather than
  // handing on a key without it.
  if (const CvlScelMasterKeyMki* mki = CvlScelMasterKeyGetMki(x)) {
    if (!CvlMediaKeySetMki(key, CvlStringCStr(&mki->mki), mki->length)) {
      CvlMediaKeyDestruct(key);
      return nullptr;
    }
  }
  const uint32_t* rate = CvlScelMasterKeyGetKeyDerivationRate(x);
  const uint32_t* window = CvlScelMasterKeyGetReplayWindowSize(x);
  const uint32_t* life = CvlScelMasterKeyGetLifeTime(x);
  CvlMediaKeySetKeyDerivationRate(key, rate ? *rate : 0);
  CvlMediaKeySetReplayWindowSize(key, window ? *window : 0);
  CvlMediaKeySetLifeTime(key, life ? *life : 0);
  return key;
}

CvlMediaKeyList* CvlMediaKeyListConstructFromScel(CvlMediaKeyList* list, const CvlScelSrtp* x,
                                                  CvlAllocator* allocator) {
  CvlMediaKeyListConstruct(list, allocator);
  const CvlVector_CvlScelMasterKey* keys = CvlScelSrtpGetKeys(x);
  if (!keys) return list;
  for (const CvlScelMasterKey* k = keys->begin; k != keys->end; ++k) {
    CvlMediaKey key;
    if (!CvlMediaKeyConstructFromScel(&key, k, allocator)) return nullptr;
    const bool appended = CvlMediaKeyListPushBack(list, &key);
    CvlMediaKeyDestruct(&key);
    if (!appended) return nullptr;
  }
  return list;
}

CvlScelDirection CvlRtpExtensionDirectionToScel(uint32_t direction) {
  return direction >= 1 && direction <= 3 ? direction : 0;
}

uint32_t CvlRtpExtensionDirectionFromScel(CvlScelDirection direction) {
  return direction >= 1 && direction <= 3 ? direction : CVL_RTP_EXTENSION_SENDRECV;
}

CvlScelRtpExtensionHeader* CvlScelRtpExtensionHeaderConstructFromGeneric(CvlScelRtpExtensionHeader* x,
                                                                         const CvlRtpExtensionHeader* h,
                                                                         CvlAllocator* allocator) {
  if (!CvlScelRtpExtensionHeaderConstructCStr(x, CvlRtpExtensionHeaderGetUriCStr(h), h->id, allocator)) return nullptr;
  CvlScelRtpExtensionHeaderSetDirection(x, CvlRtpExtensionDirectionToScel(CvlRtpExtensionHeaderGetDirection(h)));
  return x;
}

CvlRtpExtensionHeader* CvlRtpExtensionHeaderConstructFromScel(CvlRtpExtensionHeader* h,
                                                              const CvlScelRtpExtensionHeader* x,
                                                              CvlAllocator* allocator) {
  if (!CvlRtpExtensionHeaderConstructCStr(h, CvlStringCStr(&x->uri), x->id, allocator)) return nullptr;
  if (const CvlScelDirection* direction = CvlScelRtpExtensionHeaderGetDirection(x))
    CvlRtpExtensionHeaderSetDirection(h, CvlRtpExtensionDirectionFromScel(*direction));
  return h;
}
