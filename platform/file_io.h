// Whole-file reads and the append-and-close writes every log and archive uses.
#pragma once
#include <string>
#include <string_view>

namespace platform {

bool FileExists(const std::string& path);       // a regular file (or link to one)
bool DirectoryExists(const std::string& path);  // a directory (or link to one)

// Reads the whole file. Throws std::runtime_error with the system's message when the
// file exists but cannot be read; gives false when it does not exist.
bool ReadWholeFile(const std::string& path, std::string& out);

// Writes all of `data` to an open descriptor, going on after short writes and EINTR. Gives
// false on failure with errno kept from the failing write.
bool WriteAll(int fd, std::string_view data);

// Opens for append (creating it with mode 0666 before the umask), writes, closes.
// Gives false on any failure; never throws.
bool AppendToFile(const std::string& path, std::string_view data);

// Writes a temporary file beside `path` and renames it over `path`. Throws on failure.
void WriteFileAtomically(const std::string& path, std::string_view data);

// Creates each missing directory of `path` level by level. Gives false on failure.
bool ForceDirectories(const std::string& path);

// True when a name made from outside or project text may stand as one file name inside a
// folder: not empty, not "." or "..", no '/', '\\' or NUL, and no ".." anywhere in it.
bool IsSafeFileName(std::string_view name);
// True when a relative path stays inside the folder it is appended to: every '/'-separated
// part is empty or a safe file name.
bool IsSafeRelativePath(std::string_view path);
// True when a path cannot lead out of the folder it is appended to: not absolute, no ".."
// part and no NUL. Anything else the file system takes ("v1..2", "a\\b", "sub/x") is allowed.
bool StaysInsideFolder(std::string_view path);

// The directory part of a path, with its trailing '/' ("" when there is none).
std::string ExtractFilePath(const std::string& path);

}  // namespace platform
