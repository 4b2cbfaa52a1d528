// One daemon per application directory: an exclusive lock on a file there, held for the
// daemon's life and gone with its process (also after kill -9).
#pragma once
#include <string>

// The lock file's name in the application directory; it holds the pid of the daemon that
// holds the lock.
inline constexpr const char* kDirectoryLockName = "dedirar.lock";

// Takes the lock on `dir` + "/" + kDirectoryLockName and writes this process's pid into it.
// Throws std::runtime_error ("application directory ... already served by pid N") when another
// process holds it. A missing directory is not locked (nothing is created); a lock that cannot
// be had for another reason (a read-only directory, a file system without locks) gives the
// reason in `warning` (plain text, for the caller to escape) and the start goes on.
void Lock_application_directory(const std::string& dir, std::string& warning);
