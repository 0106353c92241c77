// Reading the peer's SDP answer: RTP port, RTCP port, remote host and the
// chosen codec, from recorded answers (sipp's, baresip's, audio with video),
// in answers/s, against sofia-sip's sdp_parse reading the same fields in the
// same run. Target: at least half the library parser's rate.

#include <benchmark/benchmark.h>
#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "voip/SipSessionImpl.h"

namespace {

using Session = norv::impl::SipImpl::SipSessionImpl;

const std::vector<std::string>& Answers() {
  static const std::vector<std::string> answers{
      // sipp's scenario answer.
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n",
      // baresip's answer to our offer.
      "v=0\r\no=- 1914310471 2146101626 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "a=tool:baresip 1.0.0\r\nm=audio 10292 RTP/AVP 0 101\r\nb=AS:64\r\na=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\na=label:1\r\na=ssrc:1187214004 "
      "cname:sip:callee@127.0.0.1\r\na=rtcp-rsize\r\na=ptime:20\r\n",
      // Audio with video, each section with its own address and RTCP port.
      "v=0\r\no=peer 2890844526 2890842807 IN IP4 192.0.2.10\r\ns=call\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
      "m=audio 49170 RTP/AVP 8 0 101\r\nc=IN IP4 192.0.2.11\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\na=rtcp:49171\r\na=sendrecv\r\n"
      "m=video 51372 RTP/AVP 96 97\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 VP8/90000\r\na=rtcp:51373\r\n"};
  return answers;
}

const std::list<std::string> kPreferences{"G722/8000", "PCMU/8000", "PCMA/8000"};

int IdOf(const std::string& name) {
  static const std::map<std::string, int> kIds{{"G722/8000", 9}, {"PCMU/8000", 0}, {"PCMA/8000", 8}};
  auto found = kIds.find(name);
  return found == kIds.end() ? -1 : found->second;
}

struct Fields {
  int rtp = 0;
  int rtcp = 0;
  std::string host;
  int codec = -1;
};

void BM_SessionAnswerReading(benchmark::State& state) {
  const auto& answers = Answers();
  size_t done = 0;
  for (auto _ : state) {
    for (const std::string& sdp : answers) {
      Fields fields;
      fields.rtp = Session::GetRtpPort(sdp);
      fields.rtcp = Session::GetRtcpPort(sdp);
      fields.host = Session::GetRemoteHost(sdp);
      fields.codec = Session::ChooseCodecId(sdp, kPreferences, &IdOf);
      benchmark::DoNotOptimize(fields);
      ++done;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(done));
}

// The same fields through the library's parser: first audio section, its
// a=rtcp, its c= else the session's, the earliest preferred payload type.
void BM_LibrarySdpParse(benchmark::State& state) {
  const auto& answers = Answers();
  auto* home = static_cast<su_home_t*>(su_home_new(sizeof(su_home_t)));
  size_t done = 0;
  for (auto _ : state) {
    for (const std::string& sdp : answers) {
      sdp_parser_t* parser = sdp_parse(home, sdp.data(), static_cast<issize_t>(sdp.size()), 0);
      sdp_session_t* session = sdp_session(parser);
      Fields fields;
      for (sdp_media_t* media = session != nullptr ? session->sdp_media : nullptr; media != nullptr;
           media = media->m_next) {
        if (media->m_type != sdp_media_audio || media->m_proto != sdp_proto_rtp) continue;
        fields.rtp = static_cast<int>(media->m_port);
        if (sdp_attribute_t* rtcp = sdp_attribute_find(media->m_attributes, "rtcp")) {
          fields.rtcp = std::atoi(rtcp->a_value);
        }
        const sdp_connection_t* c = media->m_connections != nullptr ? media->m_connections : session->sdp_connection;
        if (c != nullptr && c->c_address != nullptr) fields.host = c->c_address;
        for (const std::string& name : kPreferences) {
          const int id = IdOf(name);
          for (sdp_rtpmap_t* map = media->m_rtpmaps; map != nullptr && fields.codec < 0; map = map->rm_next) {
            if (static_cast<int>(map->rm_pt) == id) fields.codec = id;
          }
          if (fields.codec >= 0) break;
        }
        break;
      }
      benchmark::DoNotOptimize(fields);
      sdp_parser_free(parser);
      ++done;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(done));
  su_home_unref(home);
}

}  // namespace

BENCHMARK(BM_SessionAnswerReading);
BENCHMARK(BM_LibrarySdpParse);

BENCHMARK_MAIN();
