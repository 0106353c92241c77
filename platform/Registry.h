#pragma once
// A file-backed key/value store in the shape of the Windows registry, for the
// few keys the client reads or writes.
//
// One text file per root: the current user's under the config folder
// ($XDG_CONFIG_HOME/norv-zederid/registry/HKEY_CURRENT_USER.reg), the
// machine's read-only one in a folder that $NORV_REGISTRY_MACHINE_DIR or
// SetMachineFolder() can move (default /etc/norv-zederid/registry). The 32-
// and 64-bit views are separate subtrees of each file. Key paths and value
// names compare case-insensitively (ASCII), '\' separates key names.
// Writes replace the file atomically (temporary file + rename) under an
// exclusive flock, so concurrent writers in several processes lose nothing.
// Any thread may call these; every call reads the file afresh.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace plat::registry {

// The Windows error numbers callers log and compare.
constexpr long kSuccess = 0;
constexpr long kFileNotFound = 2;     // ERROR_FILE_NOT_FOUND
constexpr long kAccessDenied = 5;     // ERROR_ACCESS_DENIED
constexpr long kInvalidData = 13;     // ERROR_INVALID_DATA (unreadable store file)
constexpr long kMoreData = 234;       // ERROR_MORE_DATA
constexpr long kNoMoreItems = 259;    // ERROR_NO_MORE_ITEMS

enum class Root { CurrentUser, LocalMachine };
// Default is the machine's native view (64-bit on 64-bit machines).
enum class View { Default, Wow32, Wow64 };
enum class Type { String, ExpandString, Dword, Other };

// Access bits of Open.
constexpr unsigned kQuery = 0x1;
constexpr unsigned kSetValue = 0x2;
constexpr unsigned kCreateSub = 0x4;
constexpr unsigned kEnumerate = 0x8;

// data holds the stored bytes: strings as UTF-8 with their terminating NUL,
// a DWORD as four little-endian bytes.
struct Value {
  Type type = Type::Other;
  std::vector<std::uint8_t> data;
};

class Key {
 public:
  // Opens an existing key (a key exists when it or any key below it was
  // stored). kFileNotFound when it doesn't; kAccessDenied when write access
  // is asked of the machine root.
  static std::variant<Key, long> Open(Root root, std::string path, unsigned access,
                                      View view = View::Default);
  // Opens or creates a key of the current user's root; the machine root is
  // read-only (kAccessDenied). A volatile key is stored like any other.
  static std::variant<Key, long> Create(Root root, std::string path, bool isVolatile,
                                        View view = View::Default);

  // The value of that name ("" is the default value). kFileNotFound when
  // absent, kMoreData when its data is longer than maxBytes.
  std::variant<Value, long> Query(const std::string& name, std::size_t maxBytes = 1024) const;
  // The index-th value in stored order, or kNoMoreItems.
  std::variant<std::pair<std::string, Value>, long> Enum(std::size_t index) const;

  // The index-th key right below this one, by name in stored order, or
  // kNoMoreItems.
  std::variant<std::string, long> EnumKey(std::size_t index) const;

  long SetDword(const std::string& name, std::uint32_t value);
  long SetString(const std::string& name, const std::string& value);
  long SetValue(const std::string& name, const Value& value);
  // kFileNotFound when the key has no such value.
  long DeleteValue(const std::string& name);

  // Removes a key of the current user's root with every key below it, in
  // one write; kFileNotFound when there is none, kAccessDenied for the
  // machine root.
  static long DeleteTree(Root root, std::string path, View view = View::Default);

  Root root() const { return root_; }
  View view() const { return view_; }
  const std::string& path() const { return path_; }

 private:
  Key(Root root, View view, std::string path, unsigned access)
      : root_(root), view_(view), path_(std::move(path)), access_(access) {}

  Root root_;
  View view_;
  std::string path_;  // normalised: no leading, trailing or doubled '\'
  unsigned access_;
};

// Changes to the current user's root that are written together, in one
// replacement of the store: a failure leaves every key as it was.
class Changes {
 public:
  // Removes the key with every key below it; a missing key is no failure.
  void DeleteTree(std::string path, View view = View::Default);
  // Creates the key when it is missing.
  void CreateKey(std::string path, View view = View::Default);
  // Sets a value, creating its key when missing ("" is the default value).
  void SetString(std::string path, std::string name, const std::string& value, View view = View::Default);

  // kAccessDenied for the machine root, a path that names the whole root, or
  // a store that can't be written; kInvalidData for an unreadable one.
  long Apply(Root root) const;

 private:
  struct Change {
    enum Kind { kDeleteTree, kCreateKey, kSetValue } kind;
    View view;
    std::string path;
    std::string name;
    Value value;
  };
  std::vector<Change> changes_;
};

// The file that stores a root.
std::string StoreFile(Root root);
// Moves the machine root's folder (a setting); empty goes back to the
// environment variable or the default.
void SetMachineFolder(const std::string& folder);

}  // namespace plat::registry
