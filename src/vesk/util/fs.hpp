// Every file operation of the engine: whole-file reads bounded in size, folder handles, paths, file times
// and when a cache may trust them, and atomic_write, the one way a file is replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// A file's modification time as the file system keeps it, with what tells two versions apart when a rewrite
// lands in the same time tick: the size, the inode (an atomic replacement is a new one) and the change time.
struct FileTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t change_seconds = 0;
  int64_t change_nanoseconds = 0;
  uint64_t links = 0;  // hard links: with more than one, the file may change through another folder
  bool operator==(const FileTime&) const = default;
};

// None when the path's metadata cannot be read.
std::optional<FileTime> modification_time(const std::string& path);

// The wall clock in nanoseconds, as file times are kept: taken before a file is looked at, it is what
// `time_settled` compares the file's time with.
int64_t file_clock_now();
// Whether a file read at or after `clock_before` (file_clock_now() taken before its stat or read) can be
// answered for later by its FileTime alone. See fs.cpp for why a recent time cannot.
bool time_settled(const FileTime& time, int64_t clock_before);
// The tick `time_settled` allows for, in nanoseconds (2 s by default); tests shorten it to 0 to see the
// cache at work on files they just wrote, and set it back after.
inline constexpr int64_t DEFAULT_TIME_TICK_NS = 2'000'000'000;
void set_time_tick(int64_t nanoseconds);

// A small file (a schema, a config, a checksum list) read again only when its FileTime says it may have
// changed since the last read, or was not settled then.
class WatchedFile {
 public:
  // Looks at `path` (a stat) and reads it when needed. True at the first call and whenever the text read
  // differs from the one before (a file missing or unreadable has none).
  bool refresh(const std::string& path);
  // The text at the last refresh; none when the file was missing or could not be read.
  const std::optional<std::string>& text() const { return text_; }

 private:
  bool read_ = false;
  bool settled_ = false;
  std::optional<FileTime> time_;
  std::optional<std::string> text_;
};

// The environment variable that bounds how many bytes one file read may take, and its default (64 MiB).
// A record, schema or journal longer than that is refused rather than read into memory.
inline constexpr const char* MAX_FILE_BYTES_VARIABLE = "VESK_MAX_FILE_BYTES";
inline constexpr size_t DEFAULT_MAX_FILE_BYTES = size_t{64} << 20;
// The bound in force: the variable's value, else the default. Throws an Io error naming the variable when
// it is set to anything but a positive whole number.
size_t max_file_bytes();

// Reads a whole file; throws an Io error "<path>: <reason>", also for a file that is not a regular file or
// is longer than `max_file_bytes()`.
std::string read_file(const std::string& path);
// The same for a file that must hold UTF-8 text; other bytes are an Io error too.
std::string read_text_file(const std::string& path);

bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);

// `dir` joined with `name` by one "/".
std::string join_path(std::string_view dir, std::string_view name);
// The parent folder of a path ("." when it has none) and the last component.
std::string parent_path(std::string_view path);
std::string file_name(std::string_view path);

// The names of a folder's entries, without "." and "..", in no particular order. Throws an Io error.
std::vector<std::string> list_dir(const std::string& folder);

// `path` made absolute against the working directory and lexically normalised: no "." or ".." components,
// no doubled or trailing "/".
std::string absolute_path(const std::string& path);

// Whether `path` names an entry of `folder` or of a folder below it, judged on the real locations: symlinks
// in the folders on the way are resolved, the entry itself (which need not exist) is not.
bool is_inside_folder(const std::string& path, const std::string& folder);

// Whether `path` itself is a symbolic link.
bool is_symlink(const std::string& path);
// The file the symlink `path` resolves to, when that lies inside `folder` (or below it), as a path below
// `folder` spelled as given. Throws an Io error
// naming both for a link that resolves outside `folder` or to nothing.
std::string link_target_inside(const std::string& path, const std::string& folder);
// Where a write to `path`, an entry of `folder`, must go so that a link is never replaced by a file: `path`
// itself, or the target of the symlink `path` as `link_target_inside` finds it (throwing like it).
std::string write_target(const std::string& path, const std::string& folder);

// Replaces a file's content through a fresh temporary file in the same folder, a full sync, a rename and
// a sync of the folder, so the new content survives a power loss once this returns. A replaced file keeps
// its permission bits; a new one gets `new_mode` less the umask (0666: what an editor gives a file). The
// target holds either the old or the new content; the temporary file never outlives a failure, and one
// left by a killed process is named like `is_engine_temp_name` says. Throws an Io error.
void atomic_write(const std::string& path, std::string_view content, unsigned new_mode = 0666);

// One file of a group write: its path and the content that replaces it (`new_mode` as for atomic_write).
struct FileWrite {
  std::string path;
  std::string content;
  unsigned new_mode = 0666;
};

// Replaces many files as atomic_write replaces one, with one wait for the disk instead of one per file: every
// temporary file is written (named and given its permission bits as atomic_write does), the temporary files
// are synced several at a time, then each is renamed over its target in list order, then each folder
// involved is synced once. Every step asks the step hook on the calling thread, in that order (each
// "create" and "write", each "sync", each "rename", each "sync_folder"). A failure before the first rename
// removes every temporary file and leaves every target as it was. Once renames have started, a failure
// leaves the targets renamed so far holding their new content and the rest untouched: the caller holds a
// journal that undoes them. Paths are distinct. Throws an Io error, with atomic_write's messages.
void atomic_write_many(const std::vector<FileWrite>& files);

// Throws the Io error read_file gives for a file of `size` bytes at `path` when that is more than
// `max_file_bytes()`: a write can refuse content that would not read back, before it writes it.
void check_readable_size(const std::string& path, size_t size);

// Whether a file name is one the engine gives its temporary files (".vesk_tmp." and random letters), or the
// older "*.vesk_tmp" form; recovery deletes only these.
bool is_engine_temp_name(std::string_view name);

// Syncs a folder's entries (a rename, creation or deletion in it) to stable storage. Throws an Io error.
void sync_folder(const std::string& folder);
// Deletes a file, then syncs its folder. Throws an Io error; a missing file is not one when `missing_ok`.
void remove_file(const std::string& path, bool missing_ok = false);
// Deletes many files, then syncs each folder involved once. A failure leaves the files deleted so far
// deleted (the caller's journal restores them) and throws an Io error.
void remove_files(const std::vector<std::string>& paths);
// Empties a file in place and syncs it; needs no write access to its folder. Throws an Io error; a
// missing file is not one when `missing_ok`.
void empty_file(const std::string& path, bool missing_ok = false);
// Renames a file or folder, then syncs the folders involved. Throws an Io error.
void rename_path(const std::string& from, const std::string& to);

// The one seam of the engine's file changes. Every step that changes the disk (creating a temporary file,
// writing it, syncing, renaming, deleting, syncing a folder) first asks the hook, which may let it run
// (0), fail it with an errno value, or stop the process. Unset outside crash tests; a test sets it before
// it starts any thread and resets it after.
using FsStepHook = int (*)(const char* step, const std::string& path);
void set_fs_step_hook(FsStepHook hook);

// One entry of a folder listing: its name and what the listing says it is. `Unknown` and `Symlink` entries
// need a stat to tell what they point at.
struct DirEntry {
  enum class Type : unsigned char { Regular, Directory, Symlink, Other, Unknown };
  std::string name;
  Type type = Type::Unknown;
  bool operator==(const DirEntry&) const = default;
};

// An open folder. Entries are reached by name relative to the open handle, so reading many files of one
// folder does not resolve the folder's path again for each; safe to use from several threads at once.
class Folder {
 public:
  // Throws an Io error "<path>: <reason>".
  explicit Folder(const std::string& path);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const std::string& path() const { return path_; }
  // Every entry except "." and "..", in the order the file system gives them. Throws an Io error.
  std::vector<DirEntry> entries() const;
  // Whether the entry is, or is a symlink to, a folder.
  bool entry_is_directory(const DirEntry& entry) const;
  std::optional<FileTime> modification_time() const;
  std::optional<FileTime> entry_modification_time(const std::string& name) const;
  // Reads a whole entry, noting the modification time it had when it was opened (taken before reading, so
  // a later change is never mistaken for the content read). Throws like read_file, naming the joined path.
  std::string read_entry(const std::string& name, std::optional<FileTime>* mtime = nullptr) const;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace vesk
