// The file side of the configuration transfer: files opened beneath the application
// directory only (no link followed out of it), and uploads streamed into a temporary file that
// replaces their target only once they are whole.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "web/http_server.h"

namespace web {

// Opens `rel` (a relative path without "." or ".." parts) beneath the folder `rootFd` with
// `flags`: a link may be followed only while it stays beneath. -1 with errno set on failure;
// EXDEV when the path leads out. Uses openat2 with RESOLVE_BENEATH; where the kernel has none,
// the file is opened and its real path must lie beneath the folder's real path.
int OpenBeneath(int rootFd, const std::string& rel, int flags);
// Tests: check the real path even where openat2 exists.
void CheckBeneathByRealPathForTests(bool on);

// A file the transfer never moves: a shared library the daemon could load ("x.so", or with a
// version after it, "x.so.1.2"), or a key ("x.pem").
bool IsForbiddenTransfer(std::string_view name);

// An upload on its way: the body goes into a temporary file beside the target as it arrives.
// Commit renames it over the target, which keeps its mode (a new file gets 0666 less the
// umask); without Commit the temporary file is removed and the target stays as it was.
class TUploadFile : public THttpBodySink {
 public:
  TUploadFile() = default;
  ~TUploadFile() override;
  TUploadFile(const TUploadFile&) = delete;
  TUploadFile& operator=(const TUploadFile&) = delete;

  // Opens the target's folder beneath `root` and a temporary file in it; `rel` is the target
  // relative to root (no "." or ".." parts). False when refused (see Status).
  bool Open(const std::string& root, const std::string& rel);
  // Refuses the upload: nothing is written. `why` is the text for the log (403) or the error
  // message (500).
  void Refuse(int status, std::string why);
  // 0 while the upload can go ahead; 403 for a target reached through a link out of root,
  // 500 for a folder or file that cannot be made.
  int Status() const { return status_; }
  const std::string& Why() const { return why_; }
  uint64_t Bytes() const { return bytes_; }

  void Write(std::string_view bytes) override;
  void Abandoned(int status) override {
    if (OnAbandoned) OnAbandoned(status);
  }
  // Called when the body did not come whole (see THttpBodySink::Abandoned).
  std::function<void(int)> OnAbandoned;

  // The bytes written, mapped for reading; valid while this object lives and until Commit.
  // Throws when the file cannot be read back.
  std::string_view Contents();
  // Replaces the target; throws with the reason on failure (the target then stays).
  void Commit();

 private:
  void Discard();

  int status_ = 0;
  std::string why_;
  std::string target_;  // the path, for messages
  std::string name_, tmpName_;
  int dirFd_ = -1, fd_ = -1;
  bool keepMode_ = false;
  mode_t mode_ = 0;
  uint64_t bytes_ = 0;
  int writeErrno_ = 0;
  void* map_ = nullptr;
  size_t mapLen_ = 0;
};

}  // namespace web
