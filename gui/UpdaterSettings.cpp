/*
 * Reads the updater's settings from the ini file and decides which addresses a launch parameter
 * may lead to. HttpsHostOf is the common gate: it yields a host only for a strictly formed https
 * address, and an empty result means refusal to its callers. ChooseBaseAddress first cuts the base
 * out of the launch parameter, then falls back to the default if the gate or the domain list
 * refuses it. ValidatedLaunchUrl applies the same two tests to the whole parameter and then
 * escapes it.
 */
#include "gui/UpdaterSettings.h"

#include <cctype>
#include <cstdio>

#include "app/SignatureCheck.h"
#include "log/Log.h"
#include "platform/DomainList.h"
#include "platform/Text.h"
#include "utilities/CString.h"
#include "utilities/IniFile.h"

namespace {

// The cast matters: isalnum is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
bool HostCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }

std::string Value(const iniFile& ini, const char* section, const char* key, const std::string& fallback) {
    CString value;
    return ini.GetValue(section, key, value) ? std::string(value.c_str()) : fallback;
}

}  // namespace

UpdaterSettings UpdaterSettings::FromIni(const iniFile& ini) {
    UpdaterSettings settings;
    // Read before the domains, since its host becomes the domain list when the ini file has none.
    settings.defaultBase = Value(ini, "Updater", "default_base_url", settings.defaultBase);
    CString domains;
    if (ini.GetValue("Security", "web_ui_domains", domains)) {
        settings.domains = plat::http::ParseDomainList(domains.c_str());
    } else {
        // Drops the built-in domain, so a configured base on another host does not leave it
        // allowed. A base that is not https leaves the list empty.
        settings.domains.clear();
        const std::string host = HttpsHostOf(settings.defaultBase);
        if (!host.empty()) settings.domains.push_back(host);
    }
    settings.caFile = Value(ini, "Security", "CAfile", "");
    settings.caPath = Value(ini, "Security", "CApath", "");
    settings.releaseKey = ReleaseSigningKey(ini);
    settings.installer = Value(ini, "Updater", "installer", "");
    settings.flashInstallerUrl = Value(ini, "Updater", "flash_installer_url", settings.flashInstallerUrl);
    settings.flashDownloadPage = Value(ini, "Updater", "flash_download_page", settings.flashDownloadPage);
    return settings;
}

std::string ExtractBaseAddress(const std::string& launchParameter) {
    const std::size_t separator = launchParameter.find("://");
    if (separator == std::string::npos) return std::string();
    const std::size_t blank = launchParameter.rfind(' ', separator);
    const std::size_t scheme = blank == std::string::npos ? 0 : blank + 1;
    // True when the text starts with "://" or a blank stands right before it.
    if (scheme >= separator) return std::string();
    // The authority ends where a path, a query or a fragment begins.
    const std::size_t end = launchParameter.find_first_of("/?#", separator + 3);
    return launchParameter.substr(scheme, end == std::string::npos ? std::string::npos : end - scheme);
}

std::string HttpsHostOf(const std::string& url) {
    static const char kScheme[] = "https://";
    if (!plat::text::AsciiStartsWithNoCase(url, kScheme)) return std::string();
    // sizeof counts the terminating zero, so this is 8, the first character after the slashes.
    const std::size_t start = sizeof kScheme - 1;
    const std::size_t end = url.find_first_of("/?#", start);
    const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t colon = authority.find(':');
    // Without a colon this takes the whole authority. User information fails either way: an '@' is
    // no host character and no port digit.
    const std::string host = authority.substr(0, colon);
    if (host.empty()) return std::string();
    for (char c : host) {
        if (!HostCharacter(c)) return std::string();
    }
    if (colon != std::string::npos) {
        const std::string port = authority.substr(colon + 1);
        // Five digits at most also keeps std::stoi below from overflowing; 99999 still parses and
        // is then refused by the range test.
        if (port.empty() || port.size() > 5) return std::string();
        for (char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::string();
        }
        if (std::stoi(port) == 0 || std::stoi(port) > 65535) return std::string();
    }
    return plat::text::AsciiLower(host);
}

std::string ChooseBaseAddress(const std::string& launchParameter, const UpdaterSettings& settings) {
    const std::string base = ExtractBaseAddress(launchParameter);
    // A parameter without any address is ordinary, so the default is used without a warning.
    if (base.empty()) return settings.defaultBase;
    const std::string host = HttpsHostOf(base);
    if (host.empty() || !plat::http::HostInDomains(host, settings.domains)) {
        LogWarning("Updater : %s is no https address of the service; using %s", base.c_str(),
                   settings.defaultBase.c_str());
        return settings.defaultBase;
    }
    return base;
}

std::string ValidatedLaunchUrl(const std::string& launchParameter, const std::vector<std::string>& domains) {
    // The parameter itself must begin with the scheme here; leading words, which
    // ExtractBaseAddress skips, are refused.
    const std::string host = HttpsHostOf(launchParameter);
    if (host.empty() || !plat::http::HostInDomains(host, domains)) return std::string();
    std::string out;
    for (char c : launchParameter) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == '"' || byte >= 0x7F) {
            // Room for '%', two hex digits and the terminating zero: a blank becomes "%20", a
            // quote "%22". '%' itself is copied, so existing escapes are not encoded twice.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}
