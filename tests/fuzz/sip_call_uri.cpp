// The call target the web UI hands over (a START_VOIP_CALL's uri): the
// check before the call, the readers of its transport and its rewrite. What
// passes the check is a sip: or sips: URI that cannot add headers, end the
// To header early or name two transports; a target read is a host of the
// URI with a port in range and no brackets, whatever the text's length (up
// to a whole message). The session's TLS decision and the pipe adapter's
// target always agree, and the rewrite leaves no TLS transport parameter.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log/Exception.h"
#include "platform/Text.h"
#include "tests/fuzz/FuzzSupport.h"
#include "voip/SipPipeAdapter.h"
#include "voip/SipSessionImpl.h"
#include "voip/SipUri.h"
#include "voip/VoipEngine.h"

namespace {

using plat::text::AsciiLower;
using fuzzsupport::Check;
using norv::impl::SipUri;

using Session = norv::impl::SipImpl::SipSessionImpl;
using SessionError = norv::ExceptionBase<norv::impl::SipSession>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string uri(reinterpret_cast<const char*>(data), size);
  try {
    Session::CheckCallInput(uri, {});
    Check(uri.rfind("sip:", 0) == 0 || uri.rfind("sips:", 0) == 0);
    Check(uri.find_first_of("?<>\r\n") == std::string::npos);
  } catch (const SessionError&) {
  }
  const bool tls = Session::IsTlsTarget(uri);
  if (const std::optional<norv::impl::SipPipeAdapter::Target> target = norv::impl::SipPipeAdapter::TargetOf(uri)) {
    Check(!target->host.empty() && target->host.find_first_of("[]@;>?") == std::string::npos);
    Check(uri.find(target->host) != std::string::npos);
    Check(target->port != 0);
    const std::string lower = AsciiLower(uri);
    Check(lower.rfind("sip:", 0) == 0 || lower.rfind("sips:", 0) == 0);
    if (lower.rfind("sips:", 0) == 0) Check(target->tls);
    Check(target->tls == tls);
  }
  const std::optional<SipUri> parsed = SipUri::Parse(uri);
  if (tls) Check(parsed.has_value());
  if (parsed) {
    Check(tls == (parsed->Secure() || parsed->Transport() == "tls"));
    const std::string rewritten = norv::impl::VoipEngine::RewriteCallUri(uri, false);
    const std::optional<SipUri> again = SipUri::Parse(rewritten);
    Check(again.has_value());
    for (const std::string& transport : again->Transports()) Check(transport != "tls");
    if (tls) Check(again->Secure());
    // With the TCP setting, TCP is the one transport dialled.
    const std::optional<SipUri> tcp = SipUri::Parse(norv::impl::VoipEngine::RewriteCallUri(uri, true));
    Check(tcp.has_value());
    Check(tcp->Transports() == std::vector<std::string>{"tcp"});
    if (tls) Check(tcp->Secure());
  }
  return 0;
}
