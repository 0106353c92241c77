#pragma once
// What the updater's tests share: the window it reports to, on a thread of
// its own as the tray GUI's hidden window would be, recording every message
// and answering the progress-dialog requests with a recording "progress
// window"; an https server with a test CA, a release key of the test run and
// a private temporary folder; and the updater's environment built from them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/FlashPlayerProbe.h"
#include "gui/GuiMessages.h"
#include "gui/PackageInstaller.h"
#include "gui/Updater.h"
#include "platform/MessageQueue.h"
#include "support/HangLimit.h"
#include "support/HttpsTestServer.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/TestSigningKey.h"

namespace updatertest {

using plat::ui::WindowId;

// Waits for a condition of another thread's making; the bound only ends a
// hung test.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = testsupport::kHangLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class NotifyRecorder : private plat::ui::WindowHandler {
public:
    struct Seen {
        bool toProgress;  // else to the notify window
        std::uint32_t id;
        std::uintptr_t wparam;
        std::intptr_t lparam;
    };

    NotifyRecorder() {
        std::promise<void> made;
        thread_ = std::thread([this, &made] {
            notify_ = plat::ui::Create(this);
            progress_ = plat::ui::Create(this);
            made.set_value();
            plat::ui::RunLoop();
            plat::ui::Destroy(progress_);
            plat::ui::Destroy(notify_);
        });
        made.get_future().wait();
    }
    ~NotifyRecorder() {
        plat::ui::PostQuitTo(notify_, 0);
        thread_.join();
    }

    WindowId window() const { return notify_; }
    WindowId progressWindow() const { return progress_; }
    // Whose progress dialog "opens" on the open requests; none: they stay
    // unanswered. Returns once no call into the previous one is under way,
    // so that it may be destroyed (the client calls it on its own thread).
    void SetUpdater(Updater* updater) {
        std::lock_guard<std::mutex> lock(updaterMutex_);
        updater_ = updater;
    }
    // Runs on the recorder's thread before the dialog "opens".
    void OnOpen(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        onOpen_ = std::move(hook);
    }

    std::vector<Seen> Messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    int Count(std::uint32_t id, bool toProgress = false) const {
        int n = 0;
        for (const Seen& s : Messages()) n += s.id == id && s.toProgress == toProgress;
        return n;
    }
    // The ids that reached the notify window, in order.
    std::vector<std::uint32_t> NotifyIds() const {
        std::vector<std::uint32_t> ids;
        for (const Seen& s : Messages())
            if (!s.toProgress) ids.push_back(s.id);
        return ids;
    }
    bool WaitFor(std::uint32_t id, bool toProgress = false) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, testsupport::kHangLimit, [&] {
            for (const Seen& s : seen_)
                if (s.id == id && s.toProgress == toProgress) return true;
            return false;
        });
    }
    // The wparam of the first UPDATER_FINISHED; -1 when none came in time.
    int WaitFinished() const {
        if (!WaitFor(sswtl::tray::kUpdaterFinished)) return -1;
        for (const Seen& s : Messages())
            if (!s.toProgress && s.id == sswtl::tray::kUpdaterFinished) return static_cast<int>(s.wparam);
        return -1;
    }

private:
    std::optional<std::intptr_t> OnMessage(WindowId window, plat::ui::Message& m) override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(Seen{window == progress_, m.id, m.wparam, m.lparam});
            hook = onOpen_;
        }
        changed_.notify_all();
        const bool open = window == notify_ &&
                          (m.id == sswtl::tray::kOpenClientProgress || m.id == sswtl::tray::kOpenFlashProgress);
        if (open) {
            std::lock_guard<std::mutex> lock(updaterMutex_);
            if (updater_) {
                if (hook) hook();
                updater_->OnProgressWindowOpened(progress_);
            }
        }
        return 0;
    }

    std::thread thread_;
    WindowId notify_ = 0;
    WindowId progress_ = 0;
    std::mutex updaterMutex_;
    Updater* updater_ = nullptr;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Seen> seen_;
    std::function<void()> onOpen_;
};

// A probe that answers what the test says, for every question in turn.
class ScriptedFlashProbe : public FlashPlayerProbe {
public:
    explicit ScriptedFlashProbe(std::function<std::optional<std::uint32_t>()> answer) : answer_(std::move(answer)) {}
    std::optional<std::uint32_t> InstalledVersion() override { return answer_(); }

private:
    std::function<std::optional<std::uint32_t>()> answer_;
};

// Records the order of the process-level steps around the installer.
class Events {
public:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> All() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// The configured program, its start recorded among the events.
class RecordedInstaller : public ProgramInstaller {
public:
    RecordedInstaller(std::string program, Events& events) : ProgramInstaller(std::move(program)), events_(events) {}
    plat::shell::Started Install(const std::string& package, const std::string& launchUrl,
                                 const std::string& logPath) override {
        events_.Add("install");
        return ProgramInstaller::Install(package, launchUrl, logPath);
    }

private:
    Events& events_;
};

// A shell script that writes its arguments, one a line, to argsFile (whole,
// through a rename) and, when marker is given, creates that file too.
inline std::string WriteRecordingScript(const testsupport::TempDir& dir, const std::string& name,
                                        const std::string& argsFile, const std::string& marker = "") {
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile + ".part' && mv '" + argsFile +
                         ".part' '" + argsFile + "'\n";
    if (!marker.empty()) script += "touch '" + marker + "'\n";
    const std::string path = dir.Write(name, script);
    ::chmod(path.c_str(), 0755);
    return path;
}

// An https server of a test CA for "localhost", a release key and a private
// folder; the updater made from them reports to the recorder.
class UpdaterFixture : public ::testing::Test {
protected:
    UpdaterFixture() : leaf_(ca_.Issue("server")), server_(leaf_.certPath, leaf_.keyPath) {}

    void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }
    void TearDown() override {
        // The worker goes before the recorder it reports to, and after the
        // recorder's thread has let go of it.
        notify_.SetUpdater(nullptr);
        updater_.reset();
    }

    std::string Base() const { return "https://localhost:" + std::to_string(server_.port()); }

    virtual Updater::Environment Environment() {
        Updater::Environment env;
        // Nothing listens on port 1: a fall-back to the default fails fast.
        env.settings.defaultBase = "https://localhost:1";
        env.settings.domains = {"localhost"};
        env.settings.caFile = ca_.caPath();
        env.settings.releaseKey = key_.PublicPem();
        env.settings.flashInstallerUrl = "localhost:" + std::to_string(server_.port()) + "/flash/install";
        env.programVersion = "2.7.1.0";
        env.tempDir = temp_.path() + "/";
        env.flashProbe = std::make_shared<NoFlashPlayerProbe>();
        env.installer = std::make_shared<RecordedInstaller>(installerProgram_, events_);
        env.removeCrashFilter = [this] { events_.Add("remove crash filter"); };
        env.exitProcess = [this](int status) { events_.Add("exit " + std::to_string(status)); };
        env.tickCount = [] { return 1234u; };
        env.tellUser = [this](const std::string& text, const std::string& caption) { told_.Add(caption + ": " + text); };
        return env;
    }

    // notify: where it reports (0: the recorder).
    Updater& Make(const std::string& launch, bool skipUpdate = false, WindowId notify = 0) {
        notify_.SetUpdater(nullptr);
        updater_ = std::make_unique<Updater>(notify ? notify : notify_.window(), launch, skipUpdate, Environment());
        notify_.SetUpdater(updater_.get());
        return *updater_;
    }

    void ServeConfig(const std::string& text) { server_.SetBody("/swf/config.ini", text); }
    // A package and its signature at path ("/downloads/Norv_Zederid.msi" by
    // default).
    void ServeSigned(const std::string& path, const std::string& bytes) {
        server_.SetBody(path, bytes);
        server_.SetBody(path + ".sig", key_.Sign(bytes));
    }

    bool WaitEnded() {
        return Eventually([this] { return updater_ && !updater_->Running(); });
    }
    std::string Log() { return log_.handler().Dump(); }

    testsupport::LogCapture log_;
    testsupport::TestCa ca_;
    testsupport::TestCa::Leaf leaf_;
    testsupport::HttpsTestServer server_;
    testsupport::TestSigningKey key_;
    testsupport::TempDir temp_;
    testsupport::TempDir tools_;
    Events events_;
    // What the user was told, "caption: text" each.
    Events told_;
    std::string installerProgram_;
    NotifyRecorder notify_;
    std::unique_ptr<Updater> updater_;
};

}  // namespace updatertest
