/*
 * Takes the client process from its first service to its last: RunNorvShare hands the steps object
 * to RunSteps, which performs start-up, the GUI loop and teardown in one straight sequence. A
 * Built record goes along with it. A flag is set just before its service is started and cleared
 * just before that service is released, so when an exception arrives, ReleaseAfterFailure knows
 * what is still up. Redact serves two routes: shortened masks for log lines, and masks of equal
 * length that can overwrite argv in place.
 */
#include "app/RunNorvShare.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "app/CommandLineOptions.h"
#include "app/IProcessSteps.h"
#include "log/Log.h"
#include "log/SecretNames.h"

namespace {

const char kTitle[] = "Norv Zederid";

// Masks the value of every name=value pair in text (pairs split at '&' or ';'):
// with "***", or with one '*' for each of its bytes when keepLength.
std::string MaskPairs(const std::string& text, bool all, bool keepLength) {
    // Text outside the masked values, separators included, is copied unchanged. With all set,
    // "a=1&b=22" becomes "a=***&b=***", or "a=*&b=**" when keepLength is set.
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("&;", start);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(start, end - start);
        // The first '=' ends the name, so in "k=x=y" the whole "x=y" counts as the value.
        const std::size_t eq = pair.find('=');
        if (eq != std::string::npos && (all || IsSecretName(pair.substr(0, eq)))) {
            out += pair.substr(0, eq + 1) + (keepLength ? std::string(pair.size() - eq - 1, '*') : "***");
        } else {
            out += pair;
        }
        if (end == text.size()) break;
        out += text[end];
        start = end + 1;
    }
    return out;
}

std::string Redact(const std::string& arg, bool keepLength) {
    const std::size_t query = arg.find('?');
    if (arg.find("://") != std::string::npos && query != std::string::npos) {
        std::string out = arg.substr(0, query + 1);
        const std::size_t fragment = arg.find('#', query);
        // Without a '#', fragment is npos and the count becomes huge; substr then stops at the end
        // of the string, which is the wanted range.
        out += MaskPairs(arg.substr(query + 1, fragment - query - 1), true, keepLength);
        if (fragment != std::string::npos) out += arg.substr(fragment);
        return out;
    }
    return MaskPairs(arg, false, keepLength);
}

// What was built, so that a failure releases exactly that.
struct Built {
    bool ioThread = false;
    bool threadPool = false;
    bool tunnelPool = false;
    bool controller = false;
    bool gui = false;
};

// Runs while an exception is being handled, so nothing a release throws may leave it.
void ReleaseAfterFailure(IProcessSteps& steps, Built& built) {
    // Reverse order of creation; each release on its own, so one failure does
    // not keep the I/O thread from being joined.
    auto guarded = [](auto&& fn) {
        try {
            fn();
        } catch (...) {
        }
    };
    if (built.gui) guarded([&] { steps.ReleaseGui(); });
    if (built.controller) guarded([&] { steps.ReleaseController(); });
    if (built.tunnelPool) guarded([&] { steps.StopTunnelPool(); });
    if (built.threadPool) guarded([&] { steps.StopThreadPool(); });
    if (built.ioThread) guarded([&] { steps.ReleaseIOThread(); });
    // With the flags cleared, a second call would release nothing.
    built = Built{};
}

// Lets exceptions through to RunNorvShare; built then tells how far the sequence came. Keep each
// flag next to the step it stands for when adding or moving steps.
void RunSteps(IProcessSteps& steps, const std::vector<std::string>& args, Built& built) {
    steps.InitAce();
    steps.CreateLogEngine();

    const bool loaded = steps.LoadConfiguration();

    const std::string temp = steps.FindTempFolder();
    std::string productFolder;
    std::string logsFolder;
    if (temp.empty()) {
        steps.ShowMessageBox("I can't find a temp directory. Logging is disabled", kTitle);
    } else {
        // The name is appended without a separator, so the temp path has to end in one: "/tmp/"
        // gives "/tmp/Olvarin".
        const std::string makerFolder = temp + "Olvarin";
        productFolder = makerFolder + "/Norv Zederid";
        logsFolder = productFolder + "/logs";
        // Parents come first, since each folder lies inside the one made before it.
        steps.MakeFolder(makerFolder);
        steps.MakeFolder(productFolder);
        steps.MakeFolder(logsFolder);

        // This value stands when InitLogs throws, so a session without a log still gets past the
        // level test below and can write dumps.
        int level = 4;
        try {
            level = steps.InitLogs(!loaded, logsFolder);
        } catch (const std::exception& e) {
            // Without a log this box is all the user gets: it says why.
            steps.ShowMessageBox(
                std::string("Failed to initialize logging. There will be no log from this session: ") + e.what(),
                kTitle);
            level = 4;
        }

        if (level > 2) {
            const auto disable = steps.IniValue("Norv_Settings", "DisableCrashDetectionAndDumpFiles");
            if (disable) LogDebug("Disabeling crash recobery and dump-dfile generation");
            // Only the exact text "yes" skips the dump set-up; an absent key or another value
            // leaves it on.
            if (!disable || *disable != "yes") steps.InitDumps(productFolder + "/dump");
        }
    }

    steps.LogSystemInformation();
    steps.EnsureTlsContext();

    // Set before the call, so a start that throws halfway is still followed by its release.
    // ReleaseIOThread must therefore cope with a start that did not complete; the same holds for
    // the steps flagged below.
    built.ioThread = true;
    steps.StartIOThread();

    LogInfo("Started Windows Client procId %d", static_cast<int>(::getpid()));
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Numbering from 1 matches the positions in argv, because args lacks the program path.
        LogInfo("CMD line arg %d - %s", static_cast<int>(i + 1), RedactArgument(args[i]).c_str());
    }
    CommandLineOptions options;
    options.Parse(args);

    steps.SetLaunchUrl(options.url());

    const bool settingsSkipUpdate = steps.ReadAllSettings();
    // Either source can turn skipping on, and neither can cancel the other: the ini value is used
    // only when the command line did not ask for it.
    if (!options.SkipUpdate()) options.SkipUpdate(settingsSkipUpdate);

    built.threadPool = true;
    steps.StartThreadPool(7);

    // Sharing sessions of the controller start the tunnel's pool.
    built.tunnelPool = true;
    built.controller = true;
    steps.CreateController();
    built.gui = true;
    steps.CreateGui();

    steps.LogNetworkInterfaces();
    // logsFolder is still empty when no temp folder was found, and the video settings then get an
    // empty log path.
    steps.ReadVideoSettings(logsFolder.empty() ? std::string() : logsFolder + "/Video_Logs.log");
    steps.ReadVoipSettings();

    const auto crash = steps.IniValue("QA", "Crash");
    const bool qaCrash = crash && *crash == "yes";

    steps.AttachGui();

    LogInfo("Norv Zederid Windows plugin version %s is entering operational state. This version was compiled at %s at %s.",
            steps.ProgramVersion().c_str(), __DATE__, __TIME__);

    if (qaCrash) {
        NORV_LOG(norv::log::WARN, norv::log::GENERAL)
            << "RunNorvShare: I will now crash, as configured by QA ini-file setting.";
        steps.Crash();
    }

    steps.RunGui(options);

    // Reached only when the GUI loop returned without an exception; a failed run leaves the
    // launcher alone.
    steps.RelaunchLauncherSwap();
    steps.StopScreenShareConnectors();
    steps.CloseController();
    // Cleared first: if the release itself throws, the failure path does not call it a second
    // time.
    built.gui = false;
    steps.ReleaseGui();
    built.controller = false;
    steps.ReleaseController();
    // The controller has to be gone by now, as its sharing sessions are what start this pool.
    built.tunnelPool = false;
    steps.StopTunnelPool();
    built.threadPool = false;
    // Waits for the pool's tasks, the call's hang-up among them: a call whose
    // SIP runs over the client transport needs it until the peer has
    // answered the BYE (or the exit's short wait has given up on it).
    steps.StopThreadPool();
    steps.ResetClientTransport();
    built.ioThread = false;
    steps.ReleaseIOThread();
}

void ReportFailure(const std::string& text) {
    // Passed through "%s" because the text may contain percent signs, which must not be read as
    // format directives.
    LogError("%s", text.c_str());
    // The failure may come before any log file exists.
    std::fprintf(stderr, "Norv_Zederid: %s\n", text.c_str());
}

}  // namespace

std::string RedactArgument(const std::string& arg) { return Redact(arg, false); }

void HideSecretArguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // The terminating zero is neither counted nor copied; the old one stays valid because the
        // text keeps its length.
        const std::size_t size = std::strlen(argv[i]);
        const std::string hidden = Redact(std::string(argv[i], size), true);
        // The same length: the kernel shows the area the arguments had.
        if (hidden.size() == size) std::memcpy(argv[i], hidden.data(), size);
    }
}

// Each handler releases the services before it reports, which works because the log engine is
// destroyed only further down. Separate handlers exist for thrown strings since they carry no
// what().
int RunNorvShare(IProcessSteps& steps, const std::vector<std::string>& args) {
    int status = kExitNormal;
    Built built;
    try {
        RunSteps(steps, args, built);
    } catch (const std::exception& e) {
        status = kExitStartupFailed;
        ReleaseAfterFailure(steps, built);
        ReportFailure(std::string("RunNorvShare exit with exception: ") + e.what());
    } catch (const std::string& text) {
        status = kExitStartupFailed;
        ReleaseAfterFailure(steps, built);
        ReportFailure("RunNorvShare exit with exception:" + text);
    } catch (const char* text) {
        status = kExitStartupFailed;
        ReleaseAfterFailure(steps, built);
        // Building a std::string from a null pointer is undefined, hence the test.
        ReportFailure(std::string("RunNorvShare exit with exception:") + (text ? text : ""));
    } catch (...) {
        status = kExitStartupFailed;
        ReleaseAfterFailure(steps, built);
        ReportFailure("RunNorvShare exit with unknown exception");
    }

    // From here on both outcomes share the same path, so these last steps also run when InitAce or
    // CreateLogEngine was the step that threw.
    LogDebug("NORV Zederid Closed. ProcId %d", static_cast<int>(::getpid()));
    steps.DestroyLogEngine();
    steps.FiniAce();
    steps.StopWatchdog();
    return status;
}
