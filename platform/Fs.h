#pragma once
// Well-known folders and the few file operations the client needs beyond
// <filesystem>. Paths are UTF-8 with '/' separators. Any thread may call
// these; the folder functions read the environment on every call.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace plat::fs {

// $HOME when absolute, else the user's home in the password database; ""
// when neither gives one.
std::string HomeDir();

// $XDG_CONFIG_HOME, else HomeDir()/.config (no trailing '/').
std::string AppDataDir();

// The private per-user temporary folder, ending with '/':
// $XDG_RUNTIME_DIR/norv-zederid/, else ($TMPDIR or /tmp)/norv-zederid-<uid>/.
// Created 0700 when missing. In the runtime folder it is refused (empty
// string) when it is a symlink, not a folder, or owned by another user; in
// the shared folder, where another user may have taken the name first, the
// first by name of our private folders norv-zederid-<uid>.XXXXXX serves then
// (made when there is none). A folder of ours that others may enter is made
// 0700 again. $XDG_RUNTIME_DIR and $TMPDIR count only when absolute, and
// /tmp serves when no private folder can be had in $TMPDIR.
std::string TempDir();

// Absolute path of the running executable (/proc/self/exe).
std::string ModulePath();
// Folder of ModulePath(), without a trailing '/'.
std::string ModuleDir();

// Creates the folder and its missing parents. True when it exists afterwards.
bool MakeDirs(const std::string& path, mode_t mode = 0700);

// Creates a symbolic link; 0 or the errno of the failure.
int Symlink(const std::string& target, const std::string& link);

// Creates a new file that must not exist yet (O_CREAT|O_EXCL|O_NOFOLLOW),
// returning its descriptor or -1 with errno set.
int CreateExclusive(const std::string& path, mode_t mode = 0600);

// Writes every byte, going on after a signal; false on a failure (errno set).
bool WriteAll(int fd, const void* data, std::size_t size);

// How ReplaceFile puts the new file in place.
struct ReplaceOptions {
  // The new file's permissions, less the umask.
  mode_t mode = 0600;
  // Sets mode as given, past the umask (a copy of the replaced file's own).
  bool exactMode = false;
  // Never replaces an existing file: false with errno EEXIST.
  bool exclusive = false;
  // Also flushes the folder, so that the new name outlives a power loss.
  bool durable = true;
};

// Writes the bytes to a new file beside path, flushes them to the disk and
// then puts that file in path's place in one step: a full disk, a kill or a
// power loss at any point leaves the old file or the new one whole, never a
// part. A symbolic link at path is replaced, not followed. False with errno
// set, and nothing left behind, when the file could not be put in place.
bool ReplaceFile(const std::string& path, const void* data, std::size_t size,
                 const ReplaceOptions& options = {});

// The whole file into out in one read; false when it cannot be read or is no
// regular file.
bool ReadAll(const std::string& path, std::string& out);

bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);

// Whether a user other than this one, root and alsoTrusted may have put the
// file at the absolute path, or may change or replace it: the file, a folder
// on its way or a symbolic link on it belongs to such a user, or the file or
// a folder may be written by others (a folder with the sticky bit keeps what
// is not theirs from them; a group that is our own primary group counts as
// ours). True as well when the path can't be examined. Settings beside a
// program are trusted only when this is false, with the program's owner as
// alsoTrusted: who may change the program gains nothing by its settings.
bool OthersMayChange(const std::string& path, uid_t alsoTrusted = 0);

}  // namespace plat::fs
