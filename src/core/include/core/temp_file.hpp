// Temporary files: the one name every writer of the system gives the file it writes beside its
// final name, the lock that tells a live writer's file from a dead writer's leftover, and the one
// sweep that removes the leftovers.
//
// A temporary for the final name T is ".T~<pid>-<start>-<random>.tmp" in T's directory: <pid> is
// the writing process's id, <start> its start time in clock ticks since boot (0 when the system
// does not tell it), <random> a 64-bit random number, all three in decimal. The "~" is a character
// the file-name sanitiser never lets through, so no finished bundle (whose name is made of
// sanitised parts) and no chunk file ever carries it, and the ".tmp" end never parses as a chunk
// file. A bundle, whose final name is known only once its leading bytes are, uses T = "download".
// The pid and the start time are there for people to read and as a second opinion (below); they
// do not decide on their own: a pid means nothing in another PID namespace (a container's pid 1 is
// the host's init), so a file's writer is told alive by the lock it holds.
//
// Older versions also named them ".T.<pid>-<random>.tmp" (chunk files, config.json,
// identity.proto). That form is still read, but only where nothing finished can take it: a sweep's
// filter admits it only for chunk files (in a release directory, which holds "<digits>.part" files
// only) and for config.json and identity.proto (in the data directory, beside fixed names). The
// older bundle form ".download-<pid>[-<start>]-<random>.tmp" is not recognised at all: it is also
// the name of a finished ELF bundle whose app is ".download", and earlier versions wrote such
// bundles under it.
//
// The lock. A writer creates its temporary with O_EXCL and at once takes an exclusive lock on the
// open file (an open-file-description lock, F_OFD_SETLK, so it is the file's and not the process's,
// and a second open in the same process contends with it too; flock where there is none). It holds
// the lock for as long as the file is open, and renames the file into place before it closes it,
// so the lock covers the temporary's whole life under its temporary name. A sweep removes a
// temporary only while it holds a lock on it itself, taken without waiting: a kernel lock is held by
// an open file, wherever its process lives, and is dropped by the kernel when the writer dies.
//
// The one window: between the writer's create and its lock the file exists unlocked, so a sweep may
// take the lock first and remove the brand-new file. The writer therefore checks, once it holds the
// lock and before it writes a byte, that its name still leads to its file (same device and inode,
// still linked); when a sweep got there first (the lock was taken, or the name is gone) it lets the
// file go and starts over under a new name. Once that check passed, no sweep can take the lock, so
// none can remove the file. The sweep for its part re-checks, while it holds the lock, that the
// name still leads to the file it locked before it unlinks it, so a file created anew under that
// name is never the one removed. Nothing here depends on timing.
//
// A second opinion from the name: a file is removed only when also the name says its writer is gone
// (no process has its pid, or the process with that pid started at another time, or it bears this
// process's pid without this process's start time). That keeps the files of writers that take no
// lock (versions before it) as safe as they were; it can only keep a file, never remove one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// How a temporary's name is laid out (the older form is only read, never written).
enum class TempForm {
  current,     // ".T~<pid>-<start>-<random>.tmp"
  old_beside,  // ".T.<pid>-<random>.tmp"
};

// What a temporary's name says.
struct TempName {
  std::string target;             // the final name T ("download" for a bundle)
  uint64_t pid;                   // the writer's process id
  std::optional<uint64_t> start;  // the writer's start time; nothing in the form without one
  TempForm form;
};

// The temporary for `target` written by this process, with the given random part.
std::string temp_file_name(std::string_view target, uint64_t random);
// A fresh 64-bit random number for a temporary's name.
uint64_t temp_random();

// What `file_name` says when it is a temporary's name of one of the forms above; nothing otherwise.
std::optional<TempName> parse_temp_name(std::string_view file_name);

// True when the name says its writer is gone (see above: a second opinion, never enough alone).
bool writer_is_gone(const TempName& name);

// A temporary being written: created, locked and checked as described above, in a directory opened
// once, through which every later step goes. Closing it (the destructor) drops the lock.
class LockedTemp {
 public:
  // A new temporary for `target` in `dir` ("" is the current directory) with permission bits
  // `mode` (narrowed by the umask). Throws the file-system error without context when the directory
  // cannot be opened or the file cannot be created.
  LockedTemp(const std::filesystem::path& dir, std::string_view target, mode_t mode);
  ~LockedTemp();
  LockedTemp(const LockedTemp&) = delete;
  LockedTemp& operator=(const LockedTemp&) = delete;

  int fd() const { return fd_; }
  // The temporary's path (the directory joined with its name), for messages.
  const std::filesystem::path& path() const { return path_; }

  // Renames the temporary to `final_name` in the same directory, still locked. When the temporary
  // is no longer under its name (removed, or another file put there) nothing is renamed and the
  // error says so, with both paths and the step ("改名临时文件失败: <tmp> -> <final>" over
  // "临时文件已被移除或替换", or over the system's error when the rename itself finds it gone);
  // any other failure is the file-system error without context.
  void rename_to(std::string_view final_name);
  // Flushes the directory, so that a rename reaches the device (fsync(2)). Failures are ignored:
  // the file is in place already.
  void sync_dir() const;
  // Removes the temporary when its name still leads to it (not after a rename); then closes it.
  void discard();
  // Closes the file (the lock goes with it) and the directory.
  void close();

 private:
  int dir_fd_ = -1;
  int fd_ = -1;
  std::string name_;
  std::filesystem::path path_;
};

// What a sweep removed.
struct TempSweep {
  uint64_t files = 0;  // temporaries removed
  uint64_t bytes = 0;  // their sizes (saturating)
};

// Which temporaries a sweep of a directory may take: only the kinds that belong there, so that
// nothing else that happens to look like a temporary is touched.
using TempFilter = bool (*)(const TempName&);

// The one sweep: removes from `dir` (not below it) the temporaries that `wanted` accepts, whose name
// says their writer is gone and whose lock it takes without waiting. The directory is opened once,
// without following a link in its place (a link to a directory elsewhere is not swept through), and
// every step works relative to it, so a directory swapped for a link meanwhile sends nothing
// elsewhere. Only regular files go (never a link, a FIFO, a device or a directory under such a
// name). A directory that cannot be opened or listed and files that cannot be removed are passed
// over: a later sweep takes them.
TempSweep remove_stale_temps(const std::filesystem::path& dir, TempFilter wanted);

}  // namespace kv
