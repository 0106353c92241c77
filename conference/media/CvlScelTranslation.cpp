#include "conference/media/CvlScelTranslation.h"

#include <string.h>

#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlBase64.h"
#include "platform/kit/CvlLog.h"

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

// One SCEL property per generic one, into a list of the allocator.
bool ScelProperties(const CvlVector_CvlProperty* from, CvlVector_CvlScelProperty* to) {
  if (!CvlVector_CvlScelPropertyReserve(to, CvlVector_CvlPropertySize(from))) return false;
  for (const CvlProperty* p = from->begin; p != from->end; ++p) {
    CvlScelProperty x;
    if (!CvlScelPropertyConstruct(&x, &p->name, &p->value, to->allocator)) return false;
    const bool appended = CvlVector_CvlScelPropertyPushBack(to, &x);
    CvlScelPropertyDestruct(&x);
    if (!appended) return false;
  }
  return true;
}

// One generic property per SCEL one, built with the allocator of the
// received name, appended to a list constructed by the caller.
bool GenericProperties(const CvlVector_CvlScelProperty* from, CvlVector_CvlProperty* to) {
  if (!CvlVector_CvlPropertyReserve(to, CvlVector_CvlScelPropertySize(from))) return false;
  for (const CvlScelProperty* x = from->begin; x != from->end; ++x) {
    CvlProperty p;
    if (!CvlPropertyConstruct(&p, &x->name, &x->value)) return false;
    const bool appended = CvlVector_CvlPropertyPushBack(to, &p);
    CvlPropertyDestruct(&p);
    if (!appended) return false;
  }
  return true;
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

CvlScelFeedbackMessage* CvlScelFeedbackMessageConstructFromGeneric(CvlScelFeedbackMessage* x,
                                                                   const CvlFeedbackMessage* m,
                                                                   CvlAllocator* allocator) {
  if (!CvlScelFeedbackMessageConstructCStr(x, CvlFeedbackMessageGetNameCStr(m), allocator)) return nullptr;
  CvlVector_CvlScelProperty attributes;
  CvlVector_CvlScelPropertyConstruct(&attributes, allocator);
  const bool ok = ScelProperties(&m->attributes, &attributes) && CvlScelFeedbackMessageSetAttributes(x, &attributes);
  CvlVector_CvlScelPropertyDestruct(&attributes);
  if (ok) return x;
  CvlScelFeedbackMessageDestruct(x);
  return nullptr;
}

CvlFeedbackMessage* CvlFeedbackMessageConstructFromScel(CvlFeedbackMessage* m, const CvlScelFeedbackMessage* x,
                                                        CvlAllocator* allocator) {
  if (!CvlFeedbackMessageConstructCStr(m, CvlStringCStr(&x->name), allocator)) return nullptr;
  const CvlVector_CvlScelProperty* attributes = CvlScelFeedbackMessageGetAttributes(x);
  if (!attributes || GenericProperties(attributes, &m->attributes)) return m;
  CvlFeedbackMessageDestruct(m);
  return nullptr;
}

CvlScelMedia* CvlScelMediaConstructFromGeneric(CvlScelMedia* x, const CvlMedia* m, CvlAllocator* allocator) {
  // A peer's payload type may reach here through echoed formats: refuse it
  // like any other failed entry rather than stopping.
  if (CvlMediaGetPayloadType(m) >= 128) {
    CvlLogFormat(CvlLogKitCategory(), CVL_LOG_WARNING, "Payload type %u of %s left out: above 127",
                 CvlMediaGetPayloadType(m), CvlStringCStr(&m->name));
    return nullptr;
  }
  if (!CvlScelMediaConstruct(x, CvlMediaGetPayloadType(m), &m->name, allocator)) return nullptr;
  bool ok = !m->hasBindings || CvlScelMediaSetBindings(x, &m->bindings);
  CvlVector_CvlScelFeedbackMessage messages;
  CvlVector_CvlScelFeedbackMessageConstruct(&messages, allocator);
  ok = ok && CvlVector_CvlScelFeedbackMessageReserve(&messages, CvlVector_CvlFeedbackMessageSize(&m->feedbackMessages));
  for (const CvlFeedbackMessage* f = m->feedbackMessages.begin; ok && f != m->feedbackMessages.end; ++f) {
    CvlScelFeedbackMessage message;
    if (!CvlScelFeedbackMessageConstructFromGeneric(&message, f, allocator)) continue;  // left out
    CvlVector_CvlScelFeedbackMessagePushBack(&messages, &message);  // room reserved
    CvlScelFeedbackMessageDestruct(&message);
  }
  ok = ok && CvlScelMediaSetFeedbackMessages(x, &messages);
  CvlVector_CvlScelFeedbackMessageDestruct(&messages);
  CvlVector_CvlScelProperty properties;
  CvlVector_CvlScelPropertyConstruct(&properties, allocator);
  ok = ok && ScelProperties(&m->properties, &properties) && CvlScelMediaSetProperties(x, &properties);
  CvlVector_CvlScelPropertyDestruct(&properties);
  if (!ok) {
    CvlScelMediaDestruct(x);
    return nullptr;
  }
  if (m->clockRate) CvlScelMediaSetClockRate(x, static_cast<int32_t>(m->clockRate));
  if (m->channels > 1) CvlScelMediaSetChannels(x, m->channels);
  if (m->hasApt) CvlScelMediaSetApt(x, m->apt);
  return x;
}

void CvlScelMediaListConstructFromGeneric(CvlVector_CvlScelMedia* list, const CvlVector_CvlMedia* media,
                                          CvlAllocator* allocator) {
  CvlVector_CvlScelMediaReserve(list, CvlVector_CvlMediaSize(media));
  for (const CvlMedia* m = media->begin; m != media->end; ++m) {
    CvlScelMedia x;
    if (!CvlScelMediaConstructFromGeneric(&x, m, allocator)) continue;  // left out
    CvlVector_CvlScelMediaPushBack(list, &x);  // one that cannot be stored is left out too
    CvlScelMediaDestruct(&x);
  }
}

CvlMedia* CvlMediaConstructFromScel(CvlMedia* m, const CvlScelMedia* x, CvlAllocator* allocator) {
  if (!CvlMediaConstruct(m, x->id, CvlStringCStr(&x->name), allocator)) return nullptr;
  bool ok = true;
  if (const CvlVector_CvlUInt32* bindings = CvlScelMediaGetBindings(x)) {
    ok = CvlVector_CvlUInt32Assign(&m->bindings, bindings) != nullptr;
    m->hasBindings = ok;
  }
  if (const CvlVector_CvlScelFeedbackMessage* messages = CvlScelMediaGetFeedbackMessages(x)) {
    ok = ok && CvlVector_CvlFeedbackMessageReserve(&m->feedbackMessages, CvlVector_CvlScelFeedbackMessageSize(messages));
    for (const CvlScelFeedbackMessage* f = messages->begin; ok && f != messages->end; ++f) {
      CvlFeedbackMessage message;
      ok = CvlFeedbackMessageConstructFromScel(&message, f, allocator) != nullptr;
      if (!ok) break;
      ok = CvlVector_CvlFeedbackMessagePushBack(&m->feedbackMessages, &message);
      CvlFeedbackMessageDestruct(&message);
    }
  }
  if (const CvlVector_CvlScelProperty* properties = CvlScelMediaGetProperties(x))
    ok = ok && GenericProperties(properties, &m->properties);
  if (!ok) {
    CvlMediaDestruct(m);
    return nullptr;
  }
  if (const int32_t* clockRate = CvlScelMediaGetClockRate(x)) m->clockRate = static_cast<uint32_t>(*clockRate);
  if (const uint32_t* channels = CvlScelMediaGetChannels(x)) m->channels = *channels;
  if (const uint32_t* apt = CvlScelMediaGetApt(x)) {
    m->apt = *apt;
    m->hasApt = true;
  }
  return m;
}

CvlVector_CvlMedia* CvlMediaListConstructFromScel(const CvlVector_CvlScelMedia* x, CvlVector_CvlMedia* list,
                                                  CvlAllocator* allocator) {
  if (!x || !CvlVector_CvlMediaReserve(list, CvlVector_CvlScelMediaSize(x))) return nullptr;
  for (const CvlScelMedia* s = x->begin; s != x->end; ++s) {
    CvlMedia m;
    if (!CvlMediaConstructFromScel(&m, s, allocator)) return nullptr;
    const bool appended = CvlVector_CvlMediaPushBack(list, &m);
    CvlMediaDestruct(&m);
    if (!appended) return nullptr;
  }
  return list;
}
