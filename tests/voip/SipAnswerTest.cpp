/*
 * Feeds hand-written SDP texts to the static readers of SipSessionImpl and checks the ports, host,
 * codec id and telephone-event payload type they give. No session or network is set up: each
 * reader gets the whole text by itself, so one may succeed on an answer where another throws.
 * Codec choice also takes the preference list and a name-to-id function, for which IdOf stands in.
 * Failure shows in different ways: the RTP port, host and codec readers throw SessionError, while
 * a missing RTCP port reads as 0 and a missing event type as -1.
 */
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <map>
#include <string>

#include "log/Exception.h"
#include "voip/SipSessionImpl.h"

namespace {

using norv::impl::SipSession;
using Session = norv::impl::SipImpl::SipSessionImpl;
using SessionError = norv::ExceptionBase<SipSession>;

// The order is part of the tests: the earliest entry the answer lists wins, so payloads "8 0" give
// 0, as PCMU stands before PCMA here.
const std::list<std::string> kPreferences{"G722/8000", "PCMU/8000", "PCMA/8000", "telephone-event/8000"};

// The media engine's ids, as the recording double has them; unknown names
// throw as the engine does.
int IdOf(const std::string& name) {
  // These ids equal the payload numbers in the m= lines below, so a row's expected codec can be
  // read straight from its SDP.
  static const std::map<std::string, int> ids{
      {"G722/8000", 9}, {"PCMU/8000", 0}, {"PCMA/8000", 8}, {"telephone-event/8000", 101}};
  const auto found = ids.find(name);
  // The same type the readers throw. Every name in kPreferences is in the map, so a throw in the
  // table test cannot come from here.
  if (found == ids.end()) throw SessionError("GetCodecIdFromName");
  return found->second;
}

// Has no c= line, so that each row decides about the address. The one in o= must not be taken for
// it: the "no address" row expects a throw.
const std::string kHead = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\n";

// 0, "" and -1 mark a reading that must throw.
struct Row {
  const char* what;
  std::string sdp;
  int rtp;
  // Unlike the other columns, 0 here is the value returned, not a throw.
  int rtcp;
  std::string host;
  // 0 is a real id (PCMU), hence -1 as the mark for a throw.
  int codec;
};

TEST(SipAnswerTest, ReadsTheFirstAudioSection) {
  // A refused or out-of-range port fails only the port reading; host and codec are still read. An
  // audio section with another profile or a malformed payload list does not count at all, so even
  // the session's own c= line yields no host.
  const Row rows[] = {
      {"plain answer", kHead + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 6000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\n",
       6000, 0, "192.0.2.1", 0},
      {"preferences outrank the answer's order",
       kHead + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 6000 RTP/AVP 8 0\r\na=rtcp:6001\r\n", 6000, 6001, "192.0.2.1",
       0},
      {"the first preference wherever it stands", kHead + "c=IN IP4 192.0.2.1\r\nm=audio 6000 RTP/AVP 0 8 9\r\n",
       6000, 0, "192.0.2.1", 9},
      {"only codecs outside the preferences", kHead + "c=IN IP4 192.0.2.1\r\nm=audio 6000 RTP/AVP 3 97\r\n", 6000,
       0, "192.0.2.1", -1},
      {"no address", kHead + "t=0 0\r\nm=audio 6000 RTP/AVP 0\r\n", 6000, 0, "", 0},
      {"the media's address before the session's",
       kHead + "c=IN IP4 198.51.100.1\r\nm=audio 6000 RTP/AVP 0\r\nc=IN IP4 192.0.2.7\r\na=rtcp:6001 IN IP4 "
               "192.0.2.7\r\n",
       6000, 6001, "192.0.2.7", 0},
      {"a later video section changes nothing",
       kHead + "c=IN IP4 192.0.2.1\r\nm=audio 6000 RTP/AVP 8\r\nm=video 6002 RTP/AVP 0 96\r\nc=IN IP4 "
               "10.0.0.1\r\na=rtcp:7000\r\n",
       6000, 0, "192.0.2.1", 8},
      {"video first", kHead + "c=IN IP4 192.0.2.1\r\nm=video 5000 RTP/AVP 0\r\nm=audio 6000 RTP/AVP 8\r\n", 6000, 0,
       "192.0.2.1", 8},
      {"a second audio section changes nothing",
       kHead + "c=IN IP4 192.0.2.1\r\nm=audio 6000 RTP/AVP 8\r\nm=audio 7000 RTP/AVP 0\r\na=rtcp:7001\r\n", 6000, 0,
       "192.0.2.1", 8},
      {"refused stream", kHead + "c=IN IP4 192.0.2.1\r\nm=audio 0 RTP/AVP 0\r\n", 0, 0, "192.0.2.1", 0},
      {"port above 65535", kHead + "c=IN IP4 192.0.2.1\r\nm=audio 70000 RTP/AVP 0\r\na=rtcp:70001\r\n", 0, 0,
       "192.0.2.1", 0},
      {"secure profile only", kHead + "c=IN IP4 192.0.2.1\r\nm=audio 6000 RTP/SAVP 0\r\n", 0, 0, "", -1},
      {"no audio", kHead + "c=IN IP4 192.0.2.1\r\nm=video 5000 RTP/AVP 0\r\n", 0, 0, "", -1},
      {"cut short", kHead + "c=IN IP4 192.0.2.1\r\nm=audio 60", 0, 0, "", -1},
      {"not SDP", "<html>no answer</html>", 0, 0, "", -1},
      {"address out of range", kHead + "c=IN IP4 999.0.2.1\r\nm=audio 6000 RTP/AVP 0\r\n", 6000, 0, "", 0},
      {"port count, address with TTL, blanks at line ends",
       kHead + "c=IN IP4 233.252.0.1/127/2 \r\nm=audio 6000/2 RTP/AVP 0  \r\na=rtcp:6001\t\r\n", 6000, 6001,
       "233.252.0.1", 0},
      {"feedback profile only", kHead + "c=IN IP4 192.0.2.1\r\nm=audio 6000 RTP/AVPF 0\r\n", 0, 0, "", -1},
      {"payload list not numbers", kHead + "c=IN IP4 192.0.2.1\r\nm=audio 6000 RTP/AVP 0 x\r\n", 0, 0, "", -1},
      {"rtcp port glued to text", kHead + "c=IN IP4 192.0.2.1\r\nm=audio 6000 RTP/AVP 0\r\na=rtcp:6001x\r\n", 6000,
       0, "192.0.2.1", 0},
      {"bare line feeds", "v=0\nc=IN IP4 192.0.2.1\nm=audio 6000 RTP/AVP 101 8\na=rtcp:6001\n", 6000, 6001,
       "192.0.2.1", 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.rtp != 0) {
      EXPECT_EQ(row.rtp, Session::GetRtpPort(row.sdp));
    } else {
      EXPECT_THROW(Session::GetRtpPort(row.sdp), SessionError);
    }
    EXPECT_EQ(row.rtcp, Session::GetRtcpPort(row.sdp));
    if (!row.host.empty()) {
      EXPECT_EQ(row.host, Session::GetRemoteHost(row.sdp));
    } else {
      EXPECT_THROW(Session::GetRemoteHost(row.sdp), SessionError);
    }
    if (row.codec >= 0) {
      EXPECT_EQ(row.codec, Session::ChooseCodecId(row.sdp, kPreferences, IdOf));
    } else {
      EXPECT_THROW(Session::ChooseCodecId(row.sdp, kPreferences, IdOf), SessionError);
    }
  }
}

// A preference the engine does not know ends the choice with the engine's
// error, even when a later one would match.
TEST(SipAnswerTest, AnUnknownPreferenceEndsTheChoice) {
  const std::string sdp = kHead + "c=IN IP4 192.0.2.1\r\nm=audio 6000 RTP/AVP 0\r\n";
  // iLBC is missing from IdOf's map, so the lookup throws before PCMU is compared.
  EXPECT_THROW(Session::ChooseCodecId(sdp, {"iLBC/8000", "PCMU/8000"}, IdOf), SessionError);
  // PCMU matches payload 0 first and iLBC is not looked up: names are resolved one by one, not all
  // beforehand.
  EXPECT_EQ(0, Session::ChooseCodecId(sdp, {"PCMU/8000", "iLBC/8000"}, IdOf));
}

}  // namespace

namespace {

// The telephone-event type of the first audio section, as the far end
// numbers it: only a dynamic type the section lists and maps at 8000 Hz.
TEST(SipAnswerTest, TheDtmfPayloadTypeIsTheFarEndsOwn) {
  const std::string c = "c=IN IP4 192.0.2.1\r\nt=0 0\r\n";
  struct EventRow {
    const char* what;
    std::string sdp;
    int expected;
  };
  // In "not listed", 100 is mapped but absent from the m= line. In "another section", audio lists
  // 100, but the rtpmap follows m=video and so belongs to that section.
  const EventRow rows[] = {
      {"ours", kHead + c + "m=audio 6000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n", 101},
      {"another", kHead + c + "m=audio 6000 RTP/AVP 0 127\r\na=rtpmap:127 telephone-event/8000\r\n", 127},
      {"letter case and channels",
       kHead + c +
           "m=audio 6000 RTP/AVP 8 96\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:96 Telephone-Event/8000/1\r\n",
       96},
      {"none", kHead + c + "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n", -1},
      {"not listed", kHead + c + "m=audio 6000 RTP/AVP 0\r\na=rtpmap:100 telephone-event/8000\r\n", -1},
      {"wideband only", kHead + c + "m=audio 6000 RTP/AVP 9 98\r\na=rtpmap:98 telephone-event/16000\r\n", -1},
      {"another section",
       kHead + c +
           "m=audio 6000 RTP/AVP 0 100\r\nm=video 0 RTP/AVP 100\r\na=rtpmap:100 telephone-event/8000\r\n",
       -1},
      {"no audio", kHead + c + "m=video 6000 RTP/AVP 100\r\na=rtpmap:100 telephone-event/8000\r\n", -1},
  };
  for (const EventRow& row : rows) EXPECT_EQ(row.expected, Session::GetDtmfPayloadType(row.sdp)) << row.what;
}

}  // namespace
