// Small helpers shared by the benchmarks.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace benchutil {

using Clock = std::chrono::steady_clock;

// The p-quantile (0..1) of v, nearest rank; 0 for no values.
// CPU time of the calling thread in ns: on a shared machine the wall clock also counts the
// time slices of other processes.
inline double ThreadCpuNs() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1) + 0.5)];
}

// Pins the calling thread, and every thread it starts afterwards, to one core (as taskset
// does for a whole process). False when the core cannot be used.
inline bool PinToCore(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  if (::sched_setaffinity(0, sizeof set, &set) == 0) return true;
  std::fprintf(stderr, "cannot pin to core %d\n", core);
  return false;
}

// "--cores A,B": the cores of the measured side and of its peer (defaults 2 and 3).
struct Cores {
  int own = 2;
  int peer = 3;
};
inline Cores ParseCores(int argc, char** argv) {
  Cores c;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--cores") std::sscanf(argv[i + 1], "%d,%d", &c.own, &c.peer);
  return c;
}

// The file work of archived changes written alone, the I/O floor of the change archive and the
// journal: per tag one 24-byte change record (open, size, write at the end, close; a file per
// tag) and one journal line (open for append, write, close), in the folder `dir`.
class IoFloor {
 public:
  IoFloor(const std::string& dir, int tags, std::string line) : journal_(dir + "floor.txt"), line_(std::move(line)) {
    for (int k = 1; k <= tags; ++k) records_.push_back(dir + "floor_" + std::to_string(k) + ".dtx");
  }
  // The record and the line of tag `k` (1-based).
  void Write(int k) const {
    static const unsigned char rec[24] = {};
    int fd = ::open(records_[static_cast<size_t>(k - 1)].c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    struct stat st;
    ::fstat(fd, &st);
    if (::pwrite(fd, rec, sizeof rec, st.st_size / 24 * 24) < 0) std::perror("pwrite");
    ::close(fd);
    fd = ::open(journal_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (::write(fd, line_.data(), line_.size()) < 0) std::perror("write");
    ::close(fd);
  }

 private:
  std::vector<std::string> records_;
  std::string journal_;
  std::string line_;
};

}  // namespace benchutil
