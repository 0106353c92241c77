#include "app/SignatureCheck.h"

#include <fstream>

#include "app/RelaunchLauncherSwap.h"
#include "app/SignatureStream.h"
#include "log/Log.h"
#include "utilities/CString.h"
#include "utilities/IniFile.h"

namespace {

// Packages are large: one read of the whole file, not a byte at a time.
bool ReadAll(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    if (size < 0) return false;
    out.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    return static_cast<bool>(in.read(out.data(), size));
}

}  // namespace

bool VerifyDetachedSignature(const std::string& data, const std::string& signature, const std::string& publicKeyPem) {
    SignatureStream stream(signature, publicKeyPem);
    stream.Update(data.data(), data.size());
    return stream.Finish();
}

bool VerifyFileSignature(const std::string& path, const std::string& signaturePath, const std::string& publicKeyPem,
                         std::string* verified) {
    std::string data;
    std::string signature;
    if (!ReadAll(path, data) || !ReadAll(signaturePath, signature)) return false;
    if (!VerifyDetachedSignature(data, signature, publicKeyPem)) return false;
    if (verified) *verified = std::move(data);
    return true;
}

std::string ReleaseSigningKey(const iniFile& ini) {
    CString file;
    if (!ini.GetValue("Security", "release_key_file", file) || file.IsEmpty()) return kLauncherSigningKey;
    std::string pem;
    if (!ReadAll(file.c_str(), pem) || pem.empty()) {
        LogWarning("The release key file %s can't be read; no download will be trusted", file.c_str());
        return std::string();
    }
    return pem;
}
