#pragma once
// The Outlook add-in offer: whether a recent Outlook is installed without
// the service's add-in, and the current user's choice not to be asked again
// (bit 0x2 of "Flags" under Software\Olvarin\NorvZederid\Settings). Both
// live in the registry store; on a desktop without Outlook nothing is found
// and nothing is offered. Any thread may call these.

#include <string>

class iniFile;

namespace sswtl {

// supported: Outlook's major version (from the version block of the
// program its App Paths key names) is above 11. addinInstalled: the add-in
// is registered for the user or the machine, under either of its names.
void IsOutlookInstalled(bool& supported, bool& addinInstalled);
// A supported Outlook without the add-in.
bool OutlookWantsAddIn();

// False once a prompt was shown in this process, or when the user chose
// not to be asked again.
bool ShouldPromptOutlookAddin();
// Stores the choice, keeping the other bits of "Flags"; true when written.
bool SetOutlookAddinPromptFlag(bool promptWanted);
// Marks the prompt as shown for the rest of the process.
void MarkOutlookAddinPromptShown();

// The add-in's download address: [Norv_Settings] outlook_addin_url when
// that is an https URL, else the service's own download.
std::string OutlookAddinDownloadUrl(const iniFile& ini);

namespace outlooktest {
// Forgets that a prompt was shown (tests run many in one process).
void ResetPromptShown();
}  // namespace outlooktest

}  // namespace sswtl
