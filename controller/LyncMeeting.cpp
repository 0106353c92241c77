/*
 * Decides whether contacts are invited now, later or not at all. A request's contacts are checked
 * first; if a usable meeting address is stored they go out at once, otherwise the start callback
 * is called and, if it succeeds, they join the waiting list. A "started" report stores the address
 * and sends the whole list in one start of the program, while "stopped" forgets the meeting but
 * leaves the list alone. The meeting id, address and list share one mutex, which is released
 * before the callback or the program is started.
 */
#include "controller/LyncMeeting.h"

#include <algorithm>
#include <cctype>

#include "app/EnvironmentFunctions.h"
#include "app/Lync.h"
#include "controller/UiRedact.h"
#include "controller/WebUiPolicy.h"
#include "log/LogFunctions.h"
#include "platform/DomainList.h"
#include "platform/Fs.h"
#include "platform/Shell.h"
#include "platform/Text.h"
#include "utilities/IniFile.h"

namespace sswtl {

namespace {

bool IsUserChar(char c) {
    // The cast is needed because isalnum is undefined for negative values, which bytes above 0x7F
    // become where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-' ||
           c == '~';
}

// "sip:user@host" with a host a resolver would take.
bool IsSipAddress(const std::string& text) {
    if (text.size() < 4 || !plat::text::AsciiEqualNoCase(text.substr(0, 4), "sip:")) return false;
    const std::size_t at = text.find('@', 4);
    // In "sip:a@host" the '@' is at 5, so the user is the single character at 4 and the host
    // starts at 6; an '@' at 4 means the user is empty.
    if (at == std::string::npos || at == 4) return false;
    if (!std::all_of(text.begin() + 4, text.begin() + static_cast<std::ptrdiff_t>(at), IsUserChar)) return false;
    return IsValidHostName(text.substr(at + 1));
}

}  // namespace

LyncMeeting::LyncMeeting(StartMeeting startMeeting, std::vector<std::string> domains, std::string program)
    : startMeeting_(std::move(startMeeting)),
      domains_(std::move(domains)),
      program_(program.empty() ? GetModuleDirectory() + "DizeVuzar" : std::move(program)) {}

bool LyncMeeting::IsSipContactList(const std::string& contacts) {
    // Empty items (a trailing separator) carry nothing and are let be.
    bool any = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = contacts.find_first_of(";,", start);
        const std::string item = contacts.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!item.empty()) {
            if (!IsSipAddress(item)) return false;
            any = true;
        }
        if (end == std::string::npos) return any;
        // After a trailing separator start equals the size, which substr accepts: the last item is
        // empty and the loop ends.
        start = end + 1;
    }
}

bool LyncMeeting::IsMeetingUrl(const std::string& url) const {
    if (url.size() < 8 || !plat::text::AsciiEqualNoCase(url.substr(0, 8), "https://") || !plat::shell::IsWebUrl(url)) return false;
    // Quotes and the like have no place in a meeting's address.
    if (url.find_first_of("\"'<>\\`") != std::string::npos) return false;
    const std::string host = WebUiPolicy::HostOfUrl(url);
    return !host.empty() && plat::http::HostInDomains(host, domains_);
}

int LyncMeeting::StartInvitation(const std::string& contacts, const std::string& url) {
    // The contacts were checked on arrival; the address is checked here, the
    // last step before it becomes an argument.
    if (!IsMeetingUrl(url)) {
        LogWarning("[lync] Refused to send invitations for the meeting URL %s: not https on a service domain",
                   RedactUiText(url).c_str());
        return 0;
    }
    if (!MayStartHelperProgram(program_, plat::fs::ModulePath(), "[lync] ")) return 0;
    return plat::shell::Spawn(program_, {contacts, url}, "", true).code;
}

bool LyncMeeting::ProcessLyncRequest(const std::string& account, const std::string& contacts) {
    LogInfo("[lync] Process Lync request from %s and contacts %s", account.c_str(), contacts.c_str());
    if (!IsSipContactList(contacts)) {
        LogWarning("[lync] Refused a Lync request whose contacts are not a list of sip addresses");
        return false;
    }
    std::string url;
    {
        // Works on a copy, so the lock is free again while the program is started.
        std::lock_guard<std::mutex> lock(mutex_);
        url = meetingUrl_;
    }
    if (!url.empty()) {
        const int result = StartInvitation(contacts, url);
        LogInfo("[lync] Invitation sent by shell command: %s %s result: %d", program_.c_str(),
                (contacts + " " + RedactUiText(url)).c_str(), result);
        return true;
    }
    // An empty callback is tested first because calling one would throw. On failure the contacts
    // are not kept, so the caller has to ask again.
    if (!startMeeting_ || !startMeeting_(account)) {
        LogError("[lync] Failed to call Flash to start a new meeting for account %s and contacts %s", account.c_str(),
                 contacts.c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // One entry is the request's whole list and may hold several addresses.
        pendingInvitees_.push_back(contacts);
    }
    LogInfo("[lync] Flash request sent from %s and contacts %s", account.c_str(), contacts.c_str());
    return true;
}

void LyncMeeting::AddPendingInvitees(const std::string& contacts) {
    if (!IsSipContactList(contacts)) {
        LogWarning("[lync] Refused command-line contacts that are not a list of sip addresses");
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pendingInvitees_.push_back(contacts);
}

void LyncMeeting::OnZederidInfo(const std::string& zederidId, const std::string& status,
                                const std::string& zederidUrl, const std::string& role) {
    LogInfo("[lync] Zederid %s received for zederidID %s meeting URL %s user role %s", status.c_str(),
            zederidId.c_str(), RedactUiText(zederidUrl).c_str(), role.c_str());
    if (plat::text::AsciiEqualNoCase(status, "started")) {
        // A meeting whose address can't be handed on keeps the invitees
        // waiting for one that can: nothing is dropped.
        const bool usable = IsMeetingUrl(zederidUrl);
        if (!usable)
            LogWarning("[lync] Meeting URL %s is not https on a service domain; no invitations go to it",
                       RedactUiText(zederidUrl).c_str());
        std::string invitees;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            meetingId_ = zederidId;
            // An unusable address also clears an earlier one, so the next request asks for a new
            // meeting instead of using a stale address.
            meetingUrl_ = usable ? zederidUrl : std::string();
            if (usable) {
                for (const std::string& contact : pendingInvitees_) invitees += contact + ",";
                pendingInvitees_.clear();
            }
        }
        if (!invitees.empty()) {
            const int result = StartInvitation(invitees, zederidUrl);
            LogInfo("OnZederidUrl path: %s cmdLine: %s  result: %d", program_.c_str(),
                    (invitees + " " + RedactUiText(zederidUrl)).c_str(), result);
        }
    } else if (plat::text::AsciiEqualNoCase(status, "stopped")) {
        std::string current;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The id is saved before it is cleared, so the comparison below can run without the
            // lock.
            current = meetingId_;
            meetingId_.clear();
            meetingUrl_.clear();
        }
        if (current != zederidId)
            LogWarning("OnZederidInfo - current meeting ID is %s, but stopped notification received for meeting ID %s",
                       current.c_str(), zederidId.c_str());
    } else {
        LogError("OnZederidInfo - Unknown meeting status %s", status.c_str());
    }
}

}  // namespace sswtl
