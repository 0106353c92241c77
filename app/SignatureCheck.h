#pragma once
// Detached signatures of downloaded programs and packages: nothing the
// client downloads is installed or run unless its signature verifies
// against the release signing key. The launcher swap at shutdown and the
// updater use the same check. Any thread may call these.

#include <string>

class iniFile;

// Ed25519 signatures, or RSA / ECDSA over SHA-256 for keys of those kinds.
// False for an empty or unreadable key, an empty signature or a mismatch.
bool VerifyDetachedSignature(const std::string& data, const std::string& signature, const std::string& publicKeyPem);

// Reads both files whole and checks them. On success the verified bytes go
// to verified when it is given, so a caller can use exactly what was checked.
bool VerifyFileSignature(const std::string& path, const std::string& signaturePath, const std::string& publicKeyPem,
                         std::string* verified = nullptr);

// The release key: the PEM file named by "release_key_file" in the ini's
// "Security" section, else the built-in key (kLauncherSigningKey). An
// unreadable file gives "" (a WARN line), which refuses every signature.
std::string ReleaseSigningKey(const iniFile& ini);
