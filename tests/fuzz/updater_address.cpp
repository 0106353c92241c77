// A launch link as the command line hands it over: the updater's base
// address and configuration address, the address handed to the installer,
// and the URL split the launch context and the Lync integration use. Each
// result is checked against what the address must be, whatever the link
// holds after its host: the configuration is the chosen host's
// "/swf/config.ini", nothing of a query or fragment is taken for the host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/Lync.h"
#include "gui/UpdaterSettings.h"
#include "platform/DomainList.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

void CheckBaseAddress(const std::string& link) {
  const std::string base = ExtractBaseAddress(link);
  if (base.empty()) return;
  const std::size_t separator = base.find("://");
  Check(separator != std::string::npos && separator > 0);
  Check(base.find_first_of("/?#", separator + 3) == std::string::npos);
  Check(link.find(base) != std::string::npos);
}

void CheckChosenAddress(const std::string& link, const UpdaterSettings& settings) {
  const std::string base = ChooseBaseAddress(link, settings);
  if (base == settings.defaultBase) return;
  // Only an https host of the service, and nothing after its authority.
  const std::string host = HttpsHostOf(base);
  Check(!host.empty());
  Check(plat::http::HostInDomains(host, settings.domains));
  Check(base.find_first_of("/?#@", 8) == std::string::npos);
  const std::string config = base + "/swf/config.ini";
  Check(HttpsHostOf(config) == host);
  Check(config.substr(config.find('/', 8)) == "/swf/config.ini");
}

void CheckInstallerUrl(const std::string& link, const UpdaterSettings& settings) {
  const std::string url = ValidatedLaunchUrl(link, settings.domains);
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    Check(byte > 0x20 && byte < 0x7F && c != '"');
  }
}

void CheckSplit(const std::string& link) {
  std::string host, path, query;
  if (!parse_url(link, host, path, query)) return;
  Check(!host.empty() && host.find_first_of("/?#") == std::string::npos);
  Check(path.empty() || path[0] == '/');
  Check(path.find_first_of("?#") == std::string::npos);
  Check(query.find('#') == std::string::npos);
  // The parts are the link's own, in order.
  const std::size_t separator = link.find("://");
  const std::string rebuilt = host + path + (query.empty() ? std::string() : "?" + query);
  Check(StartsWith(link.substr(separator + 3), rebuilt));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string link(reinterpret_cast<const char*>(data), size);
  static const UpdaterSettings settings = [] {
    UpdaterSettings s;
    s.defaultBase = "https://www.norvzederid.com";
    s.domains = {"norvzederid.com", "meet.example"};
    return s;
  }();
  CheckBaseAddress(link);
  CheckChosenAddress(link, settings);
  CheckInstallerUrl(link, settings);
  CheckSplit(link);
  return 0;
}
