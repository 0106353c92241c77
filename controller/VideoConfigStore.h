#pragma once
// Remembers the user's video-service password between sessions for the
// hosted web UI's container requests setVideoCfg and getVideoCfg.
//
// The password is sealed with AES-256-GCM under a random 32-byte key that
// lives in a key file of its own; both files sit in the user's config folder
// with mode 0600. The user name the web UI sends with both requests is bound
// into the seal (not stored), so asking with another name, or a store file
// altered on disk, gives an empty answer. Each write uses a fresh nonce.
//
// Threads: one object per caller; the files are replaced atomically, so two
// processes writing at once leave one whole store.

#include <string>

class VideoConfigStore {
 public:
  // The movie function that receives getVideoCfg's answer (type "string").
  static constexpr const char* kResponseFunction = "userVideoCfgResponse";
  static constexpr const char* kStoreFileName = "video.store";
  static constexpr const char* kKeyFileName = "video.key";

  // folder: where the key and the store live; made (0700) on the first write.
  explicit VideoConfigStore(std::string folder = DefaultFolder());

  // $XDG_CONFIG_HOME (else ~/.config) + "/Olvarin/Norv Zederid".
  static std::string DefaultFolder();

  // setVideoCfg: arguments is the request's document, root `Arguments` with
  // the children `password` and `username`; a document that doesn't parse or
  // has no children stores an empty password. False when nothing could be
  // written (logged without the password).
  bool OnSetVideoCfg(const std::string& arguments);

  // getVideoCfg: the password stored for the document's `username`; empty
  // when none is stored, the name differs, or the files are unusable.
  std::string OnGetVideoCfg(const std::string& arguments) const;

  std::string StorePath() const;
  std::string KeyPath() const;

 private:
  std::string folder_;
};
