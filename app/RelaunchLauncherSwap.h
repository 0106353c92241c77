#pragma once
// At shutdown, a launcher downloaded by the updater replaces the installed
// one, but only when its detached signature ("NewLauncher.sig", a SHA-256
// signature over the whole file) verifies against the release signing key.
// Main thread only.

#include <string>

enum class LauncherSwapResult {
    NoNewLauncher,  // nothing was downloaded: nothing to say
    Replaced,
    Refused,  // unsigned, badly signed, or no key to check against
    Failed,   // verified, but the rename failed
};

// The built-in release signing key (PEM public key); empty until one is
// issued, which makes every swap and every update a refusal. The ini can name
// another (ReleaseSigningKey).
extern const char* const kLauncherSigningKey;

// folder: where "NorvLauncher" lives (the executable's folder). Logs a
// refusal or a failure at ERROR.
LauncherSwapResult RelaunchLauncherSwap(const std::string& folder, const std::string& publicKeyPem);
