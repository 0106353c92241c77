/*
 * Checks downloaded data against a detached signature and picks the key to check with. File
 * contents are read into memory and fed through a SignatureStream, whose Finish gives the verdict.
 */
#include "app/SignatureCheck.h"

#include "app/RelaunchLauncherSwap.h"
#include "app/SignatureStream.h"
#include "log/Log.h"
#include "platform/Fs.h"
#include "utilities/CString.h"
#include "utilities/IniFile.h"

bool VerifyDetachedSignature(const std::string& data, const std::string& signature, const std::string& publicKeyPem) {
    SignatureStream stream(signature, publicKeyPem);
    stream.Update(data.data(), data.size());
    return stream.Finish();
}

bool VerifyFileSignature(const std::string& path, const std::string& signaturePath, const std::string& publicKeyPem,
                         std::string* verified) {
    std::string data;
    std::string signature;
    // The data is read once and the same buffer is checked and handed out, so a file changed on
    // disk afterwards can't alter what the caller gets. On failure verified keeps its old
    // contents.
    if (!plat::fs::ReadAll(path, data) || !plat::fs::ReadAll(signaturePath, signature)) return false;
    if (!VerifyDetachedSignature(data, signature, publicKeyPem)) return false;
    if (verified) *verified = std::move(data);
    return true;
}

std::string ReleaseSigningKey(const iniFile& ini) {
    CString file;
    if (!ini.GetValue("Security", "release_key_file", file) || file.IsEmpty()) return kLauncherSigningKey;
    std::string pem;
    if (!plat::fs::ReadAll(file.c_str(), pem) || pem.empty()) {
        LogWarning("The release key file %s can't be read; no download will be trusted", file.c_str());
        // Does not fall back to the built-in key: a configured key that can't be read must not be
        // silently replaced by another.
        return std::string();
    }
    return pem;
}
