#include "launchers/sharemanager/ControlRegistry.h"

#include <cstdio>
#include <stdexcept>
#include <variant>
#include <vector>

#include "platform/Registry.h"

namespace norvsm {

const char kControlClassId[] = "CFF3F401-4DA6-48be-9F16-6066CFA9374C";

namespace {

namespace reg = plat::registry;

const char kClasses[] = "Software\\Classes\\";
const char kProgId[] = "NORVShareManager.IENorvExtension";
const char kProgIdVersion[] = "NORVShareManager.IENorvExtension.1";
const char kClassName[] = "IENorvExtension Class";
const char kAppId[] = "{B42A8D7E-0DC8-4A65-8E88-B4E27A55F187}";
const char kTypeLib[] = "{B25B54FB-82D7-4e7b-B350-7F305C750B33}";
// OLEMISC_RECOMPOSEONRESIZE | CANTLINKINSIDE | INSIDEOUT | ACTIVATEWHENVISIBLE | SETCLIENTSITEFIRST
const char kMiscStatus[] = "131473";

std::string ClassKey() { return std::string("CLSID\\{") + kControlClassId + "}"; }

// One key of the table: its path under Software\Classes, its default value
// (absent when hasDefault is false) and its named values.
struct Entry {
  std::string path;
  bool hasDefault = false;
  std::string defaultValue;
  std::vector<std::pair<std::string, std::string>> values;
};

std::vector<Entry> Table(const std::string& module) {
  const std::string cls = ClassKey();
  const std::string clsid = std::string("{") + kControlClassId + "}";
  return {
      {"AppID", false, "", {}},
      {std::string("AppID\\") + kAppId, true, "NORVShareManager", {}},
      {"AppID\\NORVShareManager.DLL", false, "", {{"AppID", kAppId}}},
      {kProgIdVersion, true, kClassName, {}},
      {std::string(kProgIdVersion) + "\\CLSID", true, clsid, {}},
      {kProgId, true, kClassName, {}},
      {std::string(kProgId) + "\\CLSID", true, clsid, {}},
      {std::string(kProgId) + "\\CurVer", true, kProgIdVersion, {}},
      {"CLSID", false, "", {}},
      {cls, true, kClassName, {{"AppID", kAppId}}},
      {cls + "\\ProgID", true, kProgIdVersion, {}},
      {cls + "\\VersionIndependentProgID", true, kProgId, {}},
      {cls + "\\Programmable", false, "", {}},
      {cls + "\\InprocServer32", true, module, {{"ThreadingModel", "Apartment"}}},
      {cls + "\\Control", false, "", {}},
      {cls + "\\ToolboxBitmap32", true, module + ", 102", {}},
      {cls + "\\MiscStatus", true, "0", {}},
      {cls + "\\MiscStatus\\1", true, kMiscStatus, {}},
      {cls + "\\TypeLib", true, kTypeLib, {}},
      {cls + "\\Version", true, "1.0", {}},
      {cls + "\\NORVSharePath", true, "", {}},
      {cls + "\\Implemented Categories", true, "", {}},
      // Safe for scripting, safe for initialising.
      {cls + "\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}", true, "", {}},
      {cls + "\\Implemented Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}", true, "", {}},
  };
}

// The type library and the two interfaces as data only: nothing here
// marshals calls between processes.
std::vector<Entry> TypeLibraryTable(const std::string& module) {
  std::vector<Entry> table{
      {std::string("TypeLib\\") + kTypeLib + "\\1.0", true, "NORVShareManager 1.0 Type Library", {}},
      {std::string("TypeLib\\") + kTypeLib + "\\1.0\\0\\linux64", true, module, {}},
      {std::string("TypeLib\\") + kTypeLib + "\\1.0\\FLAGS", true, "0", {}},
  };
  for (const auto& [iid, name] : {std::pair<Guid, const char*>{kIidIIENorvExtension, "IIENorvExtension"},
                                  std::pair<Guid, const char*>{kIidIIENorvExtensionUI, "IIENorvExtensionUI"}}) {
    const std::string key = "Interface\\" + GuidText(iid);
    table.push_back({key, true, name, {}});
    table.push_back({key + "\\TypeLib", true, kTypeLib, {{"Version", "1.0"}}});
  }
  return table;
}

void Add(const std::vector<Entry>& table, reg::Changes& changes) {
  for (const Entry& entry : table) {
    const std::string path = kClasses + entry.path;
    changes.CreateKey(path);
    if (entry.hasDefault) changes.SetString(path, "", entry.defaultValue);
    for (const auto& [name, value] : entry.values) changes.SetString(path, name, value);
  }
}

HRESULT Remove(const std::string& path) {
  const long rc = reg::Key::DeleteTree(reg::Root::CurrentUser, kClasses + path);
  return rc == reg::kFileNotFound ? kOk : FromWin32(rc);
}

// The key under the classes root: the user's classes hide the machine's.
reg::Key OpenClassesKey(const std::string& path) {
  for (reg::Root root : {reg::Root::CurrentUser, reg::Root::LocalMachine}) {
    auto opened = reg::Key::Open(root, kClasses + path, reg::kQuery | reg::kEnumerate);
    if (auto* key = std::get_if<reg::Key>(&opened)) return *key;
  }
  throw std::runtime_error("Can not open registry key");
}

}  // namespace

HRESULT RegisterControl(const std::string& modulePath) {
  // The class key is written afresh, as the original registrar's
  // ForceRemove did; all in one write, so that a failure keeps the
  // registration there was.
  reg::Changes changes;
  changes.DeleteTree(kClasses + ClassKey());
  Add(Table(modulePath), changes);
  Add(TypeLibraryTable(modulePath), changes);
  return FromWin32(changes.Apply(reg::Root::CurrentUser));
}

HRESULT UnregisterControl() {
  HRESULT first = kOk;
  const std::vector<std::string> trees{
      std::string("AppID\\") + kAppId,
      "AppID\\NORVShareManager.DLL",
      kProgIdVersion,
      kProgId,
      ClassKey(),
      std::string("TypeLib\\") + kTypeLib,
      "Interface\\" + GuidText(kIidIIENorvExtension),
      "Interface\\" + GuidText(kIidIIENorvExtensionUI),
  };
  for (const std::string& path : trees) {
    const HRESULT hr = Remove(path);
    if (first == kOk) first = hr;
  }
  return first;
}

std::string ReadControlRegistryValue(const std::string& classId, const std::string& keyName) {
  // The original's buffers: 255 characters of name with its NUL, 1024 bytes
  // of data; a longer one ends the enumeration with an error.
  constexpr std::size_t kMaxName = 254;
  constexpr std::size_t kMaxData = 1024;
  try {
    const reg::Key key = OpenClassesKey("CLSID\\{" + classId + "}\\" + keyName);
    for (std::size_t index = 0;; ++index) {
      auto entry = key.Enum(index);
      if (auto* error = std::get_if<long>(&entry)) {
        if (*error == reg::kNoMoreItems) return std::string();
        throw std::runtime_error("Error while iterating registry key");
      }
      const auto& [name, value] = std::get<std::pair<std::string, reg::Value>>(entry);
      if (name.size() > kMaxName || value.data.size() > kMaxData)
        throw std::runtime_error("Error while iterating registry key");
      if (!name.empty()) continue;
      // Only as far as the data goes: a text without its NUL is no text.
      for (std::size_t i = 0; i < value.data.size(); ++i)
        if (value.data[i] == 0) return std::string(value.data.begin(), value.data.begin() + std::ptrdiff_t(i));
      return std::string();
    }
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace norvsm
