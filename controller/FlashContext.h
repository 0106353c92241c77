#pragma once
// The launch context of the web UI: which meeting it is to open and how, as
// a small XML document (a sessionParams element whose children are the
// parameters, in insertion order) plus whether the launch URL carried window
// parameters. It is filled from the client's launch URL, from the web UI's
// SET_LAUNCH_CONTEXT and by the meeting window, and turned into the
// addresses the web UI is loaded from.
//
// Every change goes through parse, modify, serialise, so the text always
// holds a serialised document or is empty. A plain value; not thread-safe.
//
// Also here (and in gui/ZederidCommandLine.h): the parsers of meeting
// command lines, and thread naming.

#include <string>
#include <vector>

#include "gui/IFlashControl.h"
#include "gui/ZederidCommandLine.h"

class iniFile;
namespace pugi {
class xml_document;
}

class FlashContext {
public:
    // The service's own address, used when the context names no domain or
    // one that is not a service domain.
    static constexpr char kDefaultDomain[] = "www.norvzederid.com";

    FlashContext() = default;
    explicit FlashContext(const sswtl::LaunchContext& context);
    sswtl::LaunchContext ToLaunchContext() const;

    bool IsEmpty() const { return xml_.empty(); }
    std::string GetXml() const { return xml_; }
    bool HasWindowParams() const { return windowParams_; }

    // Replaces the text; a text that does not parse empties the context and
    // answers false. The window-parameter flag stays.
    bool SetContext(const std::string& xml);

    // Each leaves a context that does not parse as it is. A name that is not
    // an XML name is refused with a WARN line.
    void SetSessionParam(const std::string& name, const std::string& value);
    void RemoveSessionParam(const std::string& name);
    void RenameSessionParam(const std::string& oldName, const std::string& newName);
    // The meeting's sign-in goes: sessionToken removed, attendeeName becomes
    // loginName.
    void ClearSession();

    // "1" and "2" name the download campaign; anything else changes nothing.
    void ApplyCampaign(const std::string& value);

    // Domain, launch action, command port, the meeting's ids from the path
    // and every query parameter. False, changing nothing, when the URL
    // cannot be split.
    bool ParseLaunchUrl(const std::string& url);

    // The address (the FlashPath override, else https:// and the context's
    // domain and path) followed by "?" and the parameters, encoded for a
    // URL. A domain that is not one of the service's ([Security]
    // web_ui_domains, else the default domain) gives way to the default.
    std::string BuildLaunchUrl(const std::string& path) const;
    std::string BuildLaunchUrl(const std::string& path, const iniFile& ini) const;
    std::string GetSwfUrl() const;
    std::string GetEmbedUrl() const;

    // Percent-encodes what is not unreserved in a URL; an existing "%hh"
    // stays as it is.
    static std::string EncodeUrlComponent(const std::string& text);
    // The service domains that the launch address may name.
    static std::vector<std::string> ServiceDomains(const iniFile& ini);

private:
    void ParsePath(const std::string& path);
    void ParseQuery(const std::string& query);
    // Serialises the changed document into the text.
    void WriteContext(const pugi::xml_document& doc);

    std::string xml_;
    bool windowParams_ = false;
};

// The user's language from <root>/urDrive/Config/AppConfig.xml
// (Root/LanguageCode): "fr_FR", "es_ES" or "en_US"; empty when the file
// cannot be read or parsed. root empty: the file system's root.
std::string GetLanguageCode(const std::string& root = std::string());

// Names the thread for debuggers and process listings (cut to the 15
// bytes the system keeps, at a whole UTF-8 character).
void SetThreadName(unsigned long threadId, const std::string& name);
