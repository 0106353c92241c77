/*
 * Decides from the registry and a file version whether to offer the add-in, and stores the user's
 * choice. OutlookWantsAddIn looks at what is installed, ShouldPromptOutlookAddin at the stored
 * choice and at promptShown; neither calls the other. Opening a key yields a variant with either a
 * Key or a long error code, which is why the code keeps testing for long. Failed reads fall back
 * to a default: no Outlook, prompt allowed, or the built-in address.
 */
#include "gui/OutlookAddin.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <variant>

#include "controller/BrowserEmulation.h"
#include "log/LogFunctions.h"
#include "platform/Registry.h"
#include "platform/Shell.h"
#include "utilities/IniFile.h"

namespace sswtl {

namespace {

using plat::registry::Key;
using plat::registry::Root;

constexpr char kAppPath[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE";
// 64-bit Windows keeps the machine-wide keys of 32-bit programs under Wow6432Node, so a 32-bit
// Outlook is found here.
constexpr char kAppPathWow[] = "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE";
constexpr char kSettingsKey[] = "Software\\Olvarin\\NorvZederid\\Settings";
constexpr char kFlags[] = "Flags";
constexpr std::uint32_t kNoAddinPrompt = 0x2;
constexpr char kDefaultDownload[] = "https://www.norvzederid.com/downloads/NORVOutlookPlugin.exe";
constexpr std::size_t kMaxPathChars = 260;

// Atomic because several threads may read and set it. It is not stored, so a new process starts
// with false.
std::atomic<bool> promptShown{false};

// Only the key's presence counts; no value in it is read.
bool Opens(Root root, const char* path) {
    return std::holds_alternative<Key>(Key::Open(root, path, plat::registry::kQuery));
}

// The DWORD "Flags" of an open key; nothing when missing or of another type.
std::optional<std::uint32_t> ReadFlags(const Key& key) {
    const auto value = key.Query(kFlags);
    const auto* v = std::get_if<plat::registry::Value>(&value);
    if (!v || v->type != plat::registry::Type::Dword || v->data.size() != 4) return std::nullopt;
    // The bytes are stored lowest first: 02 01 00 00 gives 0x102. The length check above makes the
    // four indexes valid.
    return std::uint32_t{v->data[0]} | std::uint32_t{v->data[1]} << 8 | std::uint32_t{v->data[2]} << 16 |
           std::uint32_t{v->data[3]} << 24;
}

}  // namespace

void IsOutlookInstalled(bool& supported, bool& addinInstalled) {
    // Cleared first, so each early return below reports neither Outlook nor add-in.
    supported = false;
    addinInstalled = false;
    auto key = Key::Open(Root::CurrentUser, kAppPath, plat::registry::kQuery);
    // The user's entry goes before the machine's; the next place is tried only while the variant
    // holds an error code.
    if (std::holds_alternative<long>(key)) key = Key::Open(Root::LocalMachine, kAppPath, plat::registry::kQuery);
    if (std::holds_alternative<long>(key)) key = Key::Open(Root::LocalMachine, kAppPathWow, plat::registry::kQuery);
    if (std::holds_alternative<long>(key)) return;
    const auto value = std::get<Key>(key).Query("Path", kMaxPathChars);
    const auto* v = std::get_if<plat::registry::Value>(&value);
    if (!v || (v->type != plat::registry::Type::String && v->type != plat::registry::Type::ExpandString)) return;
    // A registry string may lack its closing null. strnlen stops at the first null or at the end
    // of the data, whichever comes first.
    std::string folder(reinterpret_cast<const char*>(v->data.data()),
                       strnlen(reinterpret_cast<const char*>(v->data.data()), v->data.size()));
    if (folder.empty()) return;
    // A folder of /opt/office gives /opt/office/OUTLOOK.EXE, and one that already ends in a slash
    // gets no second.
    if (folder.back() != '/') folder += '/';
    const auto version = ReadFileVersion(folder + "OUTLOOK.EXE");
    if (!version) return;
    // 12 is the first Outlook the add-in supports.
    supported = version->major > 11;
    // One key of the four is enough. The result does not depend on supported, so an old Outlook
    // can have the add-in too.
    addinInstalled = Opens(Root::CurrentUser, "Software\\Microsoft\\Office\\Outlook\\AddIns\\Olvarin.NorvAddin") ||
                     Opens(Root::LocalMachine, "Software\\Microsoft\\Office\\Outlook\\AddIns\\Olvarin.NorvAddin") ||
                     Opens(Root::CurrentUser, "Software\\Microsoft\\Office\\Outlook\\AddIns\\NorvAddin") ||
                     Opens(Root::LocalMachine, "Software\\Microsoft\\Office\\Outlook\\AddIns\\NorvAddin");
}

bool OutlookWantsAddIn() {
    bool supported = false;
    bool installed = false;
    IsOutlookInstalled(supported, installed);
    return supported && !installed;
}

bool ShouldPromptOutlookAddin() {
    if (promptShown) return false;
    const auto key = Key::Open(Root::CurrentUser, kSettingsKey, plat::registry::kQuery);
    // Without a settings key no choice was ever stored, so the prompt is allowed.
    if (std::holds_alternative<long>(key)) return true;
    const auto flags = ReadFlags(std::get<Key>(key));
    return !flags || (*flags & kNoAddinPrompt) == 0;
}

bool SetOutlookAddinPromptFlag(bool promptWanted) {
    std::uint32_t flags = 0;
    auto key = Key::Open(Root::CurrentUser, kSettingsKey,
                         plat::registry::kQuery | plat::registry::kSetValue | plat::registry::kCreateSub);
    if (std::holds_alternative<Key>(key)) {
        // Flags that are missing or not a DWORD count as 0, and the write below then replaces
        // them.
        flags = ReadFlags(std::get<Key>(key)).value_or(0);
    } else {
        key = Key::Create(Root::CurrentUser, kSettingsKey, false);
        if (std::holds_alternative<long>(key)) return false;
    }
    // From 0x5, refusing the prompt gives 0x7, and wanting it again gives 0x5 back.
    flags = promptWanted ? (flags & ~kNoAddinPrompt) : (flags | kNoAddinPrompt);
    return std::get<Key>(key).SetDword(kFlags, flags) == plat::registry::kSuccess;
}

void MarkOutlookAddinPromptShown() { promptShown = true; }

std::string OutlookAddinDownloadUrl(const iniFile& ini) {
    CString value;
    if (!ini.GetValue("Norv_Settings", "outlook_addin_url", value)) return kDefaultDownload;
    const std::string url = value.c_str();
    if (url.compare(0, 8, "https://") == 0 && plat::shell::IsWebUrl(url)) return url;
    LogWarning("outlook_addin_url is not an https address; the add-in downloads from %s", kDefaultDownload);
    return kDefaultDownload;
}

namespace outlooktest {
void ResetPromptShown() { promptShown = false; }
}  // namespace outlooktest

}  // namespace sswtl
