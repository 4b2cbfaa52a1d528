// The file the hold probe preloaded into the daemon writes and the benchmark reads.
#pragma once
#include <atomic>
#include <cstdint>

constexpr uint64_t kHoldProbeCapacity = 1u << 23;

struct THoldProbeFile {
  std::atomic<uint64_t> count{0};  // holds written so far
  struct Hold {
    float wall_us, cpu_us;
    uint16_t waits, preemptions;  // the holder's voluntary and involuntary context switches
  } holds[kHoldProbeCapacity];
};
