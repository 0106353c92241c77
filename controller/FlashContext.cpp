/*
 * Holds the launch parameters as XML text and turns them into the address the web UI is loaded
 * from. The text is the only copy: each change parses it, edits the children of sessionParams and
 * writes the whole document back. ParseLaunchUrl fills it from a launch URL; BuildLaunchUrl reads
 * it again, checks the domain against the service domains and writes the parameters out as a
 * query. Two free functions at the end read the configured language and name a thread.
 */
#include "controller/FlashContext.h"

#include <pthread.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <pugixml.hpp>
#include <sstream>

#include "app/EnvironmentFunctions.h"
#include "app/Lync.h"
#include "app/ProcessSettings.h"
#include "controller/InvokeXml.h"
#include "controller/UiRedact.h"
#include "log/Log.h"
#include "platform/DomainList.h"
#include "utilities/CString.h"
#include "utilities/IniFile.h"

namespace {

const char kRoot[] = "sessionParams";

bool Parse(const std::string& xml, pugi::xml_document& doc) {
    return static_cast<bool>(doc.load_string(xml.c_str()));
}

// Names the web UI reads as element names; anything else would make the
// context unparsable and lose it.
bool IsXmlName(const std::string& name) {
    if (name.empty()) return false;
    const auto first = static_cast<unsigned char>(name[0]);
    // Bytes from 0x80 up are let through so that UTF-8 names work. "utm_campaign" passes, "1st"
    // fails here, and "xmlData" fails at the prefix test below.
    if (!(std::isalpha(first) || first == '_' || first >= 0x80)) return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || u == '_' || u == '-' || u == '.' || u >= 0x80)) return false;
    }
    // Names starting with "xml" are reserved.
    return strncasecmp(name.c_str(), "xml", 3) != 0;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string HostWithoutPort(const std::string& host) {
    // A bracketed IPv6 address has colons of its own, so the cut is made after the bracket:
    // "[::1]:443" gives "[::1]", and "example.com:8443" gives "example.com".
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        return close == std::string::npos ? host : host.substr(0, close + 1);
    }
    const auto colon = host.find(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

}  // namespace

FlashContext::FlashContext(const sswtl::LaunchContext& context) : xml_(context.xml), windowParams_(context.windowParams) {}

sswtl::LaunchContext FlashContext::ToLaunchContext() const { return sswtl::LaunchContext{xml_, windowParams_}; }

bool FlashContext::SetContext(const std::string& xml) {
    xml_ = xml;
    pugi::xml_document doc;
    if (Parse(xml_, doc)) {
        LogDebug("setContext %s ", RedactUiText(xml_).c_str());
        return true;
    }
    LogError("setContext %s failed", RedactUiText(xml_).c_str());
    // A failed parse loses the previous context too; the empty text lets the next SetSessionParam
    // start afresh.
    xml_.clear();
    return false;
}

namespace {

// Parses the context for a change; null root when it must stay as it is.
pugi::xml_node OpenForChange(const std::string& xml, pugi::xml_document& doc, bool createWhenEmpty) {
    if (xml.empty()) {
        // Removing or renaming in an empty context has nothing to act on; only setting a parameter
        // creates the root.
        if (!createWhenEmpty) return {};
        return doc.append_child(kRoot);
    }
    // The null node makes the caller return before WriteContext, so text that does not parse is
    // left untouched.
    if (!Parse(xml, doc)) return {};
    pugi::xml_node root = doc.child(kRoot);
    // A document with a different top element keeps it and gets sessionParams added beside it.
    if (!root && createWhenEmpty) root = doc.append_child(kRoot);
    return root;
}

}  // namespace

void FlashContext::WriteContext(const pugi::xml_document& doc) {
    xml_ = norv::webui::WriteRaw(doc);
    LogDebug("writeContext %s ", RedactUiText(xml_).c_str());
}

void FlashContext::SetSessionParam(const std::string& name, const std::string& value) {
    if (!IsXmlName(name)) {
        LogWarning("Skipping the launch parameter \"%s\": not an XML name", RedactUiText(name).c_str());
        return;
    }
    // The document must outlive the nodes taken from it, so it is declared here and only lent to
    // OpenForChange.
    pugi::xml_document doc;
    pugi::xml_node root = OpenForChange(xml_, doc, true);
    if (!root) return;
    pugi::xml_node param = root.child(name.c_str());
    // An existing element is reused, so setting a parameter twice replaces its value instead of
    // adding a second one.
    if (!param) param = root.append_child(name.c_str());
    param.text().set(value.c_str());
    WriteContext(doc);
}

void FlashContext::RemoveSessionParam(const std::string& name) {
    pugi::xml_document doc;
    pugi::xml_node root = OpenForChange(xml_, doc, false);
    if (!root) return;
    // Takes out the first child of that name; when there is none, the context is written back with
    // its parameters unchanged.
    root.remove_child(name.c_str());
    WriteContext(doc);
}

void FlashContext::RenameSessionParam(const std::string& oldName, const std::string& newName) {
    if (!IsXmlName(newName)) return;
    pugi::xml_document doc;
    pugi::xml_node root = OpenForChange(xml_, doc, false);
    if (!root) return;
    if (pugi::xml_node param = root.child(oldName.c_str())) param.set_name(newName.c_str());
    WriteContext(doc);
}

void FlashContext::ClearSession() {
    // Only the token is dropped and the attendee's name kept as loginName; the domain, the ids and
    // other parameters stay for the next launch.
    RemoveSessionParam("sessionToken");
    RenameSessionParam("attendeeName", "loginName");
}

void FlashContext::ApplyCampaign(const std::string& value) {
    // Values other than "1" and "2" leave any utm_campaign already present as it is.
    if (value == "1") {
        SetSessionParam("utm_campaign", "Download_website");
    } else if (value == "2") {
        SetSessionParam("utm_campaign", "Download_dotcom");
    }
}

bool FlashContext::ParseLaunchUrl(const std::string& url) {
    std::string host, path, query;
    // Returns before the first change, so a URL that cannot be split leaves the context alone.
    if (!parse_url(url, host, path, query)) return false;
    SetSessionParam("domain", host);
    ParsePath(path);
    // The query is applied last, so a parameter in it replaces one of the same name taken from the
    // host or the path.
    ParseQuery(query);
    return true;
}

void FlashContext::ParsePath(const std::string& path) {
    std::vector<std::string> segments;
    std::string::size_type slash = path.find('/');
    // "/join/123/456" is cut into "join", "123" and "456"; text before the first slash is ignored.
    while (slash != std::string::npos) {
        const std::string::size_type next = path.find('/', slash + 1);
        segments.push_back(path.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1));
        slash = next;
    }
    SetSessionParam("launchAction", "desktopapp");
    SetSessionParam("pluginPort", GetPluginPortString());
    // The ids are counted from the end, so longer prefixes work too: the example above gives
    // invitationId 123 and conferenceId 456. With two segments or fewer neither is set.
    if (segments.size() > 2) {
        SetSessionParam("invitationId", segments[segments.size() - 2]);
        SetSessionParam("conferenceId", segments.back());
    }
}

void FlashContext::ParseQuery(const std::string& query) {
    // Reset for each URL, so the flag speaks only for the latest one.
    windowParams_ = false;
    std::string::size_type pos = 0;
    while (true) {
        // For "a=1&window=2" the first pass finds '=' at 1 and '&' at 3, stores a as "1" and goes
        // on from 4. A tail without '=' is dropped.
        const std::string::size_type equals = query.find('=', pos);
        if (equals == std::string::npos) break;
        const std::string name = query.substr(pos, equals - pos);
        const std::string::size_type amp = query.find('&', equals + 1);
        std::string value = query.substr(equals + 1, amp == std::string::npos ? std::string::npos : amp - equals - 1);
        // The scheme is matched in either case: "SIP:user" is stored as "user".
        if (name == "lyncUser" && value.size() >= 4 && strncasecmp(value.c_str(), "sip:", 4) == 0) value.erase(0, 4);
        // The value is stored with its percent escapes still in place, which is why
        // EncodeUrlComponent lets them through later.
        SetSessionParam(name, value);
        if (name == "coordinates" || name == "window") windowParams_ = true;
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
}

std::vector<std::string> FlashContext::ServiceDomains(const iniFile& ini) {
    CString value;
    // A configured list replaces the default domain rather than adding to it.
    if (ini.GetValue("Security", "web_ui_domains", value)) return plat::http::ParseDomainList(value.c_str());
    return {kDefaultDomain};
}

std::string FlashContext::EncodeUrlComponent(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The unsigned type keeps bytes above 0x7F within the range isalnum accepts and the shift
        // below positive.
        const auto c = static_cast<unsigned char>(text[i]);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
            // Only the percent sign is added; its two digits follow through the first branch on
            // the next passes. "%20" stays as it is, while "100%" becomes "100%25".
            out += '%';  // already encoded
        } else {
            out += '%';
            // High half first: '&' is 0x26 and becomes "%26".
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string FlashContext::BuildLaunchUrl(const std::string& path) const {
    return BuildLaunchUrl(path, iniFile::Instance());
}

std::string FlashContext::BuildLaunchUrl(const std::string& path, const iniFile& ini) const {
    pugi::xml_document doc;
    // Stays null when the context is empty or does not parse; the default address, unless
    // overridden, and the default query then apply.
    pugi::xml_node root;
    if (!xml_.empty() && Parse(xml_, doc)) root = doc.child(kRoot);

    // A path from the process settings stands in for the whole address; only the query is still
    // added.
    std::string url = process_settings::GetFlashPath();
    if (url.empty()) {
        const std::string domain = root ? root.child("domain").text().get() : "";
        const std::string defaultAddress = std::string("https://") + kDefaultDomain + path;
        if (domain.empty()) {
            url = defaultAddress;
        } else if (!IsValidHostName(domain) || !plat::http::HostInDomains(HostWithoutPort(domain), ServiceDomains(ini))) {
            LogWarning("The launch domain %s is not a service domain; loading the web UI from %s", domain.c_str(),
                       defaultAddress.c_str());
            url = defaultAddress;
        } else {
            // If the domain carries a port, it is cut off only for the domain check and stays in
            // the address.
            url = "https://" + domain + path;
        }
    }

    url += '?';
    // A missing element reads as "", so the dereference is valid. Without a launchAction none of
    // the stored parameters are sent.
    if (root && *root.child("launchAction").text().get()) {
        bool first = true;
        for (pugi::xml_node param : root.children()) {
            // Comments and stray text between the elements are not parameters. Skipping them
            // before the separator is written avoids an empty pair.
            if (param.type() != pugi::node_element) continue;
            if (!first) url += '&';
            first = false;
            url += EncodeUrlComponent(param.name());
            url += '=';
            url += EncodeUrlComponent(root.child(param.name()).text().get());
        }
    } else {
        url += "launchAction=desktopapp";
    }
    return url;
}

std::string FlashContext::GetSwfUrl() const { return BuildLaunchUrl("/swf/Norv.swf"); }
std::string FlashContext::GetEmbedUrl() const { return BuildLaunchUrl("/norv/embed"); }

std::string GetLanguageCode(const std::string& root) {
    const std::string path = (root.empty() ? std::string() : root) + "/urDrive/Config/AppConfig.xml";
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return {};
    std::string content(10240, '\0');
    // Shrinks the buffer to what was read; at most the first 10240 bytes of the file are parsed.
    content.resize(std::fread(&content[0], 1, content.size(), file));
    std::fclose(file);
    pugi::xml_document doc;
    if (!doc.load_buffer(content.data(), content.size())) return {};
    // Missing elements read as "", so a file that parses without a code ends at en_US. The empty
    // result is left for a file that cannot be opened or parsed.
    const char* code = doc.child("Root").child("LanguageCode").text().get();
    if (strcasecmp(code, "fr") == 0) return "fr_FR";
    if (strcasecmp(code, "es") == 0) return "es_ES";
    return "en_US";
}

void SetThreadName(unsigned long threadId, const std::string& name) {
    // The kernel keeps 15 bytes and a NUL; cut at a whole character.
    std::string cut = name.substr(0, 15);
    // Backs up while the first byte left out is a UTF-8 continuation byte. With 14 letters and
    // then a two-byte character, the cut at 15 would split it, so one byte goes and 14 remain.
    while (!cut.empty() && name.size() > cut.size() && (static_cast<unsigned char>(name[cut.size()]) & 0xC0) == 0x80) {
        cut.pop_back();
    }
    // threadId must be the pthread_t of a live thread, not a kernel thread id.
    pthread_setname_np(static_cast<pthread_t>(threadId), cut.c_str());
}
