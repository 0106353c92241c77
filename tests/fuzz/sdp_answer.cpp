// A peer's SDP answer as the call reads it before media starts: the first
// audio section's RTP and RTCP ports, the remote address and the codec.
// Each reading gives a value in its range or refuses the answer with the
// session's own error, never another exception.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "log/Exception.h"
#include "tests/fuzz/FuzzSupport.h"
#include "voip/SipSessionImpl.h"

namespace {

using fuzzsupport::Check;

using Session = norv::impl::SipImpl::SipSessionImpl;
using SessionError = norv::ExceptionBase<norv::impl::SipSession>;

const std::map<std::string, int> kIds{
    {"G722/8000", 9}, {"PCMU/8000", 0}, {"PCMA/8000", 8}, {"telephone-event/8000", 101}, {"opus/48000", 111}};

int IdOf(const std::string& name) {
  const auto found = kIds.find(name);
  if (found == kIds.end()) throw SessionError("GetCodecIdFromName");
  return found->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  const std::string sdp(reinterpret_cast<const char*>(data), size);
  try {
    const int port = Session::GetRtpPort(sdp);
    Check(port >= 1 && port <= 65535);
  } catch (const SessionError&) {
  }
  const int rtcp = Session::GetRtcpPort(sdp);
  Check(rtcp >= 0 && rtcp <= 65535);
  try {
    const std::string host = Session::GetRemoteHost(sdp);
    in_addr address{};
    Check(inet_pton(AF_INET, host.c_str(), &address) == 1);
    Check(sdp.find(host) != std::string::npos);
  } catch (const SessionError&) {
  }
  static const std::list<std::string> preferences{"opus/48000", "G722/8000", "PCMU/8000", "iLBC/8000", "PCMA/8000"};
  try {
    const int id = Session::ChooseCodecId(sdp, preferences, IdOf);
    Check(id == 111 || id == 9 || id == 0 || id == 8);
  } catch (const SessionError&) {
  }
  return 0;
}
