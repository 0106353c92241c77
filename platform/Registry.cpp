#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/Fs.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"

namespace plat::registry {
namespace {

// File format, one line each:
//   [64\Software\Key]         a key of the 64-bit (or "32") view
//   @=sz:"text"               the default value
//   "Name"=expand:"text"      sz, expand: quoted text with \\ \" \n escapes
//   "Name"=dword:ffffffff     eight hexadecimal digits
//   "Name"=hex:01,02          any other type, raw bytes
// Blank lines and lines starting with ';' are ignored, as are lines that
// don't parse (a hand-edited store must not take the client down) and the
// values under a key line that doesn't.

struct Section {
  std::string view;  // "32" or "64"
  std::string path;
  std::vector<std::pair<std::string, Value>> values;
};
using Store = std::vector<Section>;

std::mutex g_folderMutex;
std::string g_machineFolder;

std::string Normalise(const std::string& path) {
  std::string out;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '\\')) {
    if (part.empty()) continue;
    if (!out.empty()) out += '\\';
    out += part;
  }
  return out;
}

const char* NativeView() {
  static const char* view = [] {
    utsname u{};
    if (uname(&u) == 0) {
      const std::string machine = u.machine;
      if (machine == "x86_64" || machine == "aarch64" || machine == "ppc64le" ||
          machine == "s390x" || machine == "riscv64")
        return "64";
      return "32";
    }
    return sizeof(void*) == 8 ? "64" : "32";
  }();
  return view;
}

std::string ViewName(View view) {
  switch (view) {
    case View::Wow32: return "32";
    case View::Wow64: return "64";
    case View::Default: break;
  }
  return NativeView();
}

std::string Escape(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + '"';
}

// Reads a quoted text starting at pos (on the opening quote); pos ends after
// the closing quote. False when it isn't one.
bool Unescape(const std::string& line, size_t& pos, std::string& out) {
  if (pos >= line.size() || line[pos] != '"') return false;
  out.clear();
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\') {
      if (++pos >= line.size()) return false;
      c = line[pos] == 'n' ? '\n' : line[pos];
    }
    out += c;
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = text::AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ParseData(const std::string& text, Value& value) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string kind = text.substr(0, colon);
  std::string rest = text.substr(colon + 1);
  if (kind == "sz" || kind == "expand") {
    size_t pos = 0;
    std::string s;
    if (!Unescape(rest, pos, s) || pos != rest.size()) return false;
    value.type = kind == "sz" ? Type::String : Type::ExpandString;
    value.data.assign(s.begin(), s.end());
    value.data.push_back(0);
    return true;
  }
  if (kind == "dword") {
    if (rest.size() != 8) return false;
    std::uint32_t n = 0;
    for (char c : rest) {
      int d = HexDigit(c);
      if (d < 0) return false;
      n = n * 16 + std::uint32_t(d);
    }
    value.type = Type::Dword;
    value.data = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
    return true;
  }
  if (kind == "hex") {
    value.type = Type::Other;
    value.data.clear();
    std::istringstream in(rest);
    std::string byte;
    while (std::getline(in, byte, ',')) {
      if (byte.size() != 2 || HexDigit(byte[0]) < 0 || HexDigit(byte[1]) < 0) return false;
      value.data.push_back(std::uint8_t(HexDigit(byte[0]) * 16 + HexDigit(byte[1])));
    }
    return true;
  }
  return false;
}

std::string FormatData(const Value& value) {
  static const char* digits = "0123456789abcdef";
  switch (value.type) {
    case Type::String:
    case Type::ExpandString: {
      std::string s(value.data.begin(), value.data.end());
      if (!s.empty() && s.back() == '\0') s.pop_back();
      return std::string(value.type == Type::String ? "sz:" : "expand:") + Escape(s);
    }
    case Type::Dword:
      if (value.data.size() == 4) {
        std::uint32_t n = value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                          std::uint32_t(value.data[3]) << 24;
        std::string out = "dword:";
        for (int shift = 28; shift >= 0; shift -= 4) out += digits[(n >> shift) & 0xF];
        return out;
      }
      break;  // a malformed DWORD is kept as raw bytes
    case Type::Other:
      break;
  }
  std::string out = "hex:";
  for (size_t i = 0; i < value.data.size(); ++i) {
    if (i) out += ',';
    out += digits[value.data[i] >> 4];
    out += digits[value.data[i] & 0xF];
  }
  return out;
}

// False when the file exists but can't be read; a missing file is empty.
bool Load(const std::string& file, Store& store) {
  store.clear();
  std::ifstream in(file);
  if (!in) return access(file.c_str(), F_OK) != 0 && errno == ENOENT;
  std::string line;
  Section* current = nullptr;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // A key line that doesn't parse still ends the key before it: the
      // values under it belong to no key we know.
      current = nullptr;
      if (line.back() != ']') continue;
      std::string inner = line.substr(1, line.size() - 2);
      auto sep = inner.find('\\');
      std::string view = inner.substr(0, sep);
      if (view != "32" && view != "64") continue;
      std::string path = sep == std::string::npos ? "" : Normalise(inner.substr(sep + 1));
      for (auto& s : store)
        if (s.view == view && text::AsciiEqualNoCase(s.path, path)) current = &s;
      if (!current) {
        store.push_back(Section{view, path, {}});
        current = &store.back();
      }
      continue;
    }
    if (!current) continue;
    std::string name;
    size_t pos = 0;
    if (line[0] == '@') {
      pos = 1;
    } else if (!Unescape(line, pos, name)) {
      continue;
    }
    if (pos >= line.size() || line[pos] != '=') continue;
    Value value;
    if (!ParseData(line.substr(pos + 1), value)) continue;
    bool replaced = false;
    for (auto& v : current->values)
      if (text::AsciiEqualNoCase(v.first, name)) {
        v.second = value;
        replaced = true;
      }
    if (!replaced) current->values.emplace_back(name, std::move(value));
  }
  return true;
}

std::string Format(const Store& store) {
  std::string out;
  for (const auto& s : store) {
    out += "[" + s.view + (s.path.empty() ? "" : "\\" + s.path) + "]\n";
    for (const auto& v : s.values)
      out += (v.first.empty() ? std::string("@") : Escape(v.first)) + "=" + FormatData(v.second) + "\n";
    out += "\n";
  }
  return out;
}

Section* Find(Store& store, const std::string& view, const std::string& path) {
  for (auto& s : store)
    if (s.view == view && text::AsciiEqualNoCase(s.path, path)) return &s;
  return nullptr;
}

// True when path is key or a key below it.
bool AtOrBelow(const std::string& path, const std::string& key) {
  if (key.empty()) return true;
  return path.size() >= key.size() && text::AsciiEqualNoCase(path.substr(0, key.size()), key) &&
         (path.size() == key.size() || path[key.size()] == '\\');
}

bool Exists(const Store& store, const std::string& view, const std::string& path) {
  if (path.empty()) return true;
  for (const auto& s : store)
    if (s.view == view && AtOrBelow(s.path, path)) return true;
  return false;
}

// Runs change on the current content of the user's store and writes the
// result back atomically, all under the store's lock.
template <typename Change>
long Update(const std::string& file, Change change) {
  const auto slash = file.rfind('/');
  const std::string folder = file.substr(0, slash);
  if (!plat::fs::MakeDirs(folder)) return kAccessDenied;
  const std::string lockPath = file + ".lock";
  // Its closing releases the lock, also when change throws.
  const plat::UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) return kAccessDenied;
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return kAccessDenied;
  }
  long result = kSuccess;
  Store store;
  if (!Load(file, store)) {
    result = kInvalidData;
  } else {
    result = change(store);
    if (result == kSuccess) {
      const std::string text = Format(store);
      if (!plat::fs::ReplaceFile(file, text.data(), text.size())) result = kAccessDenied;
    }
  }
  return result;
}

}  // namespace

std::string StoreFile(Root root) {
  if (root == Root::CurrentUser)
    return plat::fs::AppDataDir() + "/norv-zederid/registry/HKEY_CURRENT_USER.reg";
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    folder = g_machineFolder;
  }
  if (folder.empty()) {
    const char* env = std::getenv("NORV_REGISTRY_MACHINE_DIR");
    folder = (env && *env) ? env : "/etc/norv-zederid/registry";
  }
  return folder + "/HKEY_LOCAL_MACHINE.reg";
}

void SetMachineFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  g_machineFolder = folder;
}

std::variant<Key, long> Key::Open(Root root, std::string path, unsigned access, View view) {
  if (root == Root::LocalMachine && (access & (kSetValue | kCreateSub))) return kAccessDenied;
  path = Normalise(path);
  Store store;
  if (!Load(StoreFile(root), store)) return kAccessDenied;
  if (!Exists(store, ViewName(view), path)) return kFileNotFound;
  return Key(root, view, path, access);
}

std::variant<Key, long> Key::Create(Root root, std::string path, bool /*isVolatile*/, View view) {
  if (root == Root::LocalMachine) return kAccessDenied;
  path = Normalise(path);
  const std::string viewName = ViewName(view);
  long rc = Update(StoreFile(root), [&](Store& store) {
    if (!Find(store, viewName, path)) store.push_back(Section{viewName, path, {}});
    return kSuccess;
  });
  if (rc != kSuccess) return rc;
  return Key(root, view, path, kQuery | kSetValue | kCreateSub | kEnumerate);
}

std::variant<Value, long> Key::Query(const std::string& name, std::size_t maxBytes) const {
  Store store;
  if (!Load(StoreFile(root_), store)) return kAccessDenied;
  Section* s = Find(store, ViewName(view_), path_);
  if (!s) return kFileNotFound;
  for (auto& v : s->values) {
    if (!text::AsciiEqualNoCase(v.first, name)) continue;
    if (v.second.data.size() > maxBytes) return kMoreData;
    return v.second;
  }
  return kFileNotFound;
}

std::variant<std::pair<std::string, Value>, long> Key::Enum(std::size_t index) const {
  Store store;
  if (!Load(StoreFile(root_), store)) return kAccessDenied;
  Section* s = Find(store, ViewName(view_), path_);
  if (!s || index >= s->values.size()) return kNoMoreItems;
  return s->values[index];
}

long Key::SetValue(const std::string& name, const Value& value) {
  if (root_ == Root::LocalMachine || !(access_ & kSetValue)) return kAccessDenied;
  const std::string viewName = ViewName(view_);
  return Update(StoreFile(root_), [&](Store& store) {
    Section* s = Find(store, viewName, path_);
    if (!s) {
      store.push_back(Section{viewName, path_, {}});
      s = &store.back();
    }
    for (auto& v : s->values)
      if (text::AsciiEqualNoCase(v.first, name)) {
        v.second = value;
        return kSuccess;
      }
    s->values.emplace_back(name, value);
    return kSuccess;
  });
}

long Key::DeleteValue(const std::string& name) {
  if (root_ == Root::LocalMachine || !(access_ & kSetValue)) return kAccessDenied;
  const std::string viewName = ViewName(view_);
  return Update(StoreFile(root_), [&](Store& store) {
    Section* s = Find(store, viewName, path_);
    if (!s) return kFileNotFound;
    for (auto it = s->values.begin(); it != s->values.end(); ++it)
      if (text::AsciiEqualNoCase(it->first, name)) {
        s->values.erase(it);
        return kSuccess;
      }
    return kFileNotFound;
  });
}

std::variant<std::string, long> Key::EnumKey(std::size_t index) const {
  Store store;
  if (!Load(StoreFile(root_), store)) return kAccessDenied;
  const std::string viewName = ViewName(view_);
  const std::size_t skip = path_.empty() ? 0 : path_.size() + 1;
  std::vector<std::string> names;
  for (const auto& s : store) {
    if (s.view != viewName || s.path.size() <= path_.size() || !AtOrBelow(s.path, path_)) continue;
    const std::string name = s.path.substr(skip, s.path.find('\\', skip) - skip);
    bool seen = false;
    for (const auto& n : names) seen = seen || text::AsciiEqualNoCase(n, name);
    if (!seen) names.push_back(name);
  }
  if (index >= names.size()) return kNoMoreItems;
  return names[index];
}

long Key::DeleteTree(Root root, std::string path, View view) {
  if (root == Root::LocalMachine) return kAccessDenied;
  path = Normalise(path);
  if (path.empty()) return kAccessDenied;  // never the whole root
  const std::string viewName = ViewName(view);
  return Update(StoreFile(root), [&](Store& store) {
    const auto before = store.size();
    store.erase(std::remove_if(store.begin(), store.end(),
                               [&](const Section& s) { return s.view == viewName && AtOrBelow(s.path, path); }),
                store.end());
    return store.size() == before ? kFileNotFound : kSuccess;
  });
}

void Changes::DeleteTree(std::string path, View view) {
  changes_.push_back(Change{Change::kDeleteTree, view, Normalise(path), {}, {}});
}

void Changes::CreateKey(std::string path, View view) {
  changes_.push_back(Change{Change::kCreateKey, view, Normalise(path), {}, {}});
}

void Changes::SetString(std::string path, std::string name, const std::string& text, View view) {
  Value value{Type::String, std::vector<std::uint8_t>(text.begin(), text.end())};
  value.data.push_back(0);
  changes_.push_back(Change{Change::kSetValue, view, Normalise(path), std::move(name), std::move(value)});
}

long Changes::Apply(Root root) const {
  if (root == Root::LocalMachine) return kAccessDenied;
  for (const Change& change : changes_)
    if (change.kind == Change::kDeleteTree && change.path.empty())
      return kAccessDenied;  // never the whole root
  return Update(StoreFile(root), [&](Store& store) {
    for (const Change& change : changes_) {
      const std::string viewName = ViewName(change.view);
      if (change.kind == Change::kDeleteTree) {
        store.erase(std::remove_if(store.begin(), store.end(),
                                   [&](const Section& s) {
                                     return s.view == viewName && AtOrBelow(s.path, change.path);
                                   }),
                    store.end());
        continue;
      }
      Section* s = Find(store, viewName, change.path);
      if (!s) {
        store.push_back(Section{viewName, change.path, {}});
        s = &store.back();
      }
      if (change.kind != Change::kSetValue) continue;
      bool replaced = false;
      for (auto& v : s->values)
        if (!replaced && text::AsciiEqualNoCase(v.first, change.name)) {
          v.second = change.value;
          replaced = true;
        }
      if (!replaced) s->values.emplace_back(change.name, change.value);
    }
    return kSuccess;
  });
}

long Key::SetDword(const std::string& name, std::uint32_t n) {
  return SetValue(name, Value{Type::Dword, {std::uint8_t(n), std::uint8_t(n >> 8),
                                            std::uint8_t(n >> 16), std::uint8_t(n >> 24)}});
}

long Key::SetString(const std::string& name, const std::string& text) {
  Value v{Type::String, std::vector<std::uint8_t>(text.begin(), text.end())};
  v.data.push_back(0);
  return SetValue(name, v);
}

}  // namespace plat::registry
