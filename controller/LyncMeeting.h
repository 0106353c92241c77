#pragma once
// The Lync side of the meeting-window control. A Lync user asks to invite
// contacts; while no meeting runs the web UI is asked to start one and the
// contacts wait until it reports the meeting as started (its "meetinginfo"
// request), then all waiting contacts go in one start of the invitation
// program DizeVuzar in the client's folder, with the meeting's address.
//
// What reaches the program's arguments is checked first: contacts only as a
// list of sip addresses, the meeting address only as an https URL on one of
// the service's domains. Anything else is refused with a WARN line.
//
// Threads: the control calls it on the GUI thread; the state sits under one
// lock, and nothing is called out while it is held.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace sswtl {

class LyncMeeting {
public:
    // Asks the web UI to start a meeting for the account; true when the
    // call reached it.
    using StartMeeting = std::function<bool(const std::string& account)>;

    // domains: the service domains a meeting address may name. program:
    // the invitation program (default: DizeVuzar in the client's folder).
    LyncMeeting(StartMeeting startMeeting, std::vector<std::string> domains, std::string program = std::string());

    // Invites at once when a meeting runs, else asks the web UI for one and
    // keeps the contacts. False when the contacts are refused or the web UI
    // could not be asked.
    bool ProcessLyncRequest(const std::string& account, const std::string& contacts);
    // The web UI's report on its meeting: "started" or "stopped" (any case).
    void OnZederidInfo(const std::string& zederidId, const std::string& status, const std::string& zederidUrl,
                       const std::string& role);
    // The command line's contacts, kept for the first meeting that starts.
    void AddPendingInvitees(const std::string& contacts);

    // "sip:user@host", several joined by ';' or ','.
    static bool IsSipContactList(const std::string& contacts);
    // An https URL whose host is one of the service domains.
    bool IsMeetingUrl(const std::string& url) const;

    const std::string& program() const { return program_; }

private:
    // Starts the invitation program with the two arguments; the start's
    // result code (0 when refused).
    int StartInvitation(const std::string& contacts, const std::string& url);

    const StartMeeting startMeeting_;
    const std::vector<std::string> domains_;
    const std::string program_;

    std::mutex mutex_;  // the Lync lock
    std::vector<std::string> pendingInvitees_;
    std::string meetingId_;
    std::string meetingUrl_;
};

}  // namespace sswtl
