/*
 * Keeps one password on disk, encrypted, and gives it back only for the user name it was stored
 * with. Setting parses the request, makes the folder, loads or creates the key, seals the password
 * and then replaces the store. Getting reads the store, then the key, and opens the record with
 * the name in the request. A record is laid out as magic, nonce, tag and ciphertext, an order that
 * Seal and Open must share. Only the setting path may create or replace the key.
 */
#include "controller/VideoConfigStore.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <pugixml.hpp>
#include <utility>
#include <vector>

#include "log/LogFunctions.h"
#include "platform/Fs.h"
#include "platform/UniqueFd.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Version and purpose of the sealed record; also part of what is
// authenticated, so a record can't be taken for anything else.
constexpr char kMagic[] = "NZVC1";
// Leaves out the terminating NUL, so the magic takes 5 bytes in a record and the fixed part is 5 +
// 12 + 16 = 33 bytes.
constexpr std::size_t kMagicSize = sizeof(kMagic) - 1;
// A store holds one password; anything much larger is not ours.
constexpr off_t kMaxFileSize = 64 * 1024;

// Wipes what it holds when it goes: keys and plain passwords.
struct Secret {
  Bytes bytes;
  Secret() = default;
  explicit Secret(std::size_t size) : bytes(size) {}
  // Not copyable, so a second copy of a key or password can't arise by accident; the bytes are
  // handed on by move.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() {
    // OPENSSL_cleanse rather than memset, which the compiler may drop for memory that is about to
    // be freed.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;


struct Arguments {
  std::string password;
  std::string username;
};

Arguments ParseArguments(const std::string& document) {
  Arguments out;
  pugi::xml_document doc;
  if (!doc.load_buffer(document.data(), document.size())) return out;
  const pugi::xml_node args = doc.child("Arguments");
  if (!args.first_child()) return out;
  // pugixml gives an empty string for a missing child, so a request without a password or username
  // needs no check of its own.
  out.password = args.child("password").text().get();
  out.username = args.child("username").text().get();
  return out;
}

Bytes AssociatedData(const std::string& username) {
  // With the NUL, so the name can't run into the magic.
  Bytes aad(kMagicSize + 1 + username.size());
  // The extra byte copied is the terminator of kMagic. For the name "anna" the result is 5 + 1 + 4
  // = 10 bytes.
  std::copy(kMagic, kMagic + kMagicSize + 1, aad.begin());
  std::copy(username.begin(), username.end(), aad.begin() + kMagicSize + 1);
  return aad;
}


enum class ReadResult { Ok, Missing, Unusable };

// A regular file of ours, not followed through a symlink, at most kMaxFileSize.
ReadResult ReadOwnFile(const std::string& path, Bytes& out) {
  // With O_NOFOLLOW a symlink as the last path component makes the open fail, which ends as
  // Unusable below.
  plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // ENOENT also covers a missing folder, so a first run counts as Missing and not as an error.
    if (errno == ENOENT) return ReadResult::Missing;
    LogWarning("Video configuration: cannot open %s %s", path.c_str(), FormatErrno(errno).c_str());
    return ReadResult::Unusable;
  }
  struct stat st {};
  // Checked on the open descriptor, not the path, so the file examined is the one that gets read
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || st.st_size > kMaxFileSize) {
    LogWarning("Video configuration: %s is not a file of this user; ignored", path.c_str());
    return ReadResult::Unusable;
  }
  // Ours, but readable by others: close that door for the future.
  if ((st.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);
  // The size is fixed here. An empty file passes as Ok with no bytes, and the callers turn it down
  // by their own length checks.
  out.assign(static_cast<std::size_t>(st.st_size), 0);
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the size fstat gave; a partly filled buffer must not pass
    // as Ok.
    if (n <= 0) {
      LogWarning("Video configuration: cannot read %s", path.c_str());
      return ReadResult::Unusable;
    }
    done += static_cast<std::size_t>(n);
  }
  return ReadResult::Ok;
}

// A new 0600 file beside `path` with the bytes, then put in its place.
// exclusive: never replace an existing file (false, errno EEXIST).
bool WriteFileInPlace(const std::string& path, const Bytes& bytes, bool exclusive) {
  plat::fs::ReplaceOptions options;
  options.mode = 0600;
  options.exclusive = exclusive;
  // LoadKey decides by errno after a false result, so nothing that could change it may run between
  // this call and the return.
  return plat::fs::ReplaceFile(path, bytes.data(), bytes.size(), options);
}

// The user's key: read, or made once when missing. create=false only reads.
bool LoadKey(const std::string& path, bool create, Secret& key) {
  // The second round serves the case where the key appeared between the read and the exclusive
  // write, or where a damaged one was removed and another process made the next. After that it
  // gives up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Bytes bytes;
    switch (ReadOwnFile(path, bytes)) {
      case ReadResult::Ok:
        if (bytes.size() == kKeySize) {
          // Moving hands over the buffer itself, so no unwiped copy of the key stays behind on the
          // heap.
          key.bytes = std::move(bytes);
          return true;
        }
        // This is a plain vector without Secret's destructor, so the rejected bytes are wiped by
        // hand.
        OPENSSL_cleanse(bytes.data(), bytes.size());
        LogWarning("Video configuration: the key file %s is damaged", path.c_str());
        if (!create) return false;
        // Whatever it sealed can't be opened any more: start afresh.
        if (::unlink(path.c_str()) != 0) return false;
        // Leaves the switch, not the loop. The path is free now, as the exclusive write below
        // requires.
        break;
      // Such a file is left alone even with create set: it may belong to someone else or be
      // unreadable only for now.
      case ReadResult::Unusable:
        return false;
      case ReadResult::Missing:
        if (!create) return false;
        break;
    }
    Secret fresh(kKeySize);
    if (RAND_bytes(fresh.bytes.data(), static_cast<int>(kKeySize)) != 1) return false;
    // Exclusive, because replacing a key that another process has just made would leave its sealed
    // records impossible to open.
    if (WriteFileInPlace(path, fresh.bytes, true)) {
      key.bytes = std::move(fresh.bytes);
      return true;
    }
    // Another process made it first: read theirs.
    if (errno != EEXIST) {
      LogWarning("Video configuration: cannot write the key file %s %s", path.c_str(), FormatErrno(errno).c_str());
      return false;
    }
  }
  return false;
}

bool Seal(const Secret& key, const std::string& username, const std::string& password, Bytes& record) {
  record.assign(kMagic, kMagic + kMagicSize);
  // Sized in full before the pointers below are taken, since a later resize could move the buffer.
  // GCM ciphertext is as long as the plain text: an 8-byte password gives 33 + 8 = 41 bytes.
  record.resize(kMagicSize + kNonceSize + kTagSize + password.size());
  unsigned char* nonce = record.data() + kMagicSize;
  unsigned char* tag = nonce + kNonceSize;
  unsigned char* sealed = tag + kTagSize;
  // The nonce must be new for each record, because GCM loses its protection when one repeats under
  // the same key.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return false;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const Bytes aad = AssociatedData(username);
  int len = 0;
  // The chain stops at the first failure. Passing null as output marks the name as authenticated
  // data, and the tag can be fetched only after the final call.
  return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
         EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
         (password.empty() ||
          EVP_EncryptUpdate(ctx.get(), sealed, &len, reinterpret_cast<const unsigned char*>(password.data()),
                            static_cast<int>(password.size())) == 1) &&
         EVP_EncryptFinal_ex(ctx.get(), sealed + len, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
}

// False when the record is not ours, was altered, or belongs to another name.
bool Open(const Secret& key, const std::string& username, const Bytes& record, Secret& password) {
  // Also keeps the subtraction for sealedSize from wrapping. A record of exactly 33 bytes is valid
  // and holds an empty password.
  if (record.size() < kMagicSize + kNonceSize + kTagSize ||
      !std::equal(kMagic, kMagic + kMagicSize, record.begin())) {
    return false;
  }
  const unsigned char* nonce = record.data() + kMagicSize;
  const unsigned char* tag = nonce + kNonceSize;
  const unsigned char* sealed = tag + kTagSize;
  const std::size_t sealedSize = record.size() - (kMagicSize + kNonceSize + kTagSize);
  password.bytes.assign(sealedSize + 1, 0);  // never empty, so Update always has somewhere to write

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const Bytes aad = AssociatedData(username);
  int len = 0;
  int finalLen = 0;
  // The tag has to be set before the final call, which compares it; until that succeeds the
  // decrypted bytes are unverified and must not be used. With no ciphertext, len still counts the
  // associated data, so the output position is forced to 0.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      (sealedSize == 0 ||
       EVP_DecryptUpdate(ctx.get(), password.bytes.data(), &len, sealed, static_cast<int>(sealedSize)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<unsigned char*>(tag)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), password.bytes.data() + (sealedSize == 0 ? 0 : len), &finalLen) == 1;
  if (!ok) return false;
  // Drops the spare byte, so the size is that of the password again.
  password.bytes.resize(sealedSize);
  return true;
}

}  // namespace

VideoConfigStore::VideoConfigStore(std::string folder) : folder_(std::move(folder)) {}

std::string VideoConfigStore::DefaultFolder() { return plat::fs::AppDataDir() + "/Olvarin/Norv Zederid"; }

std::string VideoConfigStore::StorePath() const { return folder_ + "/" + kStoreFileName; }
std::string VideoConfigStore::KeyPath() const { return folder_ + "/" + kKeyFileName; }

bool VideoConfigStore::OnSetVideoCfg(const std::string& arguments) {
  Arguments args = ParseArguments(arguments);
  // Declared after args, so it is destroyed first and wipes the password while the string still
  // owns its memory, whichever return is taken.
  struct Wipe {
    std::string& text;
    ~Wipe() {
      if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
  } wipe{args.password};

  // Comes first because the key and the store are both written into this folder.
  if (!plat::fs::MakeDirs(folder_, 0700)) {
    LogWarning("Video configuration: cannot make the folder %s", folder_.c_str());
    return false;
  }
  Secret key;
  if (!LoadKey(KeyPath(), true, key)) return false;
  Bytes record;
  if (!Seal(key, args.username, args.password, record)) {
    LogWarning("Video configuration: sealing the password failed");
    return false;
  }
  // Not exclusive, as a new password replaces the old one. The store is touched only once sealing
  // has succeeded.
  if (!WriteFileInPlace(StorePath(), record, false)) {
    LogWarning("Video configuration: cannot write %s %s", StorePath().c_str(), FormatErrno(errno).c_str());
    return false;
  }
  return true;
}

std::string VideoConfigStore::OnGetVideoCfg(const std::string& arguments) const {
  Bytes record;
  if (ReadOwnFile(StorePath(), record) != ReadResult::Ok) return {};
  Secret key;
  // Never creates a key here: a new one could not open the existing record.
  if (!LoadKey(KeyPath(), false, key)) return {};
  Secret password;
  if (!Open(key, ParseArguments(arguments).username, record, password)) {
    LogDebug("Video configuration: no password stored for this user");
    return {};
  }
  return std::string(password.bytes.begin(), password.bytes.end());
}
