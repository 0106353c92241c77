// The web UI's launch context driven by what reaches it from outside: a
// context text as the web UI sets it, a launch URL, and parameter changes,
// in any order. After each step the context is empty or parses, a parameter
// just set reads back as it was given, and the web UI's address names a
// service domain as its host whatever the context holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <pugixml.hpp>
#include <string>

#include "app/EnvironmentFunctions.h"
#include "app/ProcessSettings.h"
#include "controller/FlashContext.h"
#include "platform/DomainList.h"
#include "utilities/IniFile.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Names a caller would use, and whatever the input makes up.
std::string Name(FuzzedDataProvider& in) {
  static const char* const kNames[] = {"domain", "launchAction", "sessionToken", "attendeeName",
                                       "loginName", "utm_campaign", "conferenceId", "sessionParams"};
  if (in.ConsumeBool()) return kNames[in.ConsumeIntegralInRange<std::size_t>(0, 7)];
  return in.ConsumeRandomLengthString(24);
}

bool IsXmlNameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }

void CheckParses(const FlashContext& context) {
  const std::string xml = context.GetXml();
  if (xml.empty()) return;
  pugi::xml_document doc;
  Check(static_cast<bool>(doc.load_string(xml.c_str())));
}

void CheckAddress(const FlashContext& context, const iniFile& ini) {
  const std::string url = context.BuildLaunchUrl("/p", ini);
  const std::string scheme = "https://";
  Check(url.compare(0, scheme.size(), scheme) == 0);
  const std::size_t end = url.find_first_of("/?#", scheme.size());
  Check(end != std::string::npos && url.compare(end, 3, "/p?") == 0);
  const std::string authority = url.substr(scheme.size(), end - scheme.size());
  Check(authority.find_first_of("@\\ ") == std::string::npos);
  std::string host = authority;
  if (host.empty() || host.front() != '[') host = host.substr(0, host.find(':'));
  Check(plat::http::HostInDomains(host, FlashContext::ServiceDomains(ini)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    process_settings::SetFlashPath("");
    SetPluginPort(4949);
    return true;
  }();
  (void)once;
  static const iniFile ini;  // never loaded: the default service domain
  FuzzedDataProvider in(data, size);
  FlashContext context;
  while (in.remaining_bytes() > 0) {
    const bool parsedBefore = [&] {
      if (context.IsEmpty()) return true;
      pugi::xml_document doc;
      return static_cast<bool>(doc.load_string(context.GetXml().c_str()));
    }();
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0:
        context.SetContext(in.ConsumeRandomLengthString(512));
        break;
      case 1: {
        const std::string name = Name(in);
        std::string value = in.ConsumeRandomLengthString(64);
        // The text stops at a NUL, XML reads a carriage return as a line
        // feed, and the reader drops a text of white space only: none of
        // them comes back as given.
        value = value.substr(0, value.find('\0'));
        for (char& c : value)
          if (c == '\r') c = '\n';
        if (value.find_first_not_of(" \t\n") == std::string::npos) value.clear();
        const std::string before = context.GetXml();
        context.SetSessionParam(name, value);
        if (!parsedBefore || name.empty() || !IsXmlNameStart(static_cast<unsigned char>(name[0])) ||
            context.GetXml() == before)
          break;
        pugi::xml_document doc;
        Check(static_cast<bool>(doc.load_string(context.GetXml().c_str())));
        Check(value == doc.child("sessionParams").child(name.c_str()).text().get());
        break;
      }
      case 2:
        context.RemoveSessionParam(Name(in));
        break;
      case 3: {
        const std::string from = Name(in);
        context.RenameSessionParam(from, Name(in));
        break;
      }
      case 4:
        context.ClearSession();
        break;
      case 5:
        context.ParseLaunchUrl(in.ConsumeRandomLengthString(256));
        break;
      default:
        context.ApplyCampaign(in.ConsumeBool() ? "1" : "2");
        break;
    }
    CheckParses(context);
    CheckAddress(context, ini);
  }
  return 0;
}
