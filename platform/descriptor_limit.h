// The process's limit on open descriptors: the soft limit it was started with, and a raise
// that gives the history files room to stay open between records.
#pragma once
#include <cstddef>

namespace platform {

constexpr size_t kMaxRaisedDescriptors = size_t{1} << 20;

// The soft limit as the process started, before any raise; 0 when there is none. The
// connection tables take their shares of this one: what the operator set for the process.
size_t StartingDescriptorLimit();
// Raises the soft limit to the hard one (at most kMaxRaisedDescriptors). Called once at start,
// before any thread runs. No library the daemon loads puts a descriptor into select() unchecked.
void RaiseDescriptorLimit();
// The soft limit now; 0 when there is none.
size_t DescriptorLimit();

}  // namespace platform
