// Preloaded into the real daemon by bench_polling_hold_daemon: times every hold of one mutex
// of the executable (scrit_sect_modbus, given as its offset in the file) from the moment it is
// taken to the moment it is released, wall and CPU time of the holding thread, into a file
// the benchmark maps too. Other mutexes pass through untouched.
//   DEDIRAR_HOLD_PROBE_OFFSET  the mutex's address in the executable (hex, as nm prints it)
//   DEDIRAR_HOLD_PROBE_FILE    the shared file: a THoldProbeFile header, then the holds
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "bench/hold_probe.h"

extern "C" int __pthread_mutex_lock(pthread_mutex_t* m);
extern "C" int __pthread_mutex_unlock(pthread_mutex_t* m);

namespace {

pthread_mutex_t* g_target = nullptr;
THoldProbeFile* g_file = nullptr;

__thread double t_wall0 __attribute__((tls_model("initial-exec")));
__thread double t_cpu0 __attribute__((tls_model("initial-exec")));
__thread long t_nvcsw0 __attribute__((tls_model("initial-exec")));
__thread long t_nivcsw0 __attribute__((tls_model("initial-exec")));

double Us(clockid_t id) {
  timespec ts;
  ::clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

int MainProgram(dl_phdr_info* info, size_t, void* out) {
  *static_cast<uintptr_t*>(out) = info->dlpi_addr;
  return 1;  // the first entry is the executable
}

__attribute__((constructor)) void Init() {
  const char* off = ::getenv("DEDIRAR_HOLD_PROBE_OFFSET");
  const char* path = ::getenv("DEDIRAR_HOLD_PROBE_FILE");
  if (!off || !path) return;
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* p = ::mmap(nullptr, sizeof(THoldProbeFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return;
  uintptr_t base = 0;
  ::dl_iterate_phdr(MainProgram, &base);
  g_file = static_cast<THoldProbeFile*>(p);
  g_target = reinterpret_cast<pthread_mutex_t*>(base + std::strtoull(off, nullptr, 16));
}

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  const int r = __pthread_mutex_lock(m);
  if (m == g_target && r == 0) {
    rusage ru;
    ::getrusage(RUSAGE_THREAD, &ru);
    t_nvcsw0 = ru.ru_nvcsw;
    t_nivcsw0 = ru.ru_nivcsw;
    t_cpu0 = Us(CLOCK_THREAD_CPUTIME_ID);
    t_wall0 = Us(CLOCK_MONOTONIC);
  }
  return r;
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t* m) {
  if (m == g_target) {
    const double wall = Us(CLOCK_MONOTONIC) - t_wall0;
    const double cpu = Us(CLOCK_THREAD_CPUTIME_ID) - t_cpu0;
    rusage ru;
    ::getrusage(RUSAGE_THREAD, &ru);
    // Written while the mutex is still held: one writer at a time.
    const uint64_t n = g_file->count.load(std::memory_order_relaxed);
    if (n < kHoldProbeCapacity) {
      g_file->holds[n] = THoldProbeFile::Hold{static_cast<float>(wall), static_cast<float>(cpu),
                                                 static_cast<uint16_t>(ru.ru_nvcsw - t_nvcsw0),
                                                 static_cast<uint16_t>(ru.ru_nivcsw - t_nivcsw0)};
      g_file->count.store(n + 1, std::memory_order_release);
    }
  }
  return __pthread_mutex_unlock(m);
}
