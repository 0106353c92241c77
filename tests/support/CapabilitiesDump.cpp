/*
 * Flattens a CvlSessionCapabilities tree into text that tests can compare byte for byte.
 * DumpCapabilities walks the top level and hands each nested record to a Dump method together with
 * its key prefix; the method appends its field names and passes longer prefixes further down, as
 * in connections[000].components[001].id. The lines gather in one sorted map, so the order of the
 * calls does not affect the text. Lists add a count and optional records a true or false line, so
 * that absent and empty read differently.
 */
#include "support/CapabilitiesDump.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "conference/media/CvlAuthentication.h"
#include "conference/media/CvlEncryption.h"
#include "conference/media/CvlMediaKeyList.h"
#include "conference/media/CvlSessionCapabilities.h"
#include "platform/kit/CvlTransportAddress.h"
#include "support/KitTransportName.h"

namespace testsupport {

namespace {

// Bytes outside printable ASCII, and also the quote and the backslash, become \x and two hex
// digits: a, line break, b gives "a\x0ab". A value therefore can't split its line in two or pass
// for another one, since a backslash in the text itself comes out as \x5c.
std::string Quote(const char* text, size_t length) {
  std::string out = "\"";
  for (size_t i = 0; i < length; ++i) {
    // Where char is signed, a byte from 0x80 up would be negative and print as ffffff80 rather
    // than 80.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out + "\"";
}

// The stored length counts, not the first zero byte, so zeros inside a text show as \x00.
std::string Quote(const CvlString* s) { return Quote(CvlStringCStr(s), CvlStringLength(s)); }

// Two digits per byte, high half first, so 0x0f gives 0f. The unsigned view keeps both indexes
// within 0 to 15.
std::string Hex(const CvlString* s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(CvlStringCStr(s));
  for (uint32_t i = 0; i < CvlStringLength(s); ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

// Pads with zeros to three digits, so that sorting as text keeps list order: 2 gives [002] and
// stays ahead of [010]. From 1000 on the number is wider and that order no longer holds.
std::string Index(size_t i) {
  std::string digits = std::to_string(i);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return "[" + digits + "]";
}

std::string Flag(bool b) { return b ? "true" : "false"; }

// The range check comes first, so a name is asked for only up to CVL_MEDIA_TYPE_MESSAGE; a larger
// value keeps its number in the text and can still be told from others.
std::string MediaType(uint32_t type) {
  return type <= CVL_MEDIA_TYPE_MESSAGE ? CvlMediaTypeToString(type) : "unknown(" + std::to_string(type) + ")";
}

// An unset family gives none, while a set one that can't be converted gives unreadable, so the two
// cases stay apart in the dump.
std::string SocketAddress(const sockaddr_storage* address) {
  if (address->ss_family == AF_UNSPEC) return "none";
  char text[256];
  return CvlSocketAddressToText(reinterpret_cast<const sockaddr*>(address), text, sizeof text) ? text : "unreadable";
}

// The fields in a sorted map; each writer adds its record under a prefix.
class Dump {
 public:
  // A key written twice keeps the later value, so each prefix must belong to one record only.
  void Put(const std::string& key, const std::string& value) { lines_[key] = value; }
  // A bool would also convert to this overload and read as 1 or 0 unless it goes through Flag
  // first.
  void Put(const std::string& key, uint32_t value) { lines_[key] = std::to_string(value); }

  // The count sorts ahead of the entries, since a full stop comes before an opening bracket in
  // ASCII. Entries carry their place in the list, so the same properties in another order give a
  // different dump.
  void Properties(const std::string& at, const CvlVector_CvlProperty* list) {
    Put(at + ".count", static_cast<uint32_t>(CvlVector_CvlPropertySize(list)));
    for (size_t i = 0; i < CvlVector_CvlPropertySize(list); ++i) {
      const CvlProperty* p = CvlVector_CvlPropertyAt(list, i);
      Put(at + Index(i) + ".name", Quote(&p->name));
      Put(at + Index(i) + ".value", Quote(&p->value));
    }
  }

  void Feedback(const std::string& at, const CvlVector_CvlFeedbackMessage* list) {
    Put(at + ".count", static_cast<uint32_t>(CvlVector_CvlFeedbackMessageSize(list)));
    for (size_t i = 0; i < CvlVector_CvlFeedbackMessageSize(list); ++i) {
      const CvlFeedbackMessage* m = CvlVector_CvlFeedbackMessageAt(list, i);
      Put(at + Index(i) + ".name", Quote(&m->name));
      Properties(at + Index(i) + ".attributes", &m->attributes);
    }
  }

  void Address(const std::string& at, const CvlTransportAddress* a) {
    char text[256] = "";
    Put(at + ".transport", Quote(KitTransportName(a->transport), std::strlen(KitTransportName(a->transport))));
    Put(at + ".address",
        CvlTransportAddressHasIp(a) ? (CvlTransportAddressToText(a, text, sizeof text) ? text : "unreadable")
                                    : "none");
    Put(at + ".type", a->type);
    // Shows only whether an extension is attached; its content takes no part in the comparison.
    Put(at + ".extension", Flag(a->extension != nullptr));
    Put(at + ".foundation", Quote(&a->foundation));
    Put(at + ".hasFoundation", Flag(a->hasFoundation));
    // Written even when hasPriority is false, so a value left behind without its flag still shows
    // as a difference.
    Put(at + ".priority", a->priority);
    Put(at + ".hasPriority", Flag(a->hasPriority));
    Put(at + ".candidateType", a->candidateType);
    Put(at + ".related", SocketAddress(&a->related));
    Put(at + ".connectionMode", a->connectionMode);
    Put(at + ".isDefault", Flag(a->isDefault));
  }

  void Component(const std::string& at, const CvlComponent* c) {
    Put(at + ".id", c->id);
    Put(at + ".encryption", Flag(c->encryption != nullptr));
    // The record's fields get lines only when it exists; a null pointer leaves just the false line
    // above.
    if (const CvlEncryption* e = c->encryption) {
      Put(at + ".encryption.method", Quote(&e->method));
      Put(at + ".encryption.mode", Quote(&e->mode));
      Put(at + ".encryption.hasMode", Flag(e->hasMode));
      Put(at + ".encryption.keyLength", e->keyLength);
    }
    Put(at + ".authentication", Flag(c->authentication != nullptr));
    if (const CvlAuthentication* a = c->authentication) {
      Put(at + ".authentication.method", Quote(&a->method));
      Put(at + ".authentication.mode", Quote(&a->mode));
      Put(at + ".authentication.hasMode", Flag(a->hasMode));
      Put(at + ".authentication.keyLength", a->keyLength);
      Put(at + ".authentication.tagLength", a->tagLength);
    }
    Put(at + ".addresses.count", static_cast<uint32_t>(CvlVector_CvlTransportAddressSize(&c->addresses)));
    for (size_t i = 0; i < CvlVector_CvlTransportAddressSize(&c->addresses); ++i)
      Address(at + ".addresses" + Index(i), CvlVector_CvlTransportAddressAt(&c->addresses, i));
  }

  void Media(const std::string& at, const CvlMedia* m) {
    Put(at + ".payloadType", m->payloadType);
    Put(at + ".name", Quote(&m->name));
    Put(at + ".clockRate", m->clockRate);
    Put(at + ".channels", m->channels);
    Put(at + ".apt", m->apt);
    Put(at + ".hasApt", Flag(m->hasApt));
    Put(at + ".hasBindings", Flag(m->hasBindings));
    Put(at + ".bindings.count", static_cast<uint32_t>(CvlVector_CvlUInt32Size(&m->bindings)));
    for (size_t i = 0; i < CvlVector_CvlUInt32Size(&m->bindings); ++i)
      Put(at + ".bindings" + Index(i), *CvlVector_CvlUInt32At(&m->bindings, i));
    Feedback(at + ".feedbackMessages", &m->feedbackMessages);
    Properties(at + ".properties", &m->properties);
  }

  // Salt and key go out as hex, while the mki is quoted text. The length fields are written as
  // stored, apart from the bytes, so a length that disagrees with its data is visible.
  void Key(const std::string& at, const CvlMediaKey* k) {
    Put(at + ".salt", Hex(&k->salt));
    Put(at + ".saltLength", k->saltLength);
    Put(at + ".key", Hex(&k->key));
    Put(at + ".keyLength", k->keyLength);
    Put(at + ".keyDerivationRate", k->keyDerivationRate);
    Put(at + ".hasMki", Flag(k->hasMki));
    Put(at + ".mki", Quote(&k->mki));
    Put(at + ".mkiLength", k->mkiLength);
    Put(at + ".replayWindowSize", k->replayWindowSize);
    Put(at + ".lifeTime", k->lifeTime);
  }

  void Connection(const std::string& at, const CvlConnection* c) {
    Put(at + ".id", c->id);
    Put(at + ".mediaType", MediaType(c->mediaType));
    Put(at + ".profile", c->profile);
    Put(at + ".username", Quote(&c->username));
    Put(at + ".hasUsername", Flag(c->hasUsername));
    Put(at + ".password", Quote(&c->password));
    Put(at + ".hasPassword", Flag(c->hasPassword));
    Put(at + ".lite", Flag(c->lite));
    Put(at + ".useOldAbaFeedback", Flag(c->useOldAbaFeedback));
    Put(at + ".components.count", static_cast<uint32_t>(CvlVector_CvlComponentSize(&c->components)));
    for (size_t i = 0; i < CvlVector_CvlComponentSize(&c->components); ++i)
      Component(at + ".components" + Index(i), CvlVector_CvlComponentAt(&c->components, i));
    // Flag and list are written independently, so a list that is present but empty differs from
    // one that is absent.
    Put(at + ".hasReceiveMedia", Flag(c->hasReceiveMedia));
    Put(at + ".receiveMedia.count", static_cast<uint32_t>(CvlVector_CvlMediaSize(&c->receiveMedia)));
    for (size_t i = 0; i < CvlVector_CvlMediaSize(&c->receiveMedia); ++i)
      Media(at + ".receiveMedia" + Index(i), CvlVector_CvlMediaAt(&c->receiveMedia, i));
    Put(at + ".hasFeedbackMessages", Flag(c->hasFeedbackMessages));
    Feedback(at + ".feedbackMessages", &c->feedbackMessages);
    Put(at + ".hasExtensionHeaders", Flag(c->hasExtensionHeaders));
    Put(at + ".extensionHeadersEnabled", Flag(c->extensionHeadersEnabled));
    Put(at + ".extensionHeaders.count",
        static_cast<uint32_t>(CvlVector_CvlRtpExtensionHeaderSize(&c->extensionHeaders)));
    for (size_t i = 0; i < CvlVector_CvlRtpExtensionHeaderSize(&c->extensionHeaders); ++i) {
      const CvlRtpExtensionHeader* h = CvlVector_CvlRtpExtensionHeaderAt(&c->extensionHeaders, i);
      Put(at + ".extensionHeaders" + Index(i) + ".uri", Quote(&h->uri));
      Put(at + ".extensionHeaders" + Index(i) + ".id", h->id);
      Put(at + ".extensionHeaders" + Index(i) + ".direction", h->direction);
    }
    Put(at + ".mediaKeys", Flag(c->mediaKeys != nullptr));
    // The list is read only behind this check. With a null pointer there is no count line at all,
    // unlike the lists above, which show 0.
    if (c->mediaKeys) {
      Put(at + ".mediaKeys.count", static_cast<uint32_t>(CvlMediaKeyListGetSize(c->mediaKeys)));
      for (size_t i = 0; i < CvlMediaKeyListGetSize(c->mediaKeys); ++i)
        Key(at + ".mediaKeys" + Index(i), CvlMediaKeyListAt(c->mediaKeys, i));
    }
  }

  void Source(const std::string& at, const CvlMediaSource* s) {
    Put(at + ".id", s->id);
    Put(at + ".secondaryId", s->secondaryId);
    Put(at + ".hasSecondaryId", Flag(s->hasSecondaryId));
    Put(at + ".name", Quote(&s->name));
    Put(at + ".mediaType", MediaType(s->mediaType));
    Put(at + ".enabled", Flag(s->enabled));
    Put(at + ".label", Quote(&s->label));
    Properties(at + ".properties", &s->properties);
  }

  std::string Text() const {
    std::string out;
    for (const auto& [key, value] : lines_) out += key + "=" + value + "\n";
    return out;
  }

 private:
  std::map<std::string, std::string> lines_;
};

}  // namespace

// caps must not be null. List entries get their position in the prefix, so the fields of the
// second connection begin with connections[001].
std::string DumpCapabilities(const CvlSessionCapabilities* caps) {
  Dump d;
  d.Put("bandwidth", caps->bandwidth);
  d.Put("focus", Flag(caps->focus));
  d.Put("valid", Flag(caps->valid));
  d.Put("hasConnections", Flag(caps->hasConnections));
  d.Put("connections.count", static_cast<uint32_t>(CvlVector_CvlConnectionSize(&caps->connections)));
  for (size_t i = 0; i < CvlVector_CvlConnectionSize(&caps->connections); ++i)
    d.Connection("connections" + Index(i), CvlVector_CvlConnectionAt(&caps->connections, i));
  d.Put("hasSources", Flag(caps->hasSources));
  d.Put("sources.count", static_cast<uint32_t>(CvlVector_CvlMediaSourceSize(&caps->sources)));
  for (size_t i = 0; i < CvlVector_CvlMediaSourceSize(&caps->sources); ++i)
    d.Source("sources" + Index(i), CvlVector_CvlMediaSourceAt(&caps->sources, i));
  d.Put("hasExtensions", Flag(caps->hasExtensions));
  d.Put("extensions.count", static_cast<uint32_t>(CvlVector_CvlStringSize(&caps->extensions)));
  for (size_t i = 0; i < CvlVector_CvlStringSize(&caps->extensions); ++i)
    d.Put("extensions" + Index(i), Quote(CvlVector_CvlStringAt(&caps->extensions, i)));
  return d.Text();
}

}  // namespace testsupport
