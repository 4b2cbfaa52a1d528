// The real daemon as a plant runs it, for the benchmarks that measure it whole: a project of
// 15000 tags of which 90 Modbus TCP endpoints of 125 changing registers each are polled
// (libmodbus slaves in the calling process), the mimic web server and the OPC UA server on, a
// web user "bench" (password "bench-pass"), and optionally one scheme showing some of the polled
// tags. Register values keep five digits, so every feed keeps its length while its texts change.
// Needs root (the daemon's system log is caught on /dev/log to learn its pid).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "tests/support/daemon_harness.h"
#include "tests/support/test_util.h"

namespace benchplant {

constexpr int kEndpoints = 90;
constexpr int kRegisters = 125;
constexpr int kTags = 15000;

struct PlantOptions {
  std::string daemonCpus = "2,3";  // taskset list for the daemon
  std::vector<std::string> env;    // added to the daemon's environment
  int schemeTags = 0;              // > 0: scheme 1 ("main") shows that many polled tags
};

// The name of polled tag `k` (1-based, up to kEndpoints * kRegisters).
std::string PolledTag(int k);

// A process value of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), 0 when absent.
long StatusKb(int pid, const char* field);

class DaemonPlant {
 public:
  DaemonPlant();
  ~DaemonPlant();
  DaemonPlant(const DaemonPlant&) = delete;
  DaemonPlant& operator=(const DaemonPlant&) = delete;

  // Starts the slaves and the daemon and waits for its full start and polling under way; false
  // (with the reason on stderr) when any of it fails.
  bool Start(const PlantOptions& options);
  // Starts node-opcua's client, subscribed to every tag for `seconds`, on cores `cpus`; waits
  // until it reports all subscribed.
  bool SubscribeUaClient(const std::string& cpus, int seconds);
  // Stops the OPC UA client, the daemon and the slaves.
  void Stop();

  int Pid() const { return pid_; }
  int WebPort() const { return webPort_; }
  const std::string& Home() const { return home_.path(); }
  // Reaps this process's children (the daemon's too): other children are waited for here.
  testutil::ProcessRunner& Runner() { return runner_; }

 private:
  struct Slave;
  testutil::SyslogCatcher log_;
  testutil::TempDir home_;
  testutil::ProcessRunner runner_;
  std::vector<std::unique_ptr<Slave>> slaves_;
  int pid_ = 0, webPort_ = 0, uaPort_ = 0, node_ = 0;
};

}  // namespace benchplant
