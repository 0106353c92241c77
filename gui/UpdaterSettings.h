#pragma once
// Where the updater may fetch from and what it trusts, and the rules that
// turn the launch parameter into addresses. Plain values and functions; any
// thread.

#include <string>
#include <vector>

class iniFile;

struct UpdaterSettings {
    // The service's main web host, used when the launch parameter names no
    // allowed https address.
    std::string defaultBase = "https://www.norvzederid.com";
    // Hosts (and their subdomains) the launch parameter may name.
    std::vector<std::string> domains{"norvzederid.com"};
    // Trusted in addition to the system store.
    std::string caFile;
    std::string caPath;
    // PEM public key that every downloaded installer's signature must match;
    // empty refuses them all.
    std::string releaseKey;
    // The program that installs a client package; empty: none, so no
    // package is ever installed.
    std::string installer;
    // Defaults of the remote configuration's Flash Player keys.
    std::string flashInstallerUrl = "www.norvzederid.com/downloads/flash/install_player";
    std::string flashDownloadPage = "https://www.norvzederid.com/flash";

    // "Security": web_ui_domains, CAfile, CApath and the release key (see
    // ReleaseSigningKey); "Updater": default_base_url, installer,
    // flash_installer_url, flash_download_page. Missing keys keep the
    // defaults; without web_ui_domains the default base's host is the list.
    static UpdaterSettings FromIni(const iniFile& ini);
};

// The base address the launch parameter names: from the scheme of its first
// "://" (the scheme begins after the last blank before it) up to the end of
// the authority (the first '/', '?' or '#' after it); "" without a "://" or
// with an empty scheme.
std::string ExtractBaseAddress(const std::string& launchParameter);

// Host of an "https://host[:port]..." text, lower-cased; "" for anything
// else (another scheme, user information, a bad port or character).
std::string HttpsHostOf(const std::string& url);

// The base address the updater fetches from: the extracted one when it is
// https on a host of the list, else the default (with a WARN line when the
// parameter named another address).
std::string ChooseBaseAddress(const std::string& launchParameter, const UpdaterSettings& settings);

// The launch parameter as the installer may receive it: an https URL on a
// host of the list, with quotes, blanks, control characters and non-ASCII
// bytes percent-encoded (a well-formed URL stays as it is); "" for anything
// else.
std::string ValidatedLaunchUrl(const std::string& launchParameter, const std::vector<std::string>& domains);
