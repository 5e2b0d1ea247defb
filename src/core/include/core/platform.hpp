// The operating-system calls that the system's own code makes beyond the C++ standard library and
// plain POSIX file I/O: where the executable lies, whether a process is alive, whether an idle socket
// was closed by its peer, and write-back hints. POSIX (Linux) today; a port to another system is a
// matter of platform.cpp (and of dir_list.cpp and file_io.cpp, which hold the file-system calls).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kv::os {

// Full path of the running executable, when the system tells it.
std::optional<std::filesystem::path> executable_path();

// This process's id.
uint64_t current_pid();
// False only when no process has id `pid` (a process we may not signal still exists).
bool process_exists(uint64_t pid);
// The start time of process `pid` (in clock ticks since boot), when the system tells it; "self"
// for this process.
std::optional<uint64_t> process_start_time(uint64_t pid);
std::optional<uint64_t> own_start_time();

// True while a connected socket that we are not reading from has neither been closed by its peer
// nor received data (a non-blocking peek finds nothing to read).
bool idle_socket_intact(int fd);

// Starts writing `len` bytes at `offset` of the file back to the device without waiting, so that a
// later flush has little left to do. A hint: failures are ignored.
void start_writeback(int fd, uint64_t offset, uint64_t len);

}  // namespace kv::os
