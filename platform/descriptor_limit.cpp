/*
 * Reads the soft descriptor limit, keeps its first reading in a function static and raises the
 * live value towards the hard one. Both getters report an unlimited or unreadable limit as 0.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace platform {

size_t DescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(r.rlim_cur);
}

size_t StartingDescriptorLimit() {
  static const size_t n = DescriptorLimit();
  return n;
}

void RaiseDescriptorLimit() {
  StartingDescriptorLimit();  // kept before the raise
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return;
  // Soft 1024 with hard 4096 gives 4096; an unlimited hard limit gives 1048576.
  const rlim_t want = r.rlim_max == RLIM_INFINITY ? kMaxRaisedDescriptors
                                                   : std::min<rlim_t>(r.rlim_max, kMaxRaisedDescriptors);
  if (want <= r.rlim_cur) return;
  r.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &r);  // a refusal keeps the old limit
}

}  // namespace platform
