#include "conference/media/CvlScelTranslation.h"

#include <string.h>
#include <strings.h>

#include "conference/media/CvlAuthentication.h"
#include "conference/media/CvlEncryption.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlBase64.h"
#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"
#include "platform/kit/CvlTransportManager.h"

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

// Room for a candidate's texts: 255 characters and the NUL.
constexpr size_t kAddressText = 256;

const char* const kComponentTypes[] = {"RTP", "RTCP/AVPF"};

// A candidate the reader leaves out, with why.
bool Skip(const CvlScelAddress* x, const char* why) {
  CvlLogFormat(CvlLogKitCategory(), CVL_LOG_WARNING, "Candidate %s skipped: %s", CvlStringCStr(&x->value), why);
  return false;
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

CvlScelEncryption* CvlScelEncryptionConstructFromGeneric(CvlScelEncryption* x, const CvlEncryption* e,
                                                         CvlAllocator* allocator) {
  if (!CvlScelEncryptionConstruct(x, &e->method, allocator)) return nullptr;
  if (e->hasMode && !CvlScelEncryptionSetMode(x, &e->mode)) {
    CvlScelEncryptionDestruct(x);
    return nullptr;
  }
  if (e->keyLength) CvlScelEncryptionSetKeyLength(x, e->keyLength);
  return x;
}

CvlScelAuthentication* CvlScelAuthenticationConstructFromGeneric(CvlScelAuthentication* x,
                                                                 const CvlAuthentication* a,
                                                                 CvlAllocator* allocator) {
  if (!CvlScelAuthenticationConstruct(x, &a->method, allocator)) return nullptr;
  if (a->hasMode && !CvlScelAuthenticationSetMode(x, &a->mode)) {
    CvlScelAuthenticationDestruct(x);
    return nullptr;
  }
  if (a->keyLength) CvlScelAuthenticationSetKeyLength(x, a->keyLength);
  if (a->tagLength) CvlScelAuthenticationSetTagLength(x, a->tagLength);
  return x;
}

CvlEncryption* CvlEncryptionConstructFromScel(CvlEncryption* e, const CvlScelEncryption* x, CvlAllocator* allocator) {
  if (!CvlEncryptionConstruct(e, &x->method, allocator)) return nullptr;
  const CvlString* mode = CvlScelEncryptionGetMode(x);
  if (mode && !CvlEncryptionSetMode(e, mode)) {
    CvlEncryptionDestruct(e);
    return nullptr;
  }
  if (const uint32_t* keyLength = CvlScelEncryptionGetKeyLength(x)) CvlEncryptionSetKeyLength(e, *keyLength);
  return e;
}

CvlAuthentication* CvlAuthenticationConstructFromScel(CvlAuthentication* a, const CvlScelAuthentication* x,
                                                      CvlAllocator* allocator) {
  if (!CvlAuthenticationConstruct(a, &x->method, allocator)) return nullptr;
  const CvlString* mode = CvlScelAuthenticationGetMode(x);
  if (mode && !CvlAuthenticationSetMode(a, mode)) {
    CvlAuthenticationDestruct(a);
    return nullptr;
  }
  if (const uint32_t* keyLength = CvlScelAuthenticationGetKeyLength(x)) CvlAuthenticationSetKeyLength(a, *keyLength);
  if (const uint32_t* tagLength = CvlScelAuthenticationGetTagLength(x)) CvlAuthenticationSetTagLength(a, *tagLength);
  return a;
}

bool CvlScelConnectionModeFromGeneric(uint32_t mode, CvlScelConnectionMode* out) {
  switch (mode) {
    case CVL_MODE_ACTIVE: *out = 1; return true;
    case CVL_MODE_PASSIVE: *out = 0; return true;
    case CVL_MODE_SIMOPEN: *out = 2; return true;
    default: return false;
  }
}

bool CvlScelConnectionModeToGeneric(CvlScelConnectionMode mode, uint32_t* out) {
  switch (mode) {
    case 0: *out = CVL_MODE_PASSIVE; return true;
    case 1: *out = CVL_MODE_ACTIVE; return true;
    case 2: *out = CVL_MODE_SIMOPEN; return true;
    default: return false;
  }
}

bool CvlScelAddressConstructFromTransportAddress(CvlScelAddress* x, const CvlTransportAddress* a,
                                                 CvlAllocator* allocator) {
  char text[kAddressText] = "";
  if (CvlTransportAddressHasIp(a) && !CvlTransportAddressToText(a, text, sizeof text)) return false;
  char related[kAddressText] = "";
  const bool hasRelated = a->related.ss_family != AF_UNSPEC;
  if (hasRelated && !CvlSocketAddressToText(reinterpret_cast<const sockaddr*>(&a->related), related, sizeof related))
    return false;
  CvlScelConnectionMode mode = 0;
  if (a->connectionMode && !CvlScelConnectionModeFromGeneric(a->connectionMode, &mode)) return false;
  if (!CvlScelAddressConstructCStr(x, text, allocator)) return false;
  bool ok = !a->transport || CvlScelAddressSetTransportCStr(x, a->transport->ops->name);
  ok = ok && (!a->hasFoundation || CvlScelAddressSetFoundation(x, &a->foundation));
  if (a->hasPriority) CvlScelAddressSetPriority(x, a->priority);
  const char* type = CvlCandidateTypeName(a->candidateType);
  ok = ok && (!*type || CvlScelAddressSetTypeCStr(x, type));
  ok = ok && (!hasRelated || CvlScelAddressSetRelatedCStr(x, related));
  if (a->connectionMode) CvlScelAddressSetConnectionMode(x, mode);
  if (a->isDefault) CvlScelAddressSetDefaultAddr(x, true);
  if (!ok) CvlScelAddressDestruct(x);
  return ok;
}

bool CvlScelTranslateToTransportAddress(CvlTransportAddress* a, const CvlScelAddress* x,
                                        CvlTransportManager* manager, CvlAllocator* allocator) {
  const char* name = CvlScelAddressGetTransportCStr(x);
  if (!name) return Skip(x, "no transport");
  CvlTransport* transport = CvlTransportManagerFind(manager, name);  // logs an unknown name
  if (!transport) return false;
  sockaddr_storage address;
  if (!CvlSocketAddressFromText(CvlStringCStr(&x->value), &address)) return Skip(x, "not a numeric address");
  uint32_t candidateType = CVL_CANDIDATE_NONE;
  if (const char* type = CvlScelAddressGetTypeCStr(x)) {
    for (uint32_t t = CVL_CANDIDATE_HOST; t <= CVL_CANDIDATE_RELAY && !candidateType; ++t)
      if (strcasecmp(type, CvlCandidateTypeName(t)) == 0) candidateType = t;
    if (!candidateType) return Skip(x, "unknown candidate type");
  }
  sockaddr_storage related;
  const char* relatedText = CvlScelAddressGetRelatedCStr(x);
  if (relatedText && !CvlSocketAddressFromText(relatedText, &related)) return Skip(x, "related address unreadable");
  uint32_t mode = CVL_MODE_NONE;
  const CvlScelConnectionMode* scelMode = CvlScelAddressGetConnectionMode(x);
  if (scelMode && !CvlScelConnectionModeToGeneric(*scelMode, &mode)) return Skip(x, "connection mode unknown");
  if (!CvlTransportAddressConstructFromSockaddr(a, transport, reinterpret_cast<const sockaddr*>(&address), allocator))
    return Skip(x, "out of memory");
  if (const CvlString* foundation = CvlScelAddressGetFoundation(x)) {
    if (!CvlStringAssign(&a->foundation, foundation)) {
      CvlTransportAddressDestruct(a);
      return Skip(x, "out of memory");
    }
    a->hasFoundation = true;
  }
  if (const uint32_t* priority = CvlScelAddressGetPriority(x)) {
    a->priority = *priority;
    a->hasPriority = true;
  }
  a->candidateType = candidateType;
  if (relatedText) a->related = related;
  a->connectionMode = mode;
  if (const bool* isDefault = CvlScelAddressGetDefaultAddr(x)) a->isDefault = *isDefault;
  return true;
}

CvlScelComponent* CvlScelComponentConstructFromGeneric(CvlScelComponent* x, const CvlComponent* c,
                                                       CvlAllocator* allocator) {
  if (c->id > 1 || !CvlScelComponentConstructCStr(x, kComponentTypes[c->id], allocator)) return nullptr;
  bool ok = true;
  if (c->authentication) {
    CvlScelAuthentication auth;
    ok = CvlScelAuthenticationConstructFromGeneric(&auth, c->authentication, allocator) != nullptr;
    if (ok) {
      ok = CvlScelComponentSetAuthentication(x, &auth) != nullptr;
      CvlScelAuthenticationDestruct(&auth);
    }
  }
  if (ok && c->encryption) {
    CvlScelEncryption enc;
    ok = CvlScelEncryptionConstructFromGeneric(&enc, c->encryption, allocator) != nullptr;
    if (ok) {
      ok = CvlScelComponentSetEncryption(x, &enc) != nullptr;
      CvlScelEncryptionDestruct(&enc);
    }
  }
  CvlVector_CvlScelAddress addresses;
  CvlVector_CvlScelAddressConstruct(&addresses, allocator);
  ok = ok && CvlVector_CvlScelAddressReserve(&addresses, CvlVector_CvlTransportAddressSize(&c->addresses));
  for (const CvlTransportAddress* a = c->addresses.begin; ok && a != c->addresses.end; ++a) {
    CvlScelAddress address;
    if (!CvlScelAddressConstructFromTransportAddress(&address, a, allocator)) continue;  // left out
    CvlVector_CvlScelAddressPushBack(&addresses, &address);  // room reserved
    CvlScelAddressDestruct(&address);
  }
  ok = ok && CvlScelComponentSetAddress(x, &addresses);
  CvlVector_CvlScelAddressDestruct(&addresses);
  if (ok) return x;
  CvlScelComponentDestruct(x);
  return nullptr;
}

CvlComponent* CvlComponentConstructFromScel(CvlComponent* c, const CvlScelComponent* x,
                                            CvlTransportManager* manager, CvlAllocator* allocator) {
  uint32_t id = 2;
  for (uint32_t i = 0; i < 2; ++i)
    if (CvlStringCompareCStr(&x->type, kComponentTypes[i]) == 0) id = i;
  if (id > 1 || !CvlComponentConstruct(c, id, nullptr, allocator)) return nullptr;
  bool ok = true;
  if (const CvlScelAuthentication* auth = CvlScelComponentGetAuthentication(x)) {
    const uint32_t* keyLength = CvlScelAuthenticationGetKeyLength(auth);
    const uint32_t* tagLength = CvlScelAuthenticationGetTagLength(auth);
    ok = CvlComponentSetAuthenticationFromStrings(c, &auth->method, CvlScelAuthenticationGetMode(auth),
                                                  keyLength ? *keyLength : 0, tagLength ? *tagLength : 0);
  }
  if (const CvlScelEncryption* enc = CvlScelComponentGetEncryption(x)) {
    const uint32_t* keyLength = CvlScelEncryptionGetKeyLength(enc);
    ok = ok && CvlComponentSetEncryptionFromStrings(c, &enc->method, CvlScelEncryptionGetMode(enc),
                                                    keyLength ? *keyLength : 0);
  }
  if (const CvlVector_CvlScelAddress* addresses = CvlScelComponentGetAddress(x)) {
    ok = ok && CvlVector_CvlTransportAddressReserve(&c->addresses, CvlVector_CvlScelAddressSize(addresses));
    for (const CvlScelAddress* s = addresses->begin; ok && s != addresses->end; ++s) {
      CvlTransportAddress a;
      if (!CvlScelTranslateToTransportAddress(&a, s, manager, allocator)) continue;  // skipped
      ok = CvlComponentAddAddress(c, &a);
      CvlTransportAddressDestruct(&a);
    }
  }
  if (ok) return c;
  CvlComponentDestruct(c);
  return nullptr;
}
