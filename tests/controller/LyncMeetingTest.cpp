// Lync meeting requests: contacts waiting for the web UI's meeting, one
// start of the invitation program per flush, the statuses the web UI
// reports, and the values that never reach the program's arguments. The
// program's starts are recorded by a spawner here; the end-to-end test
// starts the real recording program.

#include "controller/LyncMeeting.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "app/EnvironmentFunctions.h"
#include "platform/Shell.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using sswtl::LyncMeeting;

// The host is a subdomain of the one domain the fixture's LyncMeeting allows, so this address
// counts as usable.
const char kUrl[] = "https://www.norvzederid.com/meeting/7";

// Each test drives a LyncMeeting whose two outlets are recorded: accounts passed to the web UI go
// to asked, argument lists of started programs to starts. Which of the two a request reaches shows
// whether a meeting is held to be running.
class LyncMeetingTest : public ::testing::Test {
protected:
    LyncMeetingTest() {
        // The spawner is shared by the process and this lambda captures the fixture, so the
        // destructor has to put the previous one back. Returning a process id makes a start look
        // successful without running anything.
        previous_ = plat::shell::SetSpawner([this](const std::vector<std::string>& argv) {
            starts.push_back(argv);
            return pid_t(4242);
        });
    }
    ~LyncMeetingTest() override { plat::shell::SetSpawner(previous_); }

    // The control's side: records the accounts the web UI was asked for.
    LyncMeeting::StartMeeting Ask() {
        return [this](const std::string& account) {
            asked.push_back(account);
            return uiAnswers;
        };
    }
    std::vector<std::string> Start(const std::string& contacts, const std::string& url = kUrl) {
        return {program, contacts, url};
    }

    testsupport::LogCapture log;
    std::vector<std::vector<std::string>> starts;
    std::vector<std::string> asked;
    bool uiAnswers = true;
    const std::string program = GetModuleDirectory() + "DizeVuzar";
    // Declared after asked and uiAnswers, which its callback uses through this: members are built
    // in order and destroyed in reverse, so both outlive it.
    LyncMeeting lync{Ask(), {"norvzederid.com"}};

private:
    plat::shell::Spawner previous_;
};

TEST_F(LyncMeetingTest, RequestsBeforeTheMeetingStartsGoInOneStartEachContactStringFollowedByAComma) {
    // True means the request was taken on, not that a program started: the contacts now wait for
    // the web UI to report a meeting.
    EXPECT_TRUE(lync.ProcessLyncRequest("me@x.example", "sip:a@x.example;sip:b@x.example"));
    EXPECT_TRUE(lync.ProcessLyncRequest("me@x.example", "sip:c@y.example"));
    EXPECT_EQ(asked, (std::vector<std::string>{"me@x.example", "me@x.example"}));
    EXPECT_TRUE(starts.empty());
    EXPECT_TRUE(log.handler().Contains("[lync] Flash request sent from me@x.example and contacts sip:c@y.example",
                                       norv::log::INFO));

    lync.OnZederidInfo("7", "started", kUrl, "host");
    // Each request's string is kept as sent and followed by one comma: "a;b" and "c" become
    // "a;b,c,".
    const std::string joined = "sip:a@x.example;sip:b@x.example,sip:c@y.example,";
    EXPECT_EQ(starts, std::vector<std::vector<std::string>>{Start(joined)});
    EXPECT_EQ(log.handler().Count("OnZederidUrl path: " + program + " cmdLine: " + joined + " " + kUrl + "  result: 33",
                                  norv::log::INFO),
              1)
        << log.handler().Dump();
    EXPECT_TRUE(log.handler().Contains(
        std::string("[lync] Zederid started received for zederidID 7 meeting URL ") + kUrl + " user role host",
        norv::log::INFO));

    // The waiting list was emptied: a second report starts nothing.
    lync.OnZederidInfo("7", "started", kUrl, "host");
    EXPECT_EQ(starts.size(), 1u);
}

TEST_F(LyncMeetingTest, RequestDuringAMeetingInvitesAtOnceWithoutAComma) {
    // A started report with nobody waiting starts no program but is remembered, which is what
    // sends the next request straight to the invitation. Letter case in the status doesn't matter:
    // other tests report "started" and "STARTED".
    lync.OnZederidInfo("7", "Started", kUrl, "attendee");
    EXPECT_TRUE(starts.empty());
    EXPECT_TRUE(lync.ProcessLyncRequest("me@x.example", "sip:a@x.example"));
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(starts, std::vector<std::vector<std::string>>{Start("sip:a@x.example")});
    EXPECT_TRUE(log.handler().Contains("[lync] Invitation sent by shell command: " + program + " sip:a@x.example " +
                                           kUrl + " result: 33",
                                       norv::log::INFO))
        << log.handler().Dump();
}

TEST_F(LyncMeetingTest, StoppedForAnotherMeetingWarnsAndStillForgetsTheMeeting) {
    lync.OnZederidInfo("7", "STARTED", kUrl, "host");
    lync.OnZederidInfo("8", "STOPPED", "", "host");
    EXPECT_TRUE(log.handler().Contains(
        "OnZederidInfo - current meeting ID is 7, but stopped notification received for meeting ID 8",
        norv::log::WARN));
    // The request goes to the web UI instead of starting the program, which shows that meeting 7
    // was forgotten although the stop named meeting 8.
    EXPECT_TRUE(lync.ProcessLyncRequest("me@x.example", "sip:a@x.example"));
    EXPECT_EQ(asked, std::vector<std::string>{"me@x.example"});
    EXPECT_TRUE(starts.empty());
}

TEST_F(LyncMeetingTest, StoppedForTheRunningMeetingForgetsItQuietly) {
    lync.OnZederidInfo("7", "started", kUrl, "host");
    lync.OnZederidInfo("7", "Stopped", "", "host");
    EXPECT_EQ(log.handler().Texts(norv::log::WARN), std::vector<std::string>{});
    EXPECT_TRUE(lync.ProcessLyncRequest("me@x.example", "sip:a@x.example"));
    EXPECT_EQ(asked.size(), 1u);
}

TEST_F(LyncMeetingTest, UnknownStatusChangesNothing) {
    lync.OnZederidInfo("7", "started", kUrl, "host");
    lync.OnZederidInfo("7", "paused", "", "host");
    EXPECT_TRUE(log.handler().Contains("OnZederidInfo - Unknown meeting status paused", norv::log::ERROR));
    EXPECT_TRUE(lync.ProcessLyncRequest("me@x.example", "sip:a@x.example"));
    // The single start is the request's own: the unknown status left meeting 7 and its address in
    // place.
    EXPECT_EQ(starts.size(), 1u);
}

TEST_F(LyncMeetingTest, ContactsAreDroppedWhenTheWebUiCannotBeAsked) {
    uiAnswers = false;
    EXPECT_FALSE(lync.ProcessLyncRequest("me@x.example", "sip:a@x.example"));
    EXPECT_TRUE(log.handler().Contains(
        "[lync] Failed to call Flash to start a new meeting for account me@x.example and contacts sip:a@x.example",
        norv::log::ERROR));
    // A started meeting flushes waiting contacts, so no start here proves that the failed request
    // left none behind.
    lync.OnZederidInfo("7", "started", kUrl, "host");
    EXPECT_TRUE(starts.empty());
}

TEST_F(LyncMeetingTest, CommandLineContactsWaitForTheFirstMeeting) {
    lync.AddPendingInvitees("sip:a@x.example");
    lync.AddPendingInvitees("sip:a@x.example\" -x");
    EXPECT_TRUE(log.handler().Contains("[lync] Refused command-line contacts", norv::log::WARN));
    lync.OnZederidInfo("7", "started", kUrl, "host");
    EXPECT_EQ(starts, std::vector<std::vector<std::string>>{Start("sip:a@x.example,")});
}

// ---- what may become an argument

struct ContactCase {
    const char* name;
    const char* contacts;
    bool accepted;
};
void PrintTo(const ContactCase& row, std::ostream* out) { *out << row.name; }

const ContactCase kContacts[] = {
    {"One", "sip:a@x.example", true},
    {"SemicolonList", "sip:a.b+c@x.example;SIP:d_e@10.0.0.1:5061", true},
    {"CommaList", "sip:a@x.example,sip:b@y.example", true},
    {"Quote", "sip:a@x.example\" -x", false},
    {"Blank", "sip:a b@x.example", false},
    {"LeadingDash", "-sip:a@x.example", false},
    {"OptionAfterSeparator", "sip:a@x.example;-u", false},
    {"EmptyItem", "sip:a@x.example;;sip:b@x.example", true},
    {"TrailingSeparator", "sip:a@x.example;", true},
    {"OnlySeparators", ";,", false},
    {"NoScheme", "a@x.example", false},
    {"NoUser", "sip:@x.example", false},
    {"HostWithDash", "sip:a@-x.example", false},
    {"Empty", "", false},
};

// The fixture already derives from testing::Test, so WithParamInterface adds the parameter alone;
// TestWithParam would bring in a second Test base.
class LyncContactTest : public LyncMeetingTest, public ::testing::WithParamInterface<ContactCase> {};

TEST_P(LyncContactTest, OnlySipAddressListsReachTheProgram) {
    const ContactCase& row = GetParam();
    // With a meeting running, an accepted string reaches the program at once and unchanged, empty
    // items included, so it is compared without the comma that waiting contacts get.
    lync.OnZederidInfo("7", "started", kUrl, "host");
    EXPECT_EQ(lync.ProcessLyncRequest("me@x.example", row.contacts), row.accepted);
    if (row.accepted) {
        EXPECT_EQ(starts, std::vector<std::vector<std::string>>{Start(row.contacts)});
    } else {
        EXPECT_TRUE(starts.empty());
        EXPECT_TRUE(log.handler().Contains("[lync] Refused a Lync request whose contacts are not a list of sip addresses",
                                           norv::log::WARN));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LyncContactTest, ::testing::ValuesIn(kContacts),
                         [](const ::testing::TestParamInfo<ContactCase>& info) { return info.param.name; });

struct UrlCase {
    const char* name;
    const char* url;
};
void PrintTo(const UrlCase& row, std::ostream* out) { *out << row.name; }

// LookAlikeDomain starts with the allowed name but belongs to another domain, so the match has to
// be made at the end of the host. Blank and Quote have the right host and fail on a character
// alone.
const UrlCase kRefusedUrls[] = {
    {"PlainHttp", "http://www.norvzederid.com/meeting/7"},
    {"OtherDomain", "https://meet.example/meeting/7"},
    {"LookAlikeDomain", "https://www.norvzederid.com.evil.example/meeting/7"},
    {"Blank", "https://www.norvzederid.com/meeting 7"},
    {"Quote", "https://www.norvzederid.com/\"-x"},
    {"LeadingDash", "-https://www.norvzederid.com/meeting/7"},
    {"FileUrl", "file:///etc/passwd"},
    {"Empty", ""},
};

class LyncUrlTest : public LyncMeetingTest, public ::testing::WithParamInterface<UrlCase> {};

// The invitees wait on for a meeting whose address may be handed on.
TEST_P(LyncUrlTest, MeetingUrlOffTheAllowListStartsNothingAndKeepsTheInvitees) {
    ASSERT_TRUE(lync.ProcessLyncRequest("me@x.example", "sip:a@x.example"));
    lync.OnZederidInfo("7", "started", GetParam().url, "host");
    EXPECT_TRUE(starts.empty());
    EXPECT_TRUE(log.handler().Contains("no invitations go to it", norv::log::WARN));

    // Without a usable address a new request asks the web UI again.
    ASSERT_TRUE(lync.ProcessLyncRequest("me@x.example", "sip:b@x.example"));
    // The count includes the first request's question; the second one shows that the refused
    // report did not leave a meeting running.
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_TRUE(starts.empty());

    lync.OnZederidInfo("7", "started", kUrl, "host");
    EXPECT_EQ(starts, std::vector<std::vector<std::string>>{Start("sip:a@x.example,sip:b@x.example,")});
}

INSTANTIATE_TEST_SUITE_P(Cases, LyncUrlTest, ::testing::ValuesIn(kRefusedUrls),
                         [](const ::testing::TestParamInfo<UrlCase>& info) { return info.param.name; });

TEST_F(LyncMeetingTest, SubdomainsOfTheServiceAndTheirPortsAreMeetingUrls) {
    // The scheme matches in either case, and the domain itself, a subdomain and an explicit port
    // are accepted.
    for (const char* url : {"https://eu.norvzederid.com/m/1", "HTTPS://norvzederid.com:8443/m?x=1"})
        EXPECT_TRUE(lync.IsMeetingUrl(url)) << url;
}

// An invitation program that a user other than this one may change (in a
// folder such as /tmp) would run their code as this user: it is not started,
// and a WARN line says why.
TEST_F(LyncMeetingTest, AnInvitationProgramOthersMayChangeIsNotStarted) {
    // Handing a file to a group the process is not in takes privilege on Linux, so the row that
    // uses this id can only be set up by a run that has it.
    const gid_t notOurs = ::getegid() + 1;
    // Program and folder are judged separately: 0757 lets others write the program, and 0775 lets
    // its group do so. In a 0777 folder others could replace the program, though its own 0755
    // keeps them from writing to it.
    const struct {
        const char* name;
        mode_t folderMode;
        mode_t programMode;
        bool groupNotOurs;  // the program's and its folder's group
        bool started;
    } cases[] = {
        {"private folder, program only its owner may write", 0700, 0755, false, true},
        {"program anyone may write", 0700, 0757, false, false},
        {"program another group may write", 0750, 0775, true, false},
        {"folder anyone may write", 0777, 0755, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string folder = dir.path() + "/bin";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const std::string invitations = folder + "/DizeVuzar";
        dir.Write("bin/DizeVuzar", "#!/bin/sh\n");
        if (c.groupNotOurs) {
            ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), notOurs), 0);
            ASSERT_EQ(::chown(invitations.c_str(), ::geteuid(), notOurs), 0);
        }
        // Modes given at creation are cut by the umask, so chmod sets the exact bits the row
        // needs.
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        ASSERT_EQ(::chmod(invitations.c_str(), c.programMode), 0);
        // The fixture lives through all the rows, so what the previous one recorded must go before
        // this one is judged.
        starts.clear();
        log.Clear();

        LyncMeeting planted{Ask(), {"norvzederid.com"}, invitations};
        planted.OnZederidInfo("7", "started", kUrl, "host");
        // True even in the rows where the program is not started: the result reports on the
        // request, and only starts and the log show the refusal.
        EXPECT_TRUE(planted.ProcessLyncRequest("me@x.example", "sip:a@x.example"));
        const std::string refused =
            "[lync] " + invitations + " is not started: users other than this one may change it";
        if (c.started) {
            EXPECT_EQ(starts, (std::vector<std::vector<std::string>>{{invitations, "sip:a@x.example", kUrl}}));
            EXPECT_FALSE(log.Contains(refused)) << log.Dump();
        } else {
            EXPECT_TRUE(starts.empty());
            EXPECT_TRUE(log.Contains(refused, norv::log::WARN)) << log.Dump();
        }
    }
}

}  // namespace
