// Database servers as child processes of a test: free loopback ports, start as another user,
// stop and kill, and data folders prepared once per build and copied for each server.
#pragma once
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace testutil {

// A TCP port on 127.0.0.1 that the kernel handed out and that is free again.
int FreeLoopbackPort();
// Whether a TCP connection to 127.0.0.1:port is accepted.
bool TcpPortOpen(int port);

// The user a server runs as: `name` when we are root (servers refuse to run as root, or should
// not), else ourselves.
struct RunAs {
  int uid = -1, gid = -1;  // -1: as we are
  static RunAs User(const std::string& name);
};

// Gives `path` (file or folder tree) to `who`.
void ChownTree(const std::string& path, const RunAs& who);
// Copies a folder tree with its permissions, owned by `who`.
void CopyTree(const std::string& from, const std::string& to, const RunAs& who);

// Runs a program to its end with output to `logFile`; gives its exit status (128 + signal).
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, const RunAs& who,
               const std::string& logFile, const std::string& input = "");

// A server started as a child in a process group of its own; the destructor stops it.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // `env` adds to (or replaces in) our environment; `cpu` >= 0 pins the server to that core.
  void Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const RunAs& who,
             const std::string& logFile, int cpu = -1);
  // Sends `sig` to the whole group and waits for the server to end (SIGKILL after `grace`).
  void Stop(int sig = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(20));
  // SIGKILL to the server and to every process it started (which may have left its group, as
  // PostgreSQL's backends do), then waits until all are gone.
  void Kill();
  bool Running() const { return pid_ > 0; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// What the database servers of the tests share: a folder of their own, the process, the port.
class DatabaseServer {
 public:
  virtual ~DatabaseServer() = default;
  virtual void Start() = 0;  // throws when the server does not come up
  void Kill() { proc_.Kill(); }
  void Restart() { Launch(); }  // the same folder and port again
  virtual void Stop() { proc_.Stop(); }
  int port() const { return port_; }

 protected:
  virtual void Launch() = 0;
  TempDir dir_;
  ServerProcess proc_;
  int port_ = 0;
};

}  // namespace testutil
