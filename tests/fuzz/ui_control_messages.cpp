// The web UI's bytes on the local control socket, as the connection handler
// turns them into requests: framed into <norv> messages, each read as an
// action request, its parameters as a flat element list. The stream is
// framed twice, whole and in pieces cut where the first byte says: both
// must give the same events up to an oversized frame (whose text depends on
// where the reads end). Whatever reads must be what the bytes hold; the
// START command's hub addresses that pass the checks are plain hosts and
// ports of the service's domain.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/HubParameters.h"
#include "controller/ActionRequest.h"
#include "controller/FlatElementList.h"
#include "controller/HubParameterCheck.h"
#include "controller/MessageSignature.h"
#include "controller/TagReader.h"
#include "controller/UiException.h"
#include "controller/UiMessageFramer.h"
#include "controller/UiRedact.h"
#include "log/Exception.h"
#include "platform/Text.h"
#include "tests/fuzz/FuzzSupport.h"
#include "utilities/PrintableText.h"
#include "voip/AudioController.h"

namespace {

using plat::text::AsciiLower;
using fuzzsupport::Check;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<UiMessageFramer::Event> Frame(const char* data, std::size_t size, std::size_t step) {
  UiMessageFramer framer;
  std::vector<UiMessageFramer::Event> events;
  std::size_t appends = 0;
  for (std::size_t at = 0; at < size; at += step) {
    framer.Append(data + at, std::min(step, size - at));
    ++appends;
    for (UiMessageFramer::Event event = framer.Next(); event.kind != UiMessageFramer::NONE;
         event = framer.Next()) {
      Check(events.empty() || events.back().kind != UiMessageFramer::FOREIGN);
      events.push_back(event);
    }
  }
  const bool broken = !events.empty() && events.back().kind == UiMessageFramer::FOREIGN;
  Check(framer.IsBroken() == broken);
  Check(framer.Pending() <= size);
  // Time linear in the bytes.
  Check(framer.Work() <= 16 * size + 64 * appends);
  return events;
}

// A hub host that passed the checks: a plain host name of the service's
// domain, nothing that could steer the connection elsewhere.
void CheckAcceptedHost(const std::string& host, bool required) {
  if (host.empty() && !required) return;
  std::string name = AsciiLower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  const std::string domain = "norvzederid.com";
  Check(name == domain || (name.size() > domain.size() && name.compare(name.size() - domain.size() - 1,
                                                                      std::string::npos, "." + domain) == 0));
  Check(host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") ==
        std::string::npos);
}

// The START command's hub addresses, as the controller checks them before
// the screen-sharing host connects.
void ReadHubParameters(const std::string& param) {
  HubParameters hub;
  try {
    hub.Parse(param);
  } catch (const std::string& missing) {
    Check(missing == "hubhost" || missing == "hubport" || missing == "appid" || missing == "hostid");
    return;
  }
  Check(hub.has_ssl_port == !hub.ssl_hubport.empty());
  if (!FindInvalidHubParameter(hub).empty()) return;
  for (const std::string* port : {&hub.hubport, &hub.ssl_hubport, &hub.bosh_hubport}) {
    if (port->empty() && port != &hub.hubport) continue;
    Check(port->find_first_not_of("0123456789") == std::string::npos);
    Check(port->size() <= 5 && std::stoi(*port) >= 1 && std::stoi(*port) <= 65535);
  }
  if (!FindHubOutsideDomains(hub, {"norvzederid.com"}).empty()) return;
  CheckAcceptedHost(hub.hubhost, true);
  CheckAcceptedHost(hub.ssl_hubhost, false);
  CheckAcceptedHost(hub.bosh_hubhost, false);
}

// The audio commands' parameters, read from every message, and the
// numbers of the gain and volume commands.
void ReadAudioParameters(const std::string& param) {
  const AudioController::audio_params audio = AudioController::audio_params::Read(param);
  for (const std::string* number : {&audio.mic_gain, &audio.speaker_volume}) {
    try {
      const int32_t value = AudioController::ToInt(*number);
      Check(std::to_string(value) == *number || number->find_first_of("+-0") == 0);
    } catch (const norv::ExceptionBase<AudioController>&) {
    }
  }
}

// What the log gets of a message: a secret placed in it, as an element's
// text or a URL's query, never shows, whatever stands around it.
void CheckRedaction(const std::string& body, unsigned char choice) {
  static const char* const kSecretElements[] = {"password", "sessionToken", "token", "launch_token", "accessKey",
                                                "authToken"};
  const std::string secret = "Qz7secretWk4";
  if (Contains(body, secret)) return;
  const std::size_t cut = body.size() * (choice % 16) / 15;
  const std::string name = kSecretElements[choice % 6];
  const std::string element = "<" + name + ">" + secret + "</" + name + ">";
  const std::string url = "https://meet.example/join?m=1&" + name + "=" + secret + " ";
  for (const std::string& inserted : {element, url}) {
    const std::string text = body.substr(0, cut) + inserted + body.substr(cut);
    Check(!Contains(RedactUiText(text), secret));
  }
}

// The element's text as the reader gives it must stand between its tags.
void CheckTag(const std::string& body, const std::string& tag, const std::string& value) {
  if (value.empty()) return;
  Check(Contains(body, "<" + tag + ">" + value + "</" + tag + ">"));
  Check(!Contains(value, "</" + tag + ">"));
}

void ReadRequest(const std::string& body) {
  try {
    ActionRequest request(body);
    Check(request.m_isResponse == 0 || request.m_isResponse == 1);
    Check(request.m_isResponse ? request.m_request.empty() : request.m_response.empty());
    CheckTag(body, "res", request.m_response);
    CheckTag(body, "req", request.m_request);
    CheckTag(body, "type", request.m_type);
    CheckTag(body, "id", request.m_id);
    CheckTag(body, "param", request.m_param);
    CheckTag(body, "display", request.m_display);
    const MessageSignature signature(request);
    Check(signature == MessageSignature(request.m_isResponse, request.m_type, request.m_id));
    Check(!(signature < signature));
    signature.ToString();

    ReadHubParameters(request.m_param);
    ReadAudioParameters(request.m_param);

    std::map<std::string, std::string> values;
    ParseFlatElementList(request.m_param, values);
    for (const auto& [key, value] : values) {
      Check(!key.empty() && key[0] != '/');
      Check(Contains(request.m_param, "<" + key + ">" + value + "</" + key + ">") ||
            (value.empty() && Contains(request.m_param, "<" + key + "/>")));
    }
  } catch (const app_exception& e) {
    Check(std::string(e.what()).rfind("missing tag: ", 0) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 3 * UiMessageFramer::kMaxMessage) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;

  const std::vector<UiMessageFramer::Event> whole = Frame(text, length, length == 0 ? 1 : length);
  const std::vector<UiMessageFramer::Event> pieces = Frame(text, length, step);
  bool oversized = false;
  std::size_t i = 0;
  for (; i < whole.size() && i < pieces.size(); ++i) {
    const UiMessageFramer::EventKind kind = whole[i].kind;
    oversized = kind == UiMessageFramer::OVERSIZED || pieces[i].kind == UiMessageFramer::OVERSIZED;
    if (oversized) break;
    Check(pieces[i].kind == kind);
    if (kind != UiMessageFramer::FOREIGN) Check(pieces[i].text == whole[i].text);
  }
  if (!oversized) Check(whole.size() == pieces.size());

  for (const UiMessageFramer::Event& event : whole) {
    if (event.kind == UiMessageFramer::FOREIGN) {
      Check(event.text.size() <= UiMessageFramer::kForeignShown);
      RedactUiText(PrintableText(event.text));
    }
    if (event.kind != UiMessageFramer::MESSAGE) continue;
    CheckRedaction(event.text, data[0]);
    // One element, whole: the body holds neither its closing tag nor a NUL.
    Check(event.text.size() < UiMessageFramer::kMaxMessage);
    Check(!Contains(event.text, "</norv>"));
    Check(event.text.find('\0') == std::string::npos);
    Check(Contains(std::string(text, length), "<norv>" + event.text + "</norv>") || event.text.empty());
    ReadRequest(event.text);
  }
  return 0;
}
