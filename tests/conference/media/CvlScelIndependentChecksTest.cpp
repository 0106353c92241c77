// The SCEL translation against libraries written by others: libsrtp2 keys a
// session pair from a key that crossed SCEL as text, and libnice reads the
// candidate address texts and names the candidate types as we do.

#include <gtest/gtest.h>
#include <nice/address.h>
#include <nice/candidate.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <string>
#include <vector>

#include "conference/ScipDocuments.h"
#include "conference/media/CvlScelAddressTranslation.h"
#include "conference/media/CvlScelTranslation.h"
#include "platform/kit/CvlTransportAddress.h"

namespace {

using scipdoc::Written;

// A session of the default profile (AES_CM_128_HMAC_SHA1_80) keyed with
// key || salt.
struct Session {
  // libsrtp takes one run of bytes, the key first and the salt directly after it: 16 + 14 = 30
  // bytes. Both pointers must have at least that many bytes behind them.
  Session(const uint8_t* key, const uint8_t* salt, bool outbound) {
    std::memcpy(material, key, 16);
    std::memcpy(material + 16, salt, 14);
    srtp_policy_t policy;
    // Zeroing also leaves the next pointer null, which ends the list of policies that srtp_create
    // walks through.
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    // The wildcard lets a session accept whichever source a packet names, but it is tied to one
    // direction: the sender needs the outbound form and a receiver the inbound one.
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = material;
    policy.window_size = 128;
    // The outcome is kept in ok because fatal googletest assertions can't be used in a
    // constructor. Tests must check it before they use the session.
    ok = srtp_create(&session, &policy) == srtp_err_status_ok;
  }
  ~Session() {
    if (ok) srtp_dealloc(session);
  }
  uint8_t material[30];
  srtp_t session = nullptr;
  bool ok = false;
};

// libsrtp from start to shut-down: it refuses a second start while it runs,
// as in a second run of the test in one process.
struct Libsrtp {
  Libsrtp() : status(srtp_init()) {}
  ~Libsrtp() {
    // Shuts down only what this object started; after a refused start the running library is left
    // alone.
    if (status == srtp_err_status_ok) srtp_shutdown();
  }
  // A copy would shut the library down a second time when it is destroyed.
  Libsrtp(const Libsrtp&) = delete;
  Libsrtp& operator=(const Libsrtp&) = delete;
  const srtp_err_status_t status;
};

// Builds 12 header bytes and 160 payload bytes, 172 in all. The payload is i * 7 cut to eight
// bits, so byte 37 is 259 - 256 = 3.
std::vector<uint8_t> RtpPacket() {
  std::vector<uint8_t> p = {0x80, 0x60, 0x12, 0x34, 0x00, 0x00, 0x10, 0x00, 0xCA, 0xFE, 0xBA, 0xBE};
  for (int i = 0; i < 160; ++i) p.push_back(static_cast<uint8_t>(i * 7));
  return p;
}

// The sender is keyed with the original bytes and the receiver with those that went through SCEL,
// so a packet only opens if key and salt both arrived unchanged and in their right places.
TEST(CvlScelIndependentChecksTest, ATranslatedKeyKeysALibsrtpPairThatProtectsAndUnprotects) {
  // Declared first and so destroyed last, after the three sessions have been released.
  const Libsrtp libsrtp;
  ASSERT_EQ(libsrtp.status, srtp_err_status_ok);
  uint8_t salt[14], key[16];
  // The cast keeps the low eight bits. For i = 9, 9 * 29 is 0x105, which gives 0x1A0 after the
  // exclusive or, and 0xA0 is stored.
  for (int i = 0; i < 14; ++i) salt[i] = static_cast<uint8_t>(0xA5 ^ (i * 29));
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0x3C + i * 41);
  CvlMediaKey sent;
  ASSERT_NE(CvlMediaKeyConstruct(&sent, salt, sizeof salt, key, sizeof key, nullptr), nullptr);
  // Through SCEL and its compact text inside a session initiation.
  CvlScelMasterKey x;
  ASSERT_NE(CvlScelMasterKeyConstructFromGeneric(&x, &sent, nullptr), nullptr);
  const std::string keys =
      Written([&](CvlString* out) { return CvlScelMasterKeySerialize(&x, "keys", nullptr, nullptr, true, out); });
  CvlScelMasterKeyDestruct(&x);
  const std::string doc = "<commands version=\"1\"><from>f:1</from><command><dialogId><local>1</local></dialogId>"
                          "<sInit><dt>A</dt><caps><con id=\"1\" type=\"audio\" profile=\"AVP\"><srtp>" + keys +
                          "</srtp></con></caps></sInit></command></commands>";
  CvlScipCommands* d = CvlScipCommandsParseCStr(doc.c_str(), CvlAllocatorDefault());
  ASSERT_NE(d, nullptr);
  const CvlScelCapabilities* caps =
      CvlScipSessionInitiateGetCapabilities(CvlScipCommandGetSessionInitiate(CvlVector_CvlScipCommandAt(&d->command, 0)));
  const CvlScelSrtp* srtp = CvlScelConnectionGetSrtp(CvlVector_CvlScelConnectionAt(&caps->connections, 0));
  CvlMediaKey received;
  ASSERT_NE(CvlMediaKeyConstructFromScel(&received, CvlVector_CvlScelMasterKeyAt(CvlScelSrtpGetKeys(srtp), 0), nullptr),
            nullptr);
  // The received key holds its own bytes, since it is used long after the document is gone.
  CvlScipCommandsDelete(d);
  // Session copies fixed lengths from bare pointers, so a shorter key or salt has to stop the test
  // here.
  ASSERT_EQ(CvlMediaKeyGetSaltLength(&received), 14u);
  ASSERT_EQ(CvlMediaKeyGetKeyLength(&received), 16u);

  Session sender(key, salt, true);
  Session receiver(CvlMediaKeyGetKey(&received), CvlMediaKeyGetSalt(&received), false);
  uint8_t wrongKey[16];
  std::memcpy(wrongKey, CvlMediaKeyGetKey(&received), 16);
  // A single changed bit must be enough for refusal. Without this session, a receiver that
  // accepted anything would pass as well.
  wrongKey[15] ^= 1;
  Session stranger(wrongKey, CvlMediaKeyGetSalt(&received), false);
  ASSERT_TRUE(sender.ok && receiver.ok && stranger.ok);
  const std::vector<uint8_t> plain = RtpPacket();
  std::vector<uint8_t> packet = plain;
  // srtp_protect works in place and appends its tag, so the buffer needs room beyond the packet.
  packet.resize(plain.size() + SRTP_MAX_TRAILER_LEN);
  int length = static_cast<int>(plain.size());
  // The length goes in as 172 and comes out as 182, the 80-bit tag adding 10 bytes.
  ASSERT_EQ(srtp_protect(sender.session, packet.data(), &length), srtp_err_status_ok);
  // srtp_unprotect also works in place, so the wrong key is tried on a copy and the receiver still
  // gets the packet intact.
  std::vector<uint8_t> copy(packet.begin(), packet.begin() + length);
  int copyLength = length;
  EXPECT_NE(srtp_unprotect(stranger.session, copy.data(), &copyLength), srtp_err_status_ok);
  ASSERT_EQ(srtp_unprotect(receiver.session, packet.data(), &length), srtp_err_status_ok);
  // The length is back at the plain size. Only that part is compared, because the buffer still has
  // its extra room at the end.
  EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + length), plain);
  CvlMediaKeyDestruct(&received);
  CvlMediaKeyDestruct(&sent);
}

// Each text is parsed and written again by our code, then taken apart and given to libnice, whose
// own reading must match the expected address and port. The names of the candidate types are
// compared afterwards.
TEST(CvlScelIndependentChecksTest, LibniceReadsOurCandidateTextsAndNamesTheTypesAlike) {
  const struct {
    const char* text;
    const char* ip;
    unsigned port;
  } cases[] = {{"192.0.2.1:5000", "192.0.2.1", 5000},
               {"[2001:db8::1]:443", "2001:db8::1", 443},
               {"[::ffff:198.51.100.7]:9", "::ffff:198.51.100.7", 9},
               {"10.0.0.255:65535", "10.0.0.255", 65535}};
  for (const auto& c : cases) {
    CvlTransportAddress a;
    sockaddr_storage storage;
    ASSERT_TRUE(CvlSocketAddressFromText(c.text, &storage)) << c.text;
    // No transport is given, as only the address value is looked at here.
    ASSERT_NE(CvlTransportAddressConstructFromSockaddr(&a, nullptr, reinterpret_cast<sockaddr*>(&storage), nullptr),
              nullptr);
    CvlScelAddress x;
    ASSERT_TRUE(CvlScelAddressConstructFromTransportAddress(&x, &a, nullptr)) << c.text;
    const std::string value = CvlStringCStr(&x.value);
    EXPECT_EQ(value, c.text);
    // Our text is the address, in brackets for IPv6, then ":" and the port.
    const size_t colon = value.rfind(':');
    std::string ip = value.substr(0, colon);
    if (!ip.empty() && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
    NiceAddress nice;
    nice_address_init(&nice);
    ASSERT_TRUE(nice_address_set_from_string(&nice, ip.c_str())) << ip;
    nice_address_set_port(&nice, static_cast<guint>(std::stoul(value.substr(colon + 1))));
    char back[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&nice, back);
    // The mapped case must keep its "::ffff:" prefix and not turn into a plain IPv4 address.
    EXPECT_STREQ(back, c.ip);
    EXPECT_EQ(nice_address_get_port(&nice), c.port);
    CvlScelAddressDestruct(&x);
    CvlTransportAddressDestruct(&a);
  }
  const struct {
    // The pairs go by meaning. The numbers in the two enumerations need not agree, only the names
    // that are written for them.
    uint32_t ours;
    NiceCandidateType theirs;
  } types[] = {{CVL_CANDIDATE_HOST, NICE_CANDIDATE_TYPE_HOST},
               {CVL_CANDIDATE_SRFLX, NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE},
               {CVL_CANDIDATE_PRFLX, NICE_CANDIDATE_TYPE_PEER_REFLEXIVE},
               {CVL_CANDIDATE_RELAY, NICE_CANDIDATE_TYPE_RELAYED}};
  for (const auto& t : types) EXPECT_STREQ(CvlCandidateTypeName(t.ours), nice_candidate_type_to_string(t.theirs));
}

}  // namespace
