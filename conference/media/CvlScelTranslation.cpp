/*
 * Translates session capabilities between the kit's generic model and SCEL, with one function per
 * type and direction that builds its result in storage the caller provides. Calls nest from the
 * capabilities to connections and sources, and from a connection to its keys, components, formats,
 * feedback messages and header extensions. Towards SCEL, TranslateEach leaves out an entry that
 * fails and keeps the rest. From SCEL, AppendAll lets one failed entry fail its owner, and so on
 * up to the capabilities; candidate addresses are the exception and are skipped. Optional SCEL
 * values arrive as pointers that are null when absent, where the generic model uses flags or zero.
 */
#include "conference/media/CvlScelTranslation.h"

#include <string.h>

#include "conference/media/CvlAuthentication.h"
#include "conference/media/CvlEncryption.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlAssert.h"
#include "platform/kit/CvlBase64.h"
#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlTransportAddress.h"

namespace {

// Unit name handed to the assertions in this translation.
constexpr char kUnit[] = "CvlScelTranslation";

// A block of key material from the allocator, wiped before it goes back.
class SecretBuffer {
 public:
  // A failed allocation is not reported here: data() is then null, and users have to test it
  // before they write.
  SecretBuffer(CvlAllocator* allocator, size_t bytes)
      : allocator_(allocator), bytes_(bytes), data_(static_cast<uint8_t*>(CvlAlloc(allocator, bytes))) {}
  ~SecretBuffer() {
    if (!data_) return;
    // A plain memset just before the block is freed may be removed by the compiler as a dead
    // store; explicit_bzero is not. The size must be the allocated one so that the whole block is
    // wiped, not just the part that was used.
    explicit_bzero(data_, bytes_);
    CvlFree(allocator_, data_, bytes_);
  }
  // A copy would hold the same pointer, and both destructors would then wipe and free one block.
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
  // count goes in as the room in buffer and is used by the caller as the number of decoded bytes.
  // Testing data() first makes a failed allocation end like an undecodable text, so callers need
  // just one check.
  return buffer.data() && CvlBase64DecodeBytes(CvlStringCStr(text), CvlStringLength(text), buffer.data(), count);
}

// Translates every entry of from with make and appends those that succeed
// to a new list, which set then stores; false when the list cannot be built
// or stored. Generic to SCEL: a failed entry is left out.
template <typename List, typename Item, typename From, typename Make, typename Set>
bool TranslateEach(const From* begin, const From* end, CvlAllocator* allocator, bool (*reserve)(List*, size_t),
                   List* (*construct)(List*, CvlAllocator*), bool (*push)(List*, const Item*),
                   void (*destructList)(List*), void (*destructItem)(Item*), Make make, Set set) {
  // The list is a local that is destructed on the way out whether or not set succeeded, so set has
  // to store its own contents and must not keep the pointer it is given.
  List list;
  construct(&list, allocator);
  // Room for the whole input is taken up front, which is why the push below goes unchecked. If
  // this fails, the loop and set are both skipped and the result is false.
  bool ok = reserve(&list, static_cast<size_t>(end - begin));
  for (const From* f = begin; ok && f != end; ++f) {
    Item item;
    // make must leave the item unconstructed when it answers false, because it is passed over here
    // without a destruct. With three entries of which the second fails, the list ends up with the
    // first and third, and the result is still true.
    if (!make(&item, f)) continue;
    push(&list, &item);  // room reserved
    destructItem(&item);
  }
  // set also runs for an empty list, so when every entry failed, or there was none, the owner gets
  // a present but empty list rather than an absent one.
  ok = ok && set(&list);
  destructList(&list);
  return ok;
}

// Appends a translation of every entry to list; false at the first one that
// cannot be translated or stored.
template <typename List, typename Item, typename From, typename Make>
bool AppendAll(List* list, const From* begin, const From* end, bool (*reserve)(List*, size_t),
               bool (*push)(List*, const Item*), void (*destruct)(Item*), Make make) {
  // Entries appended before a failure stay in the list: if the third of four fails, the first two
  // are still there when false comes back. Callers therefore treat the owner of the list as failed
  // and destruct it as a whole.
  if (!reserve(list, static_cast<size_t>(end - begin))) return false;
  for (const From* f = begin; f != end; ++f) {
    Item item;
    if (!make(&item, f)) return false;
    // The result is kept until the item is destructed, as the item has to be released whether or
    // not it was stored.
    const bool pushed = push(list, &item);
    destruct(&item);
    if (!pushed) return false;
  }
  return true;
}

// One SCEL property per generic one, into a list of the allocator.
bool ScelProperties(const CvlVector_CvlProperty* from, CvlVector_CvlScelProperty* to) {
  // Strict, unlike TranslateEach: a single property that cannot be built or stored ends the
  // translation with false. The caller constructs the list beforehand and destructs it afterwards
  // in both cases, including what was appended before the failure.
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
  // The lambda needs no allocator of its own. On failure the properties appended so far remain in
  // the caller's list.
  return AppendAll(to, from->begin, from->end, CvlVector_CvlPropertyReserve, CvlVector_CvlPropertyPushBack,
                   CvlPropertyDestruct, [](CvlProperty* p, const CvlScelProperty* x) {
                     return CvlPropertyConstruct(p, &x->name, &x->value) != nullptr;
                   });
}

// The index is the generic component id, so id 0 is "RTP" and id 1 is "RTCP/AVPF". Both component
// functions have the count of two written into their range checks, so a new entry means changing
// those as well, and reordering changes the meaning of ids.
const char* const kComponentTypes[] = {"RTP", "RTCP/AVPF"};

}  // namespace

CvlScelMasterKey* CvlScelMasterKeyConstructFromGeneric(CvlScelMasterKey* x, const CvlMediaKey* key,
                                                       CvlAllocator* allocator) {
  const uint32_t saltLength = CvlMediaKeyGetSaltLength(key);
  const uint32_t keyLength = CvlMediaKeyGetKeyLength(key);
  // Key material passes through these buffers as Base64 text, and they are wiped on every return
  // below. The extra byte holds the NUL, since the texts are handed on as C strings.
  SecretBuffer salt(allocator, CvlBase64EncodedLength(saltLength) + 1);
  SecretBuffer bytes(allocator, CvlBase64EncodedLength(keyLength) + 1);
  if (!salt.data() || !bytes.data()) return nullptr;
  CvlBase64Encode(CvlMediaKeyGetSalt(key), saltLength, salt.text());
  CvlBase64Encode(CvlMediaKeyGetKey(key), keyLength, bytes.text());
  // Up to this call x does not exist, so the returns before it need no cleanup; a later failure
  // has to destruct x.
  if (!CvlScelMasterKeyConstructCStr(x, salt.text(), bytes.text(), allocator)) return nullptr;
  if (key->hasMki) {
    CvlScelMasterKeyMki mki;
    // made and set are kept apart because they answer different questions: made says whether the
    // local mki must be destructed, set whether the key carries it. Both an MKI that could not be
    // built and one that could not be stored fail the key.
    const bool made = CvlScelMasterKeyMkiConstructCStr(&mki, CvlMediaKeyGetMkiCStr(key), key->mkiLength, allocator);
    const bool set = made && CvlScelMasterKeySetMki(x, &mki);
    if (made) CvlScelMasterKeyMkiDestruct(&mki);
    if (!set) {
      CvlScelMasterKeyDestruct(x);
      return nullptr;
    }
  }
  // Zero stands for not given in the generic key, so these three are written only when nonzero.
  // CvlMediaKeyConstructFromScel turns an absent value back into zero, so a rate of 0 survives the
  // round trip without being sent.
  if (key->keyDerivationRate) CvlScelMasterKeySetKeyDerivationRate(x, key->keyDerivationRate);
  if (key->replayWindowSize) CvlScelMasterKeySetReplayWindowSize(x, key->replayWindowSize);
  if (key->lifeTime) CvlScelMasterKeySetLifeTime(x, key->lifeTime);
  return x;
}

CvlScelSrtp* CvlScelSrtpConstructFromGeneric(CvlScelSrtp* x, const CvlMediaKeyList* keys, CvlAllocator* allocator) {
  CvlScelSrtpConstruct(x, allocator);
  // No key list is a success and gives an SRTP description on which no keys were set.
  if (!keys) return x;
  // A key that fails to translate is left out, so the result may hold fewer keys than the input.
  // Only a failure to build or store the list itself fails the SRTP description.
  const bool ok = TranslateEach(
      keys->keys.begin, keys->keys.end, allocator, CvlVector_CvlScelMasterKeyReserve, CvlVector_CvlScelMasterKeyConstruct,
      CvlVector_CvlScelMasterKeyPushBack, CvlVector_CvlScelMasterKeyDestruct, CvlScelMasterKeyDestruct,
      [&](CvlScelMasterKey* item, const CvlMediaKey* from) {
        return CvlScelMasterKeyConstructFromGeneric(item, from, allocator) != nullptr;
      },
      [&](const CvlVector_CvlScelMasterKey* list) { return CvlScelSrtpSetKeys(x, list) != nullptr; });
  if (ok) return x;
  CvlScelSrtpDestruct(x);
  return nullptr;
}

CvlMediaKey* CvlMediaKeyConstructFromScel(CvlMediaKey* key, const CvlScelMasterKey* x, CvlAllocator* allocator) {
  // The added byte makes the request at least one byte even for an empty text, so a null block
  // means that memory ran out and not that there was nothing to decode.
  SecretBuffer salt(allocator, CvlBase64DecodedMax(CvlStringLength(&x->salt)) + 1);
  SecretBuffer bytes(allocator, CvlBase64DecodedMax(CvlStringLength(&x->key)) + 1);
  size_t saltLength = 0;
  size_t keyLength = 0;
  // Salt and key must both decode. Nothing has been constructed at this point, so the caller has
  // only the null result to deal with.
  if (!Decode(&x->salt, salt, &saltLength) || !Decode(&x->key, bytes, &keyLength)) return nullptr;
  // The lengths are the decoded counts, not the buffer sizes, which are upper bounds. The buffers
  // are wiped when this function returns.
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

// Works unlike the other functions on failure: the list stays constructed and keeps the keys
// appended so far, and the caller must destruct it, as CvlConnectionConstructFromScel does. One
// bad key fails the list instead of being left out. An SRTP description without keys gives an
// empty list and succeeds.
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

// The numbers are the same on both sides, so 1 to 3 pass through unchanged and anything else
// becomes 0, sendrecv. For example, 3 stays 3 and 7 becomes 0.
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
  // Absent and unknown directions end differently. Without one, the header keeps the inactive
  // direction its constructor gave it; a value outside 1 to 3 is turned into sendrecv by
  // CvlRtpExtensionDirectionFromScel.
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
  // Attributes are all or nothing: one that fails takes the message with it. When this runs for an
  // entry of TranslateEach, the message is then left out of its list while its neighbours stay.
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
  // Attributes go straight into the list that m already owns, so after a failure destructing m
  // also releases those appended so far. A message without attributes is complete as it is.
  if (!attributes || GenericProperties(attributes, &m->attributes)) return m;
  CvlFeedbackMessageDestruct(m);
  return nullptr;
}

namespace {

// Shared by formats and connections, both of which carry feedback messages. On false the list may
// be partly filled, and the owner has to be destructed.
bool AppendFeedback(CvlVector_CvlFeedbackMessage* list, const CvlVector_CvlScelFeedbackMessage* messages,
                    CvlAllocator* allocator) {
  return AppendAll(list, messages->begin, messages->end, CvlVector_CvlFeedbackMessageReserve,
                   CvlVector_CvlFeedbackMessagePushBack, CvlFeedbackMessageDestruct,
                   [&](CvlFeedbackMessage* m, const CvlScelFeedbackMessage* s) {
                     return CvlFeedbackMessageConstructFromScel(m, s, allocator) != nullptr;
                   });
}

}  // namespace

CvlScelMedia* CvlScelMediaConstructFromGeneric(CvlScelMedia* x, const CvlMedia* m, CvlAllocator* allocator) {
  // A peer's payload type may reach here through echoed formats: refuse it
  // like any other failed entry rather than stopping.
  if (CvlMediaGetPayloadType(m) >= 128) {
    // The payload type field of an RTP packet has seven bits, so 127 still passes and 128 is
    // turned away. This happens before x is constructed, as the null result promises the caller.
    CvlLogFormat(CvlLogKitCategory(), CVL_LOG_WARNING, "Payload type %u of %s left out: above 127",
                 CvlMediaGetPayloadType(m), CvlStringCStr(&m->name));
    return nullptr;
  }
  if (!CvlScelMediaConstruct(x, CvlMediaGetPayloadType(m), &m->name, allocator)) return nullptr;
  bool ok = !m->hasBindings || CvlScelMediaSetBindings(x, &m->bindings);
  // Feedback messages and properties are held to different standards. A message that fails is
  // merely left out, while one failed property below fails the whole format.
  ok = ok && TranslateEach(
                 m->feedbackMessages.begin, m->feedbackMessages.end, allocator, CvlVector_CvlScelFeedbackMessageReserve,
                 CvlVector_CvlScelFeedbackMessageConstruct, CvlVector_CvlScelFeedbackMessagePushBack,
                 CvlVector_CvlScelFeedbackMessageDestruct, CvlScelFeedbackMessageDestruct,
                 [&](CvlScelFeedbackMessage* item, const CvlFeedbackMessage* from) {
                   return CvlScelFeedbackMessageConstructFromGeneric(item, from, allocator) != nullptr;
                 },
                 [&](const CvlVector_CvlScelFeedbackMessage* list) {
                   return CvlScelMediaSetFeedbackMessages(x, list) != nullptr;
                 });
  CvlVector_CvlScelProperty properties;
  CvlVector_CvlScelPropertyConstruct(&properties, allocator);
  ok = ok && ScelProperties(&m->properties, &properties) && CvlScelMediaSetProperties(x, &properties);
  CvlVector_CvlScelPropertyDestruct(&properties);
  if (!ok) {
    CvlScelMediaDestruct(x);
    return nullptr;
  }
  // The remaining fields are written only if they say something: a clock rate of zero and a
  // channel count of 0 or 1 are omitted, so a mono format carries no channel count and a stereo
  // one carries 2. They come after the cleanup branch because none of them is checked for failure.
  if (m->clockRate) CvlScelMediaSetClockRate(x, static_cast<int32_t>(m->clockRate));
  if (m->channels > 1) CvlScelMediaSetChannels(x, m->channels);
  if (m->hasApt) CvlScelMediaSetApt(x, m->apt);
  return x;
}

void CvlScelMediaListConstructFromGeneric(CvlVector_CvlScelMedia* list, const CvlVector_CvlMedia* media,
                                          CvlAllocator* allocator) {
  // The caller must have constructed the list. The function has no result: running out of memory
  // here or below shortens the list of formats but does not fail the connection that is being
  // described.
  CvlVector_CvlScelMediaReserve(list, CvlVector_CvlMediaSize(media));
  for (const CvlMedia* m = media->begin; m != media->end; ++m) {
    CvlScelMedia x;
    if (!CvlScelMediaConstructFromGeneric(&x, m, allocator)) continue;  // left out
    CvlVector_CvlScelMediaPushBack(list, &x);  // one that cannot be stored is left out too
    CvlScelMediaDestruct(&x);
  }
}

CvlMedia* CvlMediaConstructFromScel(CvlMedia* m, const CvlScelMedia* x, CvlAllocator* allocator) {
  CVL_ASSERT(m, "CvlMediaConstructFromScel", kUnit);
  if (!CvlMediaConstruct(m, x->id, CvlStringCStr(&x->name), allocator)) return nullptr;
  bool ok = true;
  if (const CvlVector_CvlUInt32* bindings = CvlScelMediaGetBindings(x)) {
    // The flag follows the outcome, so hasBindings is true only once the bindings are really
    // stored.
    ok = CvlVector_CvlUInt32Assign(&m->bindings, bindings) != nullptr;
    m->hasBindings = ok;
  }
  if (const CvlVector_CvlScelFeedbackMessage* messages = CvlScelMediaGetFeedbackMessages(x)) {
    // Once a step has failed, the short circuit skips the later ones, and the single cleanup below
    // destructs m with whatever it holds by then.
    ok = ok && AppendFeedback(&m->feedbackMessages, messages, allocator);
  }
  if (const CvlVector_CvlScelProperty* properties = CvlScelMediaGetProperties(x))
    ok = ok && GenericProperties(properties, &m->properties);
  if (!ok) {
    CvlMediaDestruct(m);
    return nullptr;
  }
  // An absent clock rate, channel count or apt leaves m with what its constructor set. Only apt
  // has a flag that records its presence.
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
  // The list belongs to the caller, who constructs it before the call and destructs it after a
  // failure, when it may hold the formats translated so far. A null x counts as a failure too, not
  // as an empty list.
  const bool ok = x && AppendAll(list, x->begin, x->end, CvlVector_CvlMediaReserve, CvlVector_CvlMediaPushBack,
                                 CvlMediaDestruct, [&](CvlMedia* m, const CvlScelMedia* s) {
                                   return CvlMediaConstructFromScel(m, s, allocator) != nullptr;
                                 });
  return ok ? list : nullptr;
}

CvlScelEncryption* CvlScelEncryptionConstructFromGeneric(CvlScelEncryption* x, const CvlEncryption* e,
                                                         CvlAllocator* allocator) {
  if (!CvlScelEncryptionConstruct(x, &e->method, allocator)) return nullptr;
  // A method without a mode is valid; a mode that is present but cannot be stored fails the whole
  // entry, so a peer is not told of a method with its mode missing.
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
  // Both lengths use zero for not given and are then left out. The reverse function sets a length
  // only when the text carried one.
  if (a->keyLength) CvlScelAuthenticationSetKeyLength(x, a->keyLength);
  if (a->tagLength) CvlScelAuthenticationSetTagLength(x, a->tagLength);
  return x;
}

CvlEncryption* CvlEncryptionConstructFromScel(CvlEncryption* e, const CvlScelEncryption* x, CvlAllocator* allocator) {
  if (!CvlEncryptionConstruct(e, &x->method, allocator)) return nullptr;
  const CvlString* mode = CvlScelEncryptionGetMode(x);
  // Same rule as towards SCEL: an absent mode is accepted, a mode that cannot be stored fails the
  // entry.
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
  // a exists by now, so a failure to store the mode has to destruct it before null is returned.
  if (mode && !CvlAuthenticationSetMode(a, mode)) {
    CvlAuthenticationDestruct(a);
    return nullptr;
  }
  if (const uint32_t* keyLength = CvlScelAuthenticationGetKeyLength(x)) CvlAuthenticationSetKeyLength(a, *keyLength);
  if (const uint32_t* tagLength = CvlScelAuthenticationGetTagLength(x)) CvlAuthenticationSetTagLength(a, *tagLength);
  return a;
}

CvlScelComponent* CvlScelComponentConstructFromGeneric(CvlScelComponent* x, const CvlComponent* c,
                                                       CvlAllocator* allocator) {
  CVL_ASSERT(c, "CvlScelComponentConstructFromGeneric", kUnit);
  // The range check must stay in front of the table access, which it protects: ids 0 and 1 have a
  // name, and any higher id is refused before x is constructed.
  if (c->id > 1 || !CvlScelComponentConstructCStr(x, kComponentTypes[c->id], allocator)) return nullptr;
  bool ok = true;
  if (c->authentication) {
    CvlScelAuthentication auth;
    // auth is destructed only if it was constructed, hence the nested test. Failing here or at the
    // encryption below fails the component, so it is not offered with part of its protection
    // missing.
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
  // A candidate that cannot be translated is left out and the component is kept, even if its
  // address list ends up empty.
  ok = ok && TranslateEach(
                 c->addresses.begin, c->addresses.end, allocator, CvlVector_CvlScelAddressReserve,
                 CvlVector_CvlScelAddressConstruct, CvlVector_CvlScelAddressPushBack, CvlVector_CvlScelAddressDestruct,
                 CvlScelAddressDestruct,
                 [&](CvlScelAddress* item, const CvlTransportAddress* from) {
                   return CvlScelAddressConstructFromTransportAddress(item, from, allocator);
                 },
                 [&](const CvlVector_CvlScelAddress* list) { return CvlScelComponentSetAddress(x, list) != nullptr; });
  if (ok) return x;
  CvlScelComponentDestruct(x);
  return nullptr;
}

CvlComponent* CvlComponentConstructFromScel(CvlComponent* c, const CvlScelComponent* x,
                                            CvlTransportManager* manager, CvlAllocator* allocator) {
  CVL_ASSERT(c, "CvlComponentConstructFromScel", kUnit);
  // 2 means no match. "RTP" gives 0 and "RTCP/AVPF" gives 1; any other type leaves 2 and is
  // refused before c is constructed.
  uint32_t id = 2;
  for (uint32_t i = 0; i < 2; ++i)
    if (CvlStringCompareCStr(&x->type, kComponentTypes[i]) == 0) id = i;
  if (id > 1 || !CvlComponentConstruct(c, id, nullptr, allocator)) return nullptr;
  bool ok = true;
  if (const CvlScelAuthentication* auth = CvlScelComponentGetAuthentication(x)) {
    const uint32_t* keyLength = CvlScelAuthenticationGetKeyLength(auth);
    const uint32_t* tagLength = CvlScelAuthenticationGetTagLength(auth);
    // The setter takes plain numbers, so an absent key or tag length is passed on as 0, the
    // generic model's form of not given.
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
      // A refused candidate must not fail the component, since a peer may offer transports or
      // address forms this side does not take. The other entries read from SCEL are stricter:
      // there, one failure ends the list.
      if (!CvlScelTranslateToTransportAddress(&a, s, manager, allocator)) continue;  // skipped
      // Failing to store a good address is different from skipping one: it clears ok, which ends
      // the loop and leads to the cleanup. The local address is destructed either way.
      ok = CvlComponentAddAddress(c, &a);
      CvlTransportAddressDestruct(&a);
    }
  }
  if (ok) return c;
  CvlComponentDestruct(c);
  return nullptr;
}


CvlScelConnection* CvlScelConnectionConstructFromGeneric(CvlScelConnection* x, const CvlConnection* c,
                                                         CvlAllocator* allocator) {
  // Media types beyond the last known one have no SCEL form and are refused before anything is
  // constructed.
  if (c->mediaType > CVL_MEDIA_TYPE_MESSAGE) return nullptr;
  // SCEL profile 0 is AVPF, and every other generic profile is sent as 1. On the way back, 0 gives
  // AVPF and any other number gives AVP.
  const CvlScelProfile profile = c->profile == CVL_PROFILE_AVPF ? 0 : 1;
  if (!CvlScelConnectionConstructCStr(x, c->id, CvlMediaTypeToString(c->mediaType), profile, allocator))
    return nullptr;
  bool ok = true;
  if (c->mediaKeys) {
    CvlScelSrtp srtp;
    // Keys that fail individually are dropped inside this call. A null result means the SRTP
    // description itself could not be built, and that fails the connection.
    ok = CvlScelSrtpConstructFromGeneric(&srtp, c->mediaKeys, allocator) != nullptr;
    if (ok) {
      ok = CvlScelConnectionSetSrtp(x, &srtp) != nullptr;
      CvlScelSrtpDestruct(&srtp);
    }
  }
  ok = ok && TranslateEach(
                 c->components.begin, c->components.end, allocator, CvlVector_CvlScelComponentReserve,
                 CvlVector_CvlScelComponentConstruct, CvlVector_CvlScelComponentPushBack,
                 CvlVector_CvlScelComponentDestruct, CvlScelComponentDestruct,
                 [&](CvlScelComponent* item, const CvlComponent* from) {
                   return CvlScelComponentConstructFromGeneric(item, from, allocator) != nullptr;
                 },
                 [&](const CvlVector_CvlScelComponent* list) { return CvlScelConnectionSetComponent(x, list) != nullptr; });
  // The flag separates no list from an empty one. If the generic connection has a list whose
  // formats were all left out, an empty list is still set on x.
  if (ok && c->hasReceiveMedia) {
    CvlVector_CvlScelMedia media;
    CvlVector_CvlScelMediaConstruct(&media, allocator);
    CvlScelMediaListConstructFromGeneric(&media, &c->receiveMedia, allocator);
    ok = CvlScelConnectionSetReceiveMedia(x, &media) != nullptr;
    CvlVector_CvlScelMediaDestruct(&media);
  }
  // Read each of these as absent or stored: without the flag the step counts as done, and with it
  // the list must be stored. The same pattern handles the header extensions, the username and the
  // password.
  ok = ok && (!c->hasFeedbackMessages ||
              TranslateEach(
                  c->feedbackMessages.begin, c->feedbackMessages.end, allocator,
                  CvlVector_CvlScelFeedbackMessageReserve, CvlVector_CvlScelFeedbackMessageConstruct,
                  CvlVector_CvlScelFeedbackMessagePushBack, CvlVector_CvlScelFeedbackMessageDestruct,
                  CvlScelFeedbackMessageDestruct,
                  [&](CvlScelFeedbackMessage* item, const CvlFeedbackMessage* from) {
                    return CvlScelFeedbackMessageConstructFromGeneric(item, from, allocator) != nullptr;
                  },
                  [&](const CvlVector_CvlScelFeedbackMessage* list) {
                    return CvlScelConnectionSetFeedbackMessages(x, list) != nullptr;
                  }));
  ok = ok && (!c->hasExtensionHeaders ||
              TranslateEach(
                  c->extensionHeaders.begin, c->extensionHeaders.end, allocator,
                  CvlVector_CvlScelRtpExtensionHeaderReserve, CvlVector_CvlScelRtpExtensionHeaderConstruct,
                  CvlVector_CvlScelRtpExtensionHeaderPushBack, CvlVector_CvlScelRtpExtensionHeaderDestruct,
                  CvlScelRtpExtensionHeaderDestruct,
                  [&](CvlScelRtpExtensionHeader* item, const CvlRtpExtensionHeader* from) {
                    return CvlScelRtpExtensionHeaderConstructFromGeneric(item, from, allocator) != nullptr;
                  },
                  [&](const CvlVector_CvlScelRtpExtensionHeader* list) {
                    return CvlScelConnectionSetExtHeaders(x, list) != nullptr;
                  }));
  ok = ok && (!c->hasUsername || CvlScelConnectionSetUsername(x, &c->username));
  ok = ok && (!c->hasPassword || CvlScelConnectionSetPassword(x, &c->password));
  // Every step since the constructor has fed into ok, so this one test decides between handing x
  // over and releasing all of it.
  if (ok) return x;
  CvlScelConnectionDestruct(x);
  return nullptr;
}

CvlScelSource* CvlScelSourceConstructFromGeneric(CvlScelSource* x, const CvlMediaSource* s, CvlAllocator* allocator) {
  if (s->mediaType > CVL_MEDIA_TYPE_MESSAGE) return nullptr;
  if (!CvlScelSourceConstructCStr(x, s->id, CvlMediaTypeToString(s->mediaType), allocator)) return nullptr;
  // The name is set even when it is empty, and failing to store it fails the source.
  bool ok = CvlScelSourceSetName(x, &s->name) != nullptr;
  // Only true is written. A disabled source carries no enabled value, and the reader then keeps
  // what its own constructor set.
  if (s->enabled) CvlScelSourceSetEnabled(x, true);
  if (s->hasSecondaryId) CvlScelSourceSetSecondaryId(x, s->secondaryId);
  CvlVector_CvlScelProperty properties;
  CvlVector_CvlScelPropertyConstruct(&properties, allocator);
  ok = ok && ScelProperties(&s->properties, &properties) && CvlScelSourceSetProperties(x, &properties);
  CvlVector_CvlScelPropertyDestruct(&properties);
  if (ok) return x;
  CvlScelSourceDestruct(x);
  return nullptr;
}

CvlScelCapabilities* CvlScelCapabilitiesConstructFromGeneric(CvlScelCapabilities* x, const CvlSessionCapabilities* c,
                                                             CvlAllocator* allocator) {
  // Only this constructor can fail the capabilities. The results of the steps below are ignored on
  // purpose of the rule that follows, so a list that cannot be stored is simply missing from x.
  if (!CvlScelCapabilitiesConstruct(x, allocator)) return nullptr;
  // What cannot be stored is left out, like any entry that fails.
  if (c->hasConnections)
    TranslateEach(
        c->connections.begin, c->connections.end, allocator, CvlVector_CvlScelConnectionReserve,
        CvlVector_CvlScelConnectionConstruct, CvlVector_CvlScelConnectionPushBack, CvlVector_CvlScelConnectionDestruct,
        CvlScelConnectionDestruct,
        [&](CvlScelConnection* item, const CvlConnection* from) {
          return CvlScelConnectionConstructFromGeneric(item, from, allocator) != nullptr;
        },
        [&](const CvlVector_CvlScelConnection* list) { return CvlScelCapabilitiesSetConnections(x, list) != nullptr; });
  if (c->hasSources)
    TranslateEach(
        c->sources.begin, c->sources.end, allocator, CvlVector_CvlScelSourceReserve, CvlVector_CvlScelSourceConstruct,
        CvlVector_CvlScelSourcePushBack, CvlVector_CvlScelSourceDestruct, CvlScelSourceDestruct,
        [&](CvlScelSource* item, const CvlMediaSource* from) {
          return CvlScelSourceConstructFromGeneric(item, from, allocator) != nullptr;
        },
        [&](const CvlVector_CvlScelSource* list) { return CvlScelCapabilitiesSetSources(x, list) != nullptr; });
  // An empty list of extensions is not written at all, unlike empty connection or source lists,
  // which are stored when their flag is set.
  if (c->hasExtensions && c->extensions.begin != c->extensions.end) {
    CvlVector_CvlScelCategory categories;
    CvlVector_CvlScelCategoryConstruct(&categories, allocator);
    for (const CvlString* name = c->extensions.begin; name != c->extensions.end; ++name) {
      CvlScelBody body;
      // Each extension name gets its own category with one "info" body. If the body or the
      // category cannot be built, that name is left out and the loop goes on with the next.
      if (!CvlScelBodyConstructCStr(&body, "info", CvlStringCStr(name), allocator)) continue;
      CvlScelCategory category;
      if (CvlScelCategoryConstructBody(&category, &body, allocator)) {
        CvlVector_CvlScelCategoryPushBack(&categories, &category);
        // The category is destructed whether or not it was appended, and the body after it, so
        // nothing built for one name outlives its round of the loop.
        CvlScelCategoryDestruct(&category);
      }
      CvlScelBodyDestruct(&body);
    }
    CvlScelExtension ext;
    if (CvlScelExtensionConstruct(&ext, categories.begin, CvlVector_CvlScelCategorySize(&categories), allocator)) {
      CvlScelCapabilitiesSetExtensions(x, &ext);
      CvlScelExtensionDestruct(&ext);
    }
    CvlVector_CvlScelCategoryDestruct(&categories);
  }
  // Written unconditionally, so a bandwidth of zero is sent as a value and not left out.
  CvlScelCapabilitiesSetBandwidth(x, c->bandwidth);
  return x;
}

CvlConnection* CvlConnectionConstructFromScel(CvlConnection* c, const CvlScelConnection* x,
                                              CvlTransportManager* manager, CvlAllocator* allocator) {
  const uint32_t profile = x->profile == 0 ? CVL_PROFILE_AVPF : CVL_PROFILE_AVP;
  if (!CvlConnectionConstruct(c, x->id, CvlMediaTypeFromString(CvlStringCStr(&x->type)), profile, allocator))
    return nullptr;
  bool ok = true;
  if (const CvlScelSrtp* srtp = CvlScelConnectionGetSrtp(x)) {
    // The block comes from the connection's own allocator because the connection takes it over;
    // the failure path below has to return it to that same allocator. The keys inside the list are
    // built with the allocator passed in.
    auto* keys = static_cast<CvlMediaKeyList*>(CvlAlloc(c->allocator, sizeof(CvlMediaKeyList)));
    ok = keys != nullptr;
    if (ok && !CvlMediaKeyListConstructFromScel(keys, srtp, allocator)) {
      // The failed list still holds the keys appended so far, so it is destructed here before its
      // block is freed.
      CvlMediaKeyListDestruct(keys);
      ok = false;
    }
    if (ok) {
      // The pointer is handed over only when the list is complete. Until then the connection does
      // not know of it, and destructing the connection would not release it.
      c->mediaKeys = keys;
    } else {
      CvlFree(c->allocator, keys, sizeof(CvlMediaKeyList));
    }
  }
  if (const CvlVector_CvlScelComponent* components = CvlScelConnectionGetComponent(x)) {
    // One component that fails, for example because its type is unknown, fails the connection and
    // with it the capabilities that contain it.
    ok = ok && AppendAll(&c->components, components->begin, components->end, CvlVector_CvlComponentReserve,
                         CvlVector_CvlComponentPushBack, CvlComponentDestruct,
                         [&](CvlComponent* comp, const CvlScelComponent* s) {
                           return CvlComponentConstructFromScel(comp, s, manager, allocator) != nullptr;
                         });
  }
  if (const CvlVector_CvlScelMedia* media = CvlScelConnectionGetReceiveMedia(x)) {
    ok = ok && CvlMediaListConstructFromScel(media, &c->receiveMedia, allocator) != nullptr;
    // The presence flags in this function are set without looking at ok. That does no harm,
    // because a connection with ok false is destructed below and not returned.
    c->hasReceiveMedia = true;
  }
  if (const CvlVector_CvlScelFeedbackMessage* messages = CvlScelConnectionGetFeedbackMessages(x)) {
    c->hasFeedbackMessages = true;
    ok = ok && AppendFeedback(&c->feedbackMessages, messages, allocator);
  }
  if (const CvlVector_CvlScelRtpExtensionHeader* headers = CvlScelConnectionGetExtHeaders(x)) {
    // Receiving the list is enough to enable header extensions, even if it is empty.
    c->extensionHeadersEnabled = true;
    c->hasExtensionHeaders = true;
    ok = ok && AppendAll(&c->extensionHeaders, headers->begin, headers->end, CvlVector_CvlRtpExtensionHeaderReserve,
                         CvlVector_CvlRtpExtensionHeaderPushBack, CvlRtpExtensionHeaderDestruct,
                         [&](CvlRtpExtensionHeader* h, const CvlScelRtpExtensionHeader* s) {
                           return CvlRtpExtensionHeaderConstructFromScel(h, s, allocator) != nullptr;
                         });
  }
  if (const CvlString* username = CvlScelConnectionGetUsername(x)) {
    // A username or password that was received but cannot be stored fails the connection, so the
    // caller does not go on with credentials that are only half there.
    ok = ok && CvlStringAssign(&c->username, username) != nullptr;
    c->hasUsername = true;
  }
  if (const CvlString* password = CvlScelConnectionGetPassword(x)) {
    ok = ok && CvlStringAssign(&c->password, password) != nullptr;
    c->hasPassword = true;
  }
  if (ok) return c;
  CvlConnectionDestruct(c);
  return nullptr;
}

CvlMediaSource* CvlMediaSourceConstructFromScel(CvlMediaSource* s, const CvlScelSource* x, CvlAllocator* allocator) {
  if (!CvlMediaSourceConstruct(s, CvlMediaTypeFromString(CvlStringCStr(&x->type)), x->id, allocator)) return nullptr;
  // A name that cannot be stored fails the source rather than vanishing.
  const CvlString* name = CvlScelSourceGetName(x);
  bool ok = !name || CvlStringAssign(&s->name, name) != nullptr;
  // An absent value leaves the constructor's setting in place, while a received false is stored as
  // false.
  if (const bool* enabled = CvlScelSourceGetEnabled(x)) s->enabled = *enabled;
  if (const uint32_t* secondaryId = CvlScelSourceGetSecondaryId(x)) {
    s->secondaryId = *secondaryId;
    s->hasSecondaryId = true;
  }
  if (const CvlVector_CvlScelProperty* properties = CvlScelSourceGetProperties(x))
    ok = ok && GenericProperties(properties, &s->properties);
  // Covers both the name and the properties: if either could not be stored, the source is
  // destructed and the caller's list fails.
  if (ok) return s;
  CvlMediaSourceDestruct(s);
  return nullptr;
}

CvlSessionCapabilities* CvlSessionCapabilitiesConstructFromScel(CvlSessionCapabilities* c,
                                                                const CvlScelCapabilities* x,
                                                                CvlTransportManager* manager,
                                                                CvlAllocator* allocator) {
  if (!CvlSessionCapabilitiesConstruct(c, allocator)) return nullptr;
  bool ok = true;
  if (const CvlVector_CvlScelConnection* connections = CvlScelCapabilitiesGetConnections(x)) {
    // Strict at this level as well: the first connection that cannot be translated ends the list,
    // and the capabilities are destructed at the end instead of being returned with fewer
    // connections.
    ok = AppendAll(&c->connections, connections->begin, connections->end, CvlVector_CvlConnectionReserve,
                   CvlVector_CvlConnectionPushBack, CvlConnectionDestruct,
                   [&](CvlConnection* con, const CvlScelConnection* s) {
                     return CvlConnectionConstructFromScel(con, s, manager, allocator) != nullptr;
                   });
    c->hasConnections = true;
  }
  if (const CvlVector_CvlScelSource* sources = CvlScelCapabilitiesGetSources(x)) {
    ok = ok && AppendAll(&c->sources, sources->begin, sources->end, CvlVector_CvlMediaSourceReserve,
                         CvlVector_CvlMediaSourcePushBack, CvlMediaSourceDestruct,
                         [&](CvlMediaSource* source, const CvlScelSource* s) {
                           return CvlMediaSourceConstructFromScel(source, s, allocator) != nullptr;
                         });
  }
  c->hasSources = true;
  if (const CvlScelExtension* ext = CvlScelCapabilitiesGetExtensions(x)) {
    const CvlVector_CvlScelCategory* categories = CvlScelExtensionGetCategories(ext);
    ok = ok && CvlVector_CvlStringReserve(&c->extensions, CvlVector_CvlScelCategorySize(categories));
    for (const CvlScelCategory* category = categories->begin; ok && category != categories->end; ++category) {
      const CvlScelBody* body = CvlScelCategoryGetBody(category);
      // A category without a body names no extension and is passed over, which is not an error.
      // The extensions list can therefore be shorter than the list of categories.
      if (!body) continue;
      CvlString name;
      ok = CvlStringConstructCStr(&name, CvlScelBodyGetIdCStr(body), allocator) != nullptr;
      // name was not constructed, so the loop is left before the destruct below can reach it.
      if (!ok) break;
      // The outcome stays in ok so that name can be destructed first; the loop condition then
      // stops on a failed append.
      ok = CvlVector_CvlStringPushBack(&c->extensions, &name);
      CvlStringDestruct(&name);
    }
    c->hasExtensions = true;
  }
  if (const uint32_t* bandwidth = CvlScelCapabilitiesGetBandwidth(x)) c->bandwidth = *bandwidth;
  // Set before ok is tested, but callers see it only on success, since a failed c is destructed
  // and null is returned.
  c->valid = true;
  if (ok) return c;
  CvlSessionCapabilitiesDestruct(c);
  return nullptr;
}
