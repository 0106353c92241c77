/*
 * Hosts the web UI in a child window and carries calls both ways between the page and the client.
 * LoadFlash settles the launch context, then either creates a movie itself or starts a browser, in
 * whose page OnDocumentComplete finds the movie. Requests from the page arrive through OnFlashCall
 * or OnScriptCall and meet in OnJSFlashCall, which hands them to the container handlers; calls to
 * the page leave through CallFunction and need swf_ to be set. Starting a helper or calling the
 * page can run other code that destroys this object, so such steps keep a copy of alive_ and test
 * it before touching a member again. The reported version strings belong to the process, not to
 * one control, and are guarded by a mutex.
 */
#include "controller/FlashControl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include <pugixml.hpp>

#include "app/CommandLineOptions.h"
#include "app/EnvironmentFunctions.h"
#include "app/ProcessSettings.h"
#include "app/ProgramVersion.h"
#include "controller/BrowserEmulation.h"
#include "controller/FlashContext.h"
#include "controller/InvokeXml.h"
#include "controller/MovieHostPeer.h"
#include "controller/UiRedact.h"
#include "gui/GuiMessages.h"
#include "gui/IGuiController.h"
#include "gui/OutlookAddin.h"
#include "gui/OutlookAddinDlg.h"
#include "gui/UpdaterSettings.h"
#include "gui/DetachedVideoWnd.h"
#include "gui/VideoWindows.h"
#include "log/LogFunctions.h"
#include "net/TlsContext.h"
#include "platform/ActiveWindow.h"
#include "platform/Fs.h"
#include "platform/MessageBox.h"
#include "platform/Shell.h"
#include "platform/Text.h"
#include "platform/TopLevelWindows.h"
#include "platform/VirtualMachine.h"
#include "platform/Window.h"
#include "utilities/IniFile.h"

namespace sswtl {

namespace {

// The movie's failure codes as the log has always shown them.
constexpr int kFail = static_cast<int>(0x80004005);
// The cast makes the code a negative int, so "%d" logs this one as -2147221164 and kFail as
// -2147467259.
constexpr int kClassNotRegistered = static_cast<int>(0x80040154);

// Guards the two strings below, which all controls in the process share. It is not recursive: code
// that holds it must not call GetFlashVersion, GetLatestPluginVersion or ResetReportedVersions.
std::mutex versionsMutex;
// Stays "unknown" until a container probe with arguments reports a version; ResetReportedVersions
// puts this same text back.
std::string flashVersion = "unknown";
// Empty until the page sends latestPluginVersion.
std::string latestPluginVersion;

// The C library's decimal conversion with the 32-bit long the web UI's
// numbers were made for.
int ToInt(const char* text) {
    // Read as 64 bits and then clamped, so a value too large for an int ends at the limit instead
    // of wrapping: "3000000000" gives 2147483647. Text that does not start with a number gives 0,
    // and "12.7" gives 12.
    const long long v = std::strtoll(text, nullptr, 10);
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// Documents of these requests carry the video password and never reach the log.
bool IsSecretRequest(const std::string& name) { return name == "setVideoCfg" || name == "getVideoCfg"; }


// The page host beside the client, unless others may change it (in a
// shared folder such as /tmp another user's program would run as ours); ""
// when it may not be started.
std::string WebHostBesideClient() {
    // The program is looked for beside the running module, not on the search path, and the check
    // gets the module's own path to compare it with. An empty result travels on to DefaultDeps,
    // which then leaves the helper's command line empty.
    const std::string path = plat::fs::ModuleDir() + "/norv-webhost";
    return MayStartHelperProgram(path, plat::fs::ModulePath(), "Web UI host: ") ? path : std::string();
}

// The authorities the client's settings added ([Security] CAfile and the
// certificates of CApath), as one file in the user's private temporary
// folder, named by its content: the page helper reads a single bundle file.
// "" when none were added or the file cannot be written.
std::string AddedAuthoritiesFile() {
    // With no added authorities the temporary folder is not even asked for, and the caller leaves
    // out the --ca-file option.
    const std::string pem = net::TlsContext::Instance().AddedAuthoritiesPem();
    const std::string temp = pem.empty() ? std::string() : plat::fs::TempDir();
    if (temp.empty()) return {};
    // The longest name fits: 20 characters of prefix, 16 hex digits, 4 of suffix and the closing
    // zero make 41 of the 48 bytes.
    char name[48];
    // Hashing the content gives the same authorities the same name, so repeated starts replace one
    // file instead of leaving a new one each time, while changed authorities get another name.
    std::snprintf(name, sizeof name, "webhost-authorities-%016zx.pem", std::hash<std::string>{}(pem));
    const std::string path = temp + name;
    plat::fs::ReplaceOptions options;
    options.durable = false;  // written again by the next start that needs it
    if (!plat::fs::ReplaceFile(path, pem.data(), pem.size(), options)) {
        // Copied at once, because the logging call may itself change errno before the text is
        // made.
        const int error = errno;
        LogWarning("Web UI host: cannot write the TLS authorities to %s: %s", path.c_str(), std::strerror(error));
        return {};
    }
    // A full path, as it becomes the value of the helper's --ca-file option.
    return path;
}

}  // namespace

// Builds the dependencies of the running client; a caller that wants other parts can fill a Deps
// itself and pass it to the constructor. A helper path given here is used as it stands, while an
// empty one is looked up beside the client.
FlashControl::Deps FlashControl::DefaultDeps(const std::shared_ptr<IGuiController>& controller, std::string helper) {
    Deps deps;
    norv::webui::PeerOptions peer;
    if (helper.empty()) helper = WebHostBesideClient();
    peer.argv = {std::move(helper)};
    // The helper opens pages of the service domains only, and the locally
    // configured web UI address.
    for (const std::string& domain : FlashContext::ServiceDomains(iniFile::Instance()))
        peer.argv.push_back("--allow-domain=" + domain);
    // A locally configured address need not lie in a service domain, so it is allowed by its own
    // prefix; without this the helper would not open it.
    const std::string flashPath = process_settings::GetFlashPath();
    if (!flashPath.empty()) peer.argv.push_back("--allow-prefix=" + flashPath);
    const UpdaterSettings updater = UpdaterSettings::FromIni(iniFile::Instance());
    // The service's pages may come from the client's own authorities, as its
    // other https requests do.
    const std::string authorities = AddedAuthoritiesFile();
    // The options are added even if the helper's path is empty; the check of the first element
    // further down then drops the whole list.
    if (!authorities.empty()) peer.argv.push_back("--ca-file=" + authorities);
    deps.installAddress = updater.flashDownloadPage;
    // A host refused above is as good as none.
    if (peer.argv.front().empty()) peer.argv.clear();
    // The command line has to be complete by here, since both factories are built from the same
    // options.
    deps.movies = std::make_shared<norv::webui::PeerMovieFactory>(peer);
    deps.browsers = std::make_shared<norv::webui::PeerBrowserFactory>(peer);
    deps.messageBox = [](plat::ui::WindowId owner, const std::string& text, const std::string& caption,
                         bool okCancel) {
        return plat::ui::MessageBox(owner, text, caption, okCancel ? plat::ui::Buttons::OkCancel : plat::ui::Buttons::Ok);
    };
    deps.quit = [](int code) { plat::ui::PostQuit(code); };
    deps.isVirtualMachine = [] { return plat::vm::IsVirtualMachine(); };
    deps.outlookWantsAddIn = [] { return OutlookWantsAddIn(); };
    deps.promptOutlookAddin = [](plat::ui::WindowId owner) {
        if (ShouldPromptOutlookAddin()) COutlookAddinDlg(OutlookAddinDownloadUrl(iniFile::Instance())).DoModal(owner, 0);
    };
    // The callbacks below hold the controller weakly: they do not keep it alive, and once it is
    // gone they do nothing or fall back to a default.
    std::weak_ptr<IGuiController> weak = controller;
    deps.containerProbed = [weak] {
        if (auto c = weak.lock()) c->OnContainerProbed();
    };
    deps.videoCoordinates = [weak](int x, int y, int w, int h) {
        if (auto c = weak.lock()) c->VideoCoordinates(x, y, w, h);
    };
    deps.programVersion = [] { return GetProgramVersion(); };
    deps.pluginPort = [weak] {
        // The controller's port comes first. If the controller is gone or names no port, the
        // process-wide port text is used, so the page still gets an answer.
        auto c = weak.lock();
        const std::string port = c ? c->PluginPort() : std::string();
        return port.empty() ? GetPluginPortString() : port;
    };
    deps.languageCode = [] { return GetLanguageCode(); };
    deps.controller = controller;
    return deps;
}

// The returned function fits the factory type that the controller side expects. Each call builds a
// fresh set of dependencies and so looks for the helper again.
FlashControlFactory FlashControl::Factory() {
    return [](const std::shared_ptr<IGuiController>& controller, CommandLineOptions* options,
              plat::ui::WindowId baseParent) -> std::unique_ptr<IFlashControl> {
        return std::make_unique<FlashControl>(DefaultDeps(controller), options, baseParent);
    };
}

FlashControl::FlashControl(Deps deps, CommandLineOptions* options, plat::ui::WindowId baseParent)
    : deps_(std::move(deps)),
      options_(options),
      baseParent_(baseParent),
      lync_([this](const std::string& account) {
                // Lets lync_ start a meeting through the page without knowing the movie. It
                // answers false while no movie is set, so lync_ can tell that the request did not
                // reach the page.
                return CallFunction("ProcessLyncRequest", "startNewZederid", account, "string");
            },
            FlashContext::ServiceDomains(iniFile::Instance())) {
    LogDebug("FlashControl %llu", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(this)));
}

// The flag is cleared before Close, so a method of this object that is still waiting further up
// the stack finds it false when it resumes and returns without touching members. Those methods
// hold their own shared copy of the flag, which outlives the object.
FlashControl::~FlashControl() {
    LogDebug("~FlashControl %llu", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(this)));
    *alive_ = false;
    Close();
}

// Creates the window once. A second call returns the existing window and ignores its parent and
// rectangle; after Close a new window can be made.
plat::ui::WindowId FlashControl::Create(plat::ui::WindowId parent, const plat::Rect& rect) {
    if (window_) return window_;
    plat::ui::WindowSpec spec;
    spec.className = kWindowName;
    spec.title = kWindowName;
    spec.parent = parent;
    spec.rect = rect;
    spec.style = plat::ui::kStyleChild | plat::ui::kStyleVisible;
    // parent_ is kept because restore, minimise, quit and reload requests all go to that window
    // rather than to this one.
    parent_ = parent;
    window_ = plat::ui::Create(spec, this);
    CreateVideoWindows();
    return window_;
}

// The browser's page comes first, then the movie's window, then our own. The result is 0 when none
// of them exists.
plat::ui::WindowId FlashControl::FocusWindow() const {
    // The page's window lies in ours but belongs to the helper: typing
    // reaches it only with the focus on it.
    plat::ui::WindowId page = m_pWebBrowser2 ? m_pWebBrowser2->Window() : 0;
    if (!page && swf_) page = swf_->Window();
    return page ? page : window_;
}

// Does nothing before Create or after Close. The page's window does not follow ours by itself, so
// the movie and browser are fitted to the new width and height explicitly.
void FlashControl::Resize(const plat::Rect& rect) {
    if (!window_) return;
    plat::ui::Place(window_, rect, plat::ui::ZOrder::Keep, plat::ui::kPlaceNoActivate);
    const int w = static_cast<int>(rect.Width());
    const int h = static_cast<int>(rect.Height());
    if (swf_) swf_->Fit(w, h);
    if (m_pWebBrowser2) m_pWebBrowser2->Fit(w, h);
}

void FlashControl::Close() {
    // The movie and browser end their helper; its window goes with it.
    swf_.reset();
    m_pWebBrowser2.reset();
    const plat::ui::WindowId window = window_;
    // Cleared before Destroy, so code that runs during the destruction sees the control as closed,
    // and a second Close finds no window left to destroy.
    window_ = 0;
    if (window) {
        LogInfo("OnDestroy killing TIMER_ID_PROMPT_OUTLOOK_ADDIN  %llu", static_cast<unsigned long long>(window));
        plat::ui::KillTimer(window, TIMER_ID_PROMPT_OUTLOOK_ADDIN);
        plat::ui::Destroy(window);
    }
}

// An empty result means the message was not handled here; 0 means it was.
std::optional<std::intptr_t> FlashControl::OnMessage(plat::ui::WindowId, plat::ui::Message& m) {
    // Cleared before the video windows close with this window.
    if (m.id == plat::ui::kMsgDestroy) window_ = 0;
    // The video part sees each message first, and one it handles does not reach the cases below.
    if (auto handled = OnVideoMessage(m)) return handled;
    switch (m.id) {
        case plat::ui::kMsgSize: {
            // The size comes packed in one value, width in the low 16 bits and height in the next
            // 16: 0x02580320 is 800 wide (0x320) and 600 high (0x258).
            const int w = static_cast<int>(m.lparam & 0xFFFF);
            const int h = static_cast<int>((m.lparam >> 16) & 0xFFFF);
            if (swf_) swf_->Fit(w, h);
            if (m_pWebBrowser2) m_pWebBrowser2->Fit(w, h);
            return 0;
        }
        case plat::ui::kMsgTimer:
            if (m.wparam == static_cast<std::uintptr_t>(TIMER_ID_PROMPT_OUTLOOK_ADDIN)) {
                LogInfo("OnTimer killing TIMER_ID_PROMPT_OUTLOOK_ADDIN  %llu", static_cast<unsigned long long>(window_));
                // The prompt is shown once for each time the timer is set. Killing the timer first
                // keeps it from firing again while the modal prompt is open.
                plat::ui::KillTimer(window_, TIMER_ID_PROMPT_OUTLOOK_ADDIN);
                // Last: the modal prompt may outlive this control.
                if (deps_.promptOutlookAddin) deps_.promptOutlookAddin(plat::ui::ActiveWindow());
            }
            return 0;
        case plat::ui::kMsgDestroy:
            window_ = 0;
            return 0;
        default:
            return std::nullopt;
    }
}

// Loads or reloads the web UI. A context that is not empty wins; otherwise the launch URL fills
// one; with neither, it holds just the user's language. The result is kept in context_ and decides
// the address, and the options then choose between browser and movie.
void FlashControl::LoadFlash(const LaunchContext& context) {
    LogDebug("FlashControl::LoadFlash");
    FlashContext fc(context);
    if (fc.IsEmpty()) {
        const std::string url = options_ ? options_->url() : std::string();
        if (!url.empty()) {
            // Set before the URL is parsed, so it remains even when the URL cannot be split, in
            // which case ParseLaunchUrl changes nothing and loading goes on with what the context
            // holds.
            fc.ApplyCampaign(process_settings::UtmCampaign());
            LogDebug("Loading flash using URL cmd param: %s", RedactUiText(url).c_str());
            if (!fc.ParseLaunchUrl(url)) LogDebug("Loading flash using URL failed, proceed with context");
            // Invitees are taken over just on this road: when a context was passed in, or there is
            // no launch URL, the option is not read.
            if (!options_->lync_buddy().empty()) {
                lync_.AddPendingInvitees(options_->lync_buddy());
                LogDebug("[lync] Store lync buddies %s for invitation.", options_->lync_buddy().c_str());
            }
        } else {
            fc.SetSessionParam("localization", deps_.languageCode ? deps_.languageCode() : std::string());
        }
    } else {
        LogDebug("Loading flash from context");
    }
    // Must come before either road below: CreateBrowser builds its address from context_, and
    // OnContainerProbe sends its XML to the page.
    context_ = fc.ToLaunchContext();

    // Missing options count as a choice of the browser.
    if (!options_ || options_->UseIE()) {
        CreateBrowser();
        return;
    }

    // The old movie, and with it its helper, goes before a new one is started.
    swf_.reset();
    // The windows are served while the host starts: this control may be
    // closed or gone by the time it has.
    auto alive = alive_;
    // Remembers whether there was a window at the start. A window that has vanished since means
    // the control was closed, while a control that had none from the beginning may go on.
    const plat::ui::WindowId host = window_;
    std::unique_ptr<plat::webui::Movie> movie = deps_.movies ? deps_.movies->Create(window_, this) : nullptr;
    // The flag is tested first, because window_ is a member and must not be read once the object
    // is gone.
    if (!*alive || (host && !window_)) return;
    if (!movie) {
        LogWarning("Loading Flash control failed, error %d", kClassNotRegistered);
        // Given up because the program ends: nothing to tell.
        if (plat::ui::QuitQueued()) return;
        InstallMessageAndQuit(window_);
        return;
    }
    // Says that a movie object exists, not that its address loaded: it stays true when LoadMovie
    // fails below.
    flashLoaded_ = true;
    movie->SetWindowed();
    if (window_) {
        const plat::Rect client = plat::ui::ClientRect(window_);
        movie->Fit(static_cast<int>(client.Width()), static_cast<int>(client.Height()));
    }
    movie->SetBackgroundColor(0);
    // Handed over before loading starts, because calls from the page can be answered or relayed
    // only through swf_.
    swf_ = std::move(movie);
    const std::string url = fc.GetSwfUrl();
    LogInfo("Loading Norv.swf from %s", RedactUiText(url).c_str());
    // A failed load is just logged: the movie object stays in place and neither the install
    // message nor a quit follows.
    if (!swf_->LoadMovie(url)) {
        LogWarning("Loading Norv Zederid Flash failed, error %d", kFail);
        return;
    }
    LogDebug("Loading Norv Zederid Flash successful");
}

void FlashControl::CreateBrowser() {
    int major = 0;
    int minor = 0;
    // The version decides only whether the emulation setting is updated. With an unreadable
    // version or one below 8 the browser is still created.
    if (GetBrowserVersion(major, minor) != 0 || major < 8) {
        LogWarning("IE version is %d.%d", major, minor);
    } else {
        UpdateBrowserEmulation(major);
    }
    // Without the browser program the window stays empty, as when any
    // other step fails: no player is missing, so there is nothing to install.
    const std::string missing = deps_.browsers ? deps_.browsers->WhyMissing() : std::string();
    // Asked before creation to tell two failures apart: a missing browser program leaves the
    // window empty and the client running, while a browser that could not be created leads to the
    // install message and quit.
    if (!missing.empty()) {
        LogWarning("Web UI host: %s", missing.c_str());
        LogDebug("Failed to create browser object, error %x", static_cast<unsigned>(kFail));
        LogError("Failed to initialize ");
        return;
    }
    // The windows are served while the host starts: this control may be
    // closed or gone by the time it has.
    auto alive = alive_;
    const plat::ui::WindowId host = window_;
    std::unique_ptr<plat::webui::Browser> browser = deps_.browsers ? deps_.browsers->Create(window_) : nullptr;
    // As in LoadFlash, the flag comes before any member. On this return the new browser is still a
    // local, so it is released here.
    if (!*alive || (host && !window_)) return;
    m_pWebBrowser2 = std::move(browser);
    if (!m_pWebBrowser2) {
        LogDebug("Failed to create browser object, error %x", static_cast<unsigned>(kFail));
        LogError("Failed to initialize ");
        // Given up because the program ends: nothing to tell.
        if (plat::ui::QuitQueued()) return;
        // Nothing could show the web UI: say so rather than leave an empty window.
        InstallMessageAndQuit(plat::ui::ActiveWindow());
        return;
    }
    if (window_) {
        const plat::Rect client = plat::ui::ClientRect(window_);
        m_pWebBrowser2->Fit(static_cast<int>(client.Width()), static_cast<int>(client.Height()));
    }
    m_pWebBrowser2->SetDropTarget(false);
    // Opens the gate in OnDocumentComplete. The flag and both handlers are in place before
    // Navigate, so neither the first page nor an early script call is missed.
    browserSubscribed_ = true;
    m_pWebBrowser2->OnDocumentComplete([this](std::string url) { OnDocumentComplete(url); });
    m_pWebBrowser2->SetExternal([this](std::u16string name, std::u16string args, int argc, bool lastIsString) {
        return OnScriptCall(name, args, argc, lastIsString);
    });
    const bool silent = process_settings::SilentBrowser();
    LogDebug("Silent browser is set to %s", silent ? "TRUE" : "FALSE");
    m_pWebBrowser2->SetSilent(silent);
    // The address is built from the stored context, not from a parameter, so LoadFlash must have
    // set context_ by now.
    const std::string url = FlashContext(context_).GetEmbedUrl();
    if (!m_pWebBrowser2->Navigate(url)) {
        LogDebug("Navigate failed, error %x %s", static_cast<unsigned>(kFail), RedactUiText(url).c_str());
        LogError("Failed to initialize ");
    }
}

// Called for each finished page until the movie is found. Pages whose file name does not match are
// passed over and listening goes on.
void FlashControl::OnDocumentComplete(const std::string& url) {
    if (!browserSubscribed_ || !m_pWebBrowser2) return;
    // A page to wait on, not a page without the movie: the window stays up
    // and a later page can still bring the movie.
    if (url == plat::webui::kWaitingPageUrl) {
        LogInfo("The web UI page did not load; the web page host shows its waiting page");
        return;
    }
    // Compared in lower case and by the last path part: ".../ui/Embed.html?x=1" becomes
    // "embed.html?x=1", which contains "embed" and so is searched for the movie. A folder called
    // "embed" alone does not match.
    const std::string lower = plat::text::AsciiLower(url);
    const std::size_t slash = lower.find_last_of("/\\");
    const std::string file = slash == std::string::npos ? lower : lower.substr(slash + 1);
    if (file.find("embed") == std::string::npos && file.find("norv.html") == std::string::npos) return;
    auto alive = alive_;
    std::unique_ptr<plat::webui::Movie> movie = m_pWebBrowser2->FindMovieInPage(this);
    // The search may let other code run, so both the object and its browser have to be still
    // there.
    if (!*alive || !m_pWebBrowser2) return;
    if (movie) {
        SetFlashObject(std::move(movie));
        // With the movie found, later pages in this browser are not examined, and so cannot lead
        // to the install message below.
        browserSubscribed_ = false;
        m_pWebBrowser2->OnDocumentComplete(nullptr);
        return;
    }
    // The right page finished but holds no movie, so the web UI cannot run: loading stops and the
    // client ends after the message.
    m_pWebBrowser2->Stop();
    InstallMessageAndQuit(plat::ui::ActiveWindow());
}

// Takes ownership of the movie found in the page and replaces the one held before. Null is ignored
// and leaves the current movie in place.
void FlashControl::SetFlashObject(std::unique_ptr<plat::webui::Movie> movie) {
    if (!movie) return;
    swf_ = std::move(movie);
    flashLoaded_ = true;
    swf_->SetBackgroundColor(0);
}

// The quit is requested after the box has been answered, with exit code 0. Callers return straight
// after this call.
void FlashControl::InstallMessageAndQuit(plat::ui::WindowId owner) {
    if (deps_.messageBox) deps_.messageBox(owner, kInstallMessage + deps_.installAddress, "", false);
    if (deps_.quit) deps_.quit(0);
}

// ---- the call channel

bool FlashControl::CallFunction(const std::string& label, const std::string& function, const std::string& value,
                                const std::string& type) {
    // Without a movie the call fails quietly; callers such as OnContainerProbe write their own
    // warning.
    if (!swf_) return false;
    // The call travels as an XML request; an empty one means it could not be built and counts as a
    // failed call.
    const std::string request = norv::webui::BuildInvoke(function, value, type);
    if (request.empty()) {
        LogError("%s call failed %d", label.c_str(), kFail);
        return false;
    }
    std::u16string response;
    // The page may close this control during the call, so nothing after this line touches a
    // member. Callers that go on using the object must check alive_ themselves.
    const bool ok = swf_->CallFunction(plat::text::Utf8ToUtf16(request), &response);
    // Secrets in the answer (the context's session token, the video
    // password) stay out of the log.
    const std::string logged = norv::webui::BuildInvoke(
        function, label == "OnGetVideoCfg" ? std::string("***") : RedactUiText(value), type);
    LogDebug("%s call %s, reponse is %s", label.c_str(), logged.c_str(),
             RedactUiText(plat::text::Utf16ToUtf8(response)).c_str());
    if (!ok) {
        LogError("%s call failed %d", label.c_str(), kFail);
        return false;
    }
    return true;
}

void FlashControl::OnFlashCall(const std::u16string& request) {
    // No page input may end the client: whatever fails is logged and the
    // page's caller gets an error.
    auto alive = alive_;
    // The page's caller gets the error answer only when an exception was thrown; the early returns
    // in HandleFlashCall count as handled.
    try {
        HandleFlashCall(request);
        return;
    } catch (const std::exception& e) {
        LogError("OnFlashCall failed: %s", e.what());
    } catch (...) {
        LogError("OnFlashCall failed");
    }
    // The handler may have destroyed this object before it threw, so the flag is read before swf_.
    if (*alive && swf_) swf_->FailCall();
}

void FlashControl::HandleFlashCall(const std::u16string& request) {
    const std::string text = plat::text::Utf16ToUtf8(request);
    // From here two kinds of call go on: "FlashMessage" carries a request for the client, and a
    // name starting with "NorvSWF." is one the page sends to its own movie through us. Others are
    // dropped.
    const auto call = norv::webui::ParseInvoke(text);
    if (!call) return;
    if (call->name == "FlashMessage") {
        const auto message = norv::webui::FlashMessageOf(*call);
        OnJSFlashCall(message.request, message.arguments);
        return;
    }
    // The prefix is 8 characters long, hence the substr(8) below: "NorvSWF.setState" is relayed as
    // "setState". A shorter name simply compares unequal.
    if (call->name.compare(0, 8, "NorvSWF.") != 0 || !swf_) return;
    // Rebuilt from the decoded name: the raw text may spell the prefix with
    // character references, or carry it elsewhere first.
    const std::u16string shortened = plat::text::Utf8ToUtf16(norv::webui::RenameInvoke(text, call->name.substr(8)));
    std::u16string response;
    auto alive = alive_;
    const bool ok = swf_->CallFunction(shortened, &response);
    if (!*alive) return;
    LogDebug("Relayed back to flash: %s", RedactUiText(plat::text::Utf16ToUtf8(shortened)).c_str());
    if (!ok) {
        LogWarning("swf_->CallFunction failed %d", kFail);
        return;
    }
    // The relayed call may have dropped the movie, so swf_ is tested again. An empty response sets
    // no return value.
    if (!response.empty() && swf_) swf_->SetReturnValue(response);
}

long FlashControl::OnScriptCall(const std::u16string& name, const std::u16string& args, int argc,
                                bool lastIsString) {
    // The script must pass at least two arguments, the last of them a string; otherwise the call
    // is refused before the request is looked at.
    if (argc < 2 || !lastIsString) return plat::webui::kInvalidArgument;
    // Exceptions stop here and become an error code, so a faulty request reaches the script as a
    // failed call instead of ending the client.
    try {
        OnScriptFlashCall(name, args);
        return 0;
    } catch (const std::exception& e) {
        LogError("OnScriptFlashCall failed: %s", e.what());
    } catch (...) {
        LogError("OnScriptFlashCall failed");
    }
    return plat::webui::kCallFailed;
}

void FlashControl::OnScriptFlashCall(const std::u16string& name, const std::u16string& args) {
    // UTF-8 on this road too, so both roads hand on the same text.
    OnJSFlashCall(plat::text::Utf16ToUtf8(name), plat::text::Utf16ToUtf8(args));
}

void FlashControl::OnJSFlashCall(const std::string& name, const std::string& args) {
    LogInfo("OnJSFlashCall - funcName %s funcArgs %s", name.c_str(),
            IsSecretRequest(name) ? "***" : RedactUiText(args).c_str());
    // Parsed once for the handlers that take single values; the others receive the raw text. The
    // size is checked before parsing, so an oversized request costs no parse and leaves "parsed"
    // false.
    pugi::xml_document doc;
    const bool parsed =
        args.size() <= norv::webui::kMaxInvokeBytes && static_cast<bool>(doc.load_buffer(args.data(), args.size()));
    const pugi::xml_node arguments = doc.child("Arguments");
    // A missing child reads as empty text, and as 0 through "number". The "parsed" tests below
    // keep a broken document from being acted on as if it held such values.
    auto text = [&](const char* child) { return std::string(arguments.child(child).text().get()); };
    auto number = [&](const char* child) { return ToInt(arguments.child(child).text().get()); };

    if (name == "containerProbe") {
        OnContainerProbe(args);
    } else if (name == "videoCoordinates") {
        if (parsed) OnVideoCoordinates(number("x"), number("y"), number("width"), number("height"));
    } else if (name == "appCloseWarningMessage") {
        if (parsed) OnAppCloseWarningMessage(text("title"), text("message"));
    } else if (name == "quitApplication") {
        OnQuitApplication();
    } else if (name == "reloadFlash") {
        OnReloadFlash();
    } else if (name == "openUrl") {
        if (parsed) OnOpenUrl(text("url"));
    } else if (plat::text::AsciiEqualNoCase(name, "meetinginfo")) {
        // This name is matched in any letter case, so "MeetingInfo" arrives here too; the other
        // names must be spelled exactly.
        if (parsed) OnZederidInfo(text("zederidId"), text("status"), text("zederidUrl"), text("role"));
    } else if (name == "getVideoCfg") {
        OnGetVideoCfg(args);
    } else if (name == "setVideoCfg") {
        OnSetVideoCfg(args);
    } else if (name == "OnUserLoggedIn") {
        OnUserLoggedIn(args);
    } else if (name == "latestPluginVersion") {
        // A name that matches no branch has no effect beyond the log line at the top.
        OnLatestPluginVersion(args);
    }
}

// ---- container requests

void FlashControl::OnContainerProbe(const std::string& arguments) {
    // The page's first contact: it adjusts the meeting window, takes the reported version and then
    // answers with four calls back into the page.
    LogDebug("Flash probes for container");
    // From now on OnHostEnded asks for a reload when the host ends; before the first probe it does
    // not.
    containerProbed_ = true;
    // A launch URL that carried window parameters minimises the meeting window; otherwise it is
    // brought forward, leaving a detached video window alone.
    if (context_.windowParams) {
        if (parent_) plat::ui::Show(parent_, plat::ui::ShowCmd::Minimize);
    } else {
        RestoreAppWindow(false);
    }
    // The version is taken only if Arguments has at least one child, so a bare probe keeps the
    // earlier value. With children but no norvFlashVer, an empty version is stored.
    pugi::xml_document doc;
    if (arguments.size() <= norv::webui::kMaxInvokeBytes && doc.load_buffer(arguments.data(), arguments.size()) &&
        doc.child("Arguments").first_child()) {
        const std::string version = doc.child("Arguments").child("norvFlashVer").text().get();
        {
            // The inner block releases the lock before containerProbed runs; that callback may ask
            // for the version, which would deadlock on a lock still held.
            std::lock_guard<std::mutex> lock(versionsMutex);
            flashVersion = version;
        }
        LogDebug("Flash version from container probe - %s", version.c_str());
        if (deps_.containerProbed) deps_.containerProbed();
    }
    const std::string version = options_ && options_->SkipUpdate()
                                    ? std::string("L8.E.S.T")
                                    : (deps_.programVersion ? deps_.programVersion() : std::string());
    const bool vm = deps_.isVirtualMachine && deps_.isVirtualMachine();
    // Each entry owns its text, copied before the first call, so the answers stay valid and
    // consistent even if a call changes the context or ends this control.
    const struct {
        const char* function;
        std::string value;
        const char* warning;
    } answers[] = {
        {"containerResponse", context_.xml, "OnContainerProbe containerResponse falied"},
        {"containerVersion", version, "OnContainerProbe containerVersion falied"},
        {"pluginPort", deps_.pluginPort ? deps_.pluginPort() : std::string(), "OnContainerProbe pluginPort falied"},
        {"isVirtualMachine", vm ? "true" : "false", "OnContainerProbe virtualMachine falied"},
    };
    auto alive = alive_;
    // Sent in this order. A failed call is logged and the next one still goes out, but the loop
    // stops as soon as the control is gone.
    for (const auto& a : answers) {
        if (!CallFunction("OnContainerProbe", a.function, a.value, "string")) LogWarning("%s", a.warning);
        if (!*alive) return;
    }
}

void FlashControl::OnVideoCoordinates(int x, int y, int width, int height) {
    if (deps_.videoCoordinates) deps_.videoCoordinates(x, y, width, height);
}

void FlashControl::OnAppCloseWarningMessage(const std::string& title, const std::string& message) {
    // Just stored until ConfirmAppClose asks. A later message replaces the earlier one, and an
    // empty message means closing needs no question.
    closeWarningTitle_ = title;
    closeWarningMessage_ = message;
}

// True means the client may close: with no warning stored, with no way to ask, or when the user
// chose OK. Cancel, or any other result of the box, keeps it open.
bool FlashControl::ConfirmAppClose() {
    if (closeWarningMessage_.empty()) return true;
    if (!deps_.messageBox) return true;
    return deps_.messageBox(0, closeWarningMessage_, closeWarningTitle_, true) == plat::ui::kIdOk;
}

void FlashControl::ClearAppCloseWarning() {
    closeWarningTitle_.clear();
    closeWarningMessage_.clear();
}

// Posted instead of closing here, because this runs inside a call from the page, which should
// return before the window and movie are taken down.
void FlashControl::OnQuitApplication() { plat::ui::Post(parent_, plat::ui::Message{meeting::kCloseForGood, 0, 0, {}}); }

void FlashControl::OnHostEnded() {
    // One that never came up is left to the meeting window's load check,
    // so a host that can't show the page is not started again and again.
    if (!containerProbed_) return;
    LogError("The web UI's host ended; loading the web UI again");
    // The meeting window is asked to reload; this control does not restart the host itself, as it
    // is being called on behalf of the movie that just ended.
    plat::ui::Post(parent_, plat::ui::Message{meeting::kHostEnded, 0, 0, {}});
}

// Posted for the same reason as the quit request: reloading replaces the movie whose call is still
// running.
void FlashControl::OnReloadFlash() { plat::ui::Post(parent_, plat::ui::Message{meeting::kReload, 0, 1, {}}); }

void FlashControl::OnOpenUrl(const std::string& url) {
    // Only web pages: a file URL or a program name would start programs.
    if (!plat::shell::IsWebUrl(url)) {
        LogWarning("OnOpenUrl refused %s", RedactUiText(url).c_str());
        return;
    }
    plat::shell::OpenUrl(url);
}

void FlashControl::OnZederidInfo(const std::string& zederidId, const std::string& status,
                                 const std::string& zederidUrl, const std::string& role) {
    lync_.OnZederidInfo(zederidId, status, zederidUrl, role);
}

void FlashControl::OnUserLoggedIn(const std::string&) {
    // Without an Outlook that wants the add-in, or without the means to ask, no timer is started.
    if (!deps_.outlookWantsAddIn || !deps_.outlookWantsAddIn()) return;
    LogInfo("OnUserLoggedIn setting TIMER_ID_PROMPT_OUTLOOK_ADDIN hwnd %llu",
            static_cast<unsigned long long>(window_));
    // The prompt follows two seconds later through OnMessage, so this call from the page returns
    // first instead of waiting on a modal dialog. Without a window there is no timer and no
    // prompt.
    if (window_) plat::ui::SetTimer(window_, TIMER_ID_PROMPT_OUTLOOK_ADDIN, std::chrono::milliseconds(2000));
}

void FlashControl::OnLatestPluginVersion(const std::string& arguments) {
    pugi::xml_document doc;
    if (arguments.size() > norv::webui::kMaxInvokeBytes || !doc.load_buffer(arguments.data(), arguments.size()) ||
        !doc.child("Arguments").first_child())
        return;
    // Taken after parsing, so a large document does not hold up readers. Input that is too big,
    // broken or empty has returned already and leaves the old value.
    std::lock_guard<std::mutex> lock(versionsMutex);
    latestPluginVersion = doc.child("Arguments").child("version").text().get();
}

bool FlashControl::ProcessLyncRequest(const std::string& account, const std::string& contacts) {
    return lync_.ProcessLyncRequest(account, contacts);
}

// Returns a copy made under the lock, so the caller may keep it while another thread stores a new
// version.
std::string FlashControl::GetFlashVersion() {
    std::lock_guard<std::mutex> lock(versionsMutex);
    return flashVersion;
}

std::string FlashControl::GetLatestPluginVersion() {
    std::lock_guard<std::mutex> lock(versionsMutex);
    return latestPluginVersion;
}

// Puts both strings back to their starting values under one lock, so no reader meets a half-done
// reset.
void FlashControl::ResetReportedVersions() {
    std::lock_guard<std::mutex> lock(versionsMutex);
    flashVersion = "unknown";
    latestPluginVersion.clear();
}

// ---- windows

void FlashControl::Restore(plat::ui::WindowId window) {
    LogDebug("FlashControl::Restore");
    // A closed window has nothing to restore, and a hung one might not answer the requests below,
    // so both are left alone.
    if (!window || !plat::ui::IsWindow(window) || plat::ui::IsHung(window)) {
        LogDebug("FlashControl::Restore !IsWindow(hwnd) || IsHungAppWindow(hwnd) return");
        return;
    }
    plat::ui::Show(window, plat::ui::IsMinimized(window) ? plat::ui::ShowCmd::Restore : plat::ui::ShowCmd::Show);
    // The window passed in is the one shown, but the base parent, when there is one, is the window
    // that is raised and activated.
    const plat::ui::WindowId target = baseParent_ ? baseParent_ : window;
    if (plat::ui::ActiveWindow() == target) {
        LogDebug("FlashControl::Restore baseParent_ IS the hForeground");
    } else {
        LogDebug("FlashControl::Restore baseParent_ != hForeground");
        plat::ui::Place(target, std::nullopt, plat::ui::ZOrder::Top);
        LogDebug("FlashControl::Restore Try SetForegroundWindowd");
        // Activation may be refused, so it is tried twice at most; after that the failure is
        // logged and the caller is not told.
        if (plat::ui::Activate(target)) {
            LogDebug("FlashControl::Restore SetForegroundWindow success");
        } else {
            LogDebug("FlashControl::Restore SetForegroundWindow failed, try with attaching input threads");
            LogDebug("FlashControl::Restore Try SetForegroundWindow again");
            if (plat::ui::Activate(target)) {
                LogDebug("FlashControl::Restore second SetForegroundWindow success");
            } else {
                LogDebug("FlashControl::Restore third SetForegroundWindow failed again - I'm givving up");
            }
        }
    }
    // Runs on every path that gets this far, so the target is raised even if activation failed or
    // it was active already.
    plat::ui::Place(target, std::nullopt, plat::ui::ZOrder::Top);
}

plat::ui::WindowId FlashControl::UndockedVideoWindow() {
    // Gives 0 unless video windows exist, are undocked and have a detached window, so callers can
    // test the result directly.
    VideoWindows* video = Video();
    if (!video || video->IsDocked() || !video->Detached()) return 0;
    return video->Detached()->Window();
}

void FlashControl::RestoreAppWindow(bool includeDetached) {
    LogDebug("FlashControl::RestoreAppWindow");
    if (includeDetached) {
        // The detached video goes first and the meeting window last, so the meeting window is the
        // last one brought forward.
        if (const plat::ui::WindowId detached = UndockedVideoWindow()) Restore(detached);
    }
    Restore(parent_);
}

void FlashControl::MinimizeAppWindow(bool includeDetached) {
    if (includeDetached) {
        if (const plat::ui::WindowId detached = UndockedVideoWindow()) plat::ui::Show(detached, plat::ui::ShowCmd::Minimize);
    }
    // Tested here because Show is called directly; RestoreAppWindow needs no such test, as Restore
    // itself turns away a zero window.
    if (parent_) plat::ui::Show(parent_, plat::ui::ShowCmd::Minimize);
}

}  // namespace sswtl
