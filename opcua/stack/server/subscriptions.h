// Monitored items and subscriptions: sampling and queueing of data changes, and the
// notification messages built from them.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "opcua/stack/server/address_space.h"

namespace ua {

struct Subscription;

// A monitored item's queue of values: a ring whose slots are kept and assigned in place, so
// queuing a value of the same kind as the one before reuses its storage.
class ValueQueue {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear() { head_ = count_ = 0; }
  DataValue& front() { return slots_[head_]; }
  DataValue& back() { return slots_[(head_ + count_ - 1) % slots_.size()]; }
  void pop_front() {
    head_ = (head_ + 1) % slots_.size();
    if (--count_ == 0) head_ = 0;
  }
  void pop_back() { --count_; }
  // A slot at the back for a new value: it still holds an old value to be assigned over.
  DataValue& push_slot();

 private:
  std::vector<DataValue> slots_;
  size_t head_ = 0, count_ = 0;
};

struct MonitoredItem {
  uint32_t id = 0;
  uint32_t clientHandle = 0;
  Subscription* sub = nullptr;
  NodeRef node;
  uint32_t attributeId = attr::Value;
  std::string indexRange;
  int32_t mode = 2;  // 0 disabled, 1 sampling, 2 reporting
  double samplingInterval = 0;
  uint32_t queueSize = 1;
  bool discardOldest = true;
  int32_t timestampsToReturn = 0;
  int32_t trigger = 1;  // 0 status, 1 status and value, 2 status, value and timestamp
  uint32_t deadbandType = 0;
  double deadbandValue = 0;
  bool hasLast = false;
  DataValue last;
  ValueQueue queue;
  bool inReady = false;
  bool sampled = false;  // a standard node: sampled at each publishing cycle

  // A new sample: queued when it passes the filter.
  void Offer(const DataValue& v);
  // Takes the queued values up to `max`; gives how many were taken.
  void SetMode(int32_t m);
};

struct Subscription {
  uint32_t id = 0;
  double publishingInterval = 1000;
  uint32_t lifetimeCount = 0;
  uint32_t maxKeepAliveCount = 0;
  uint32_t maxNotificationsPerPublish = 0;
  bool publishingEnabled = true;
  uint8_t priority = 0;
  uint32_t nextSequence = 1;
  int64_t nextTickMs = 0;
  uint32_t keepAliveCounter = 0;
  uint32_t lifetimeCounter = 0;
  bool late = false;
  int64_t lateSinceMs = 0;
  std::map<uint32_t, std::unique_ptr<MonitoredItem>> items;
  std::vector<MonitoredItem*> ready;
  std::vector<MonitoredItem*> sampledItems;
  std::deque<std::pair<uint32_t, std::string>> retransmit;  // sequence number, encoded message

  bool HasNotifications() const { return publishingEnabled && !ready.empty(); }
  void MarkReady(MonitoredItem* m) {
    if (!m->inReady && m->mode == 2 && !m->queue.empty()) {
      m->inReady = true;
      ready.push_back(m);
    }
  }
  // Removes items (already unlinked from their nodes) from the ready and sampled lists and
  // frees them.
  void EraseItems(const std::vector<uint32_t>& ids);
  uint32_t TakeSequenceNumber() {
    uint32_t s = nextSequence;
    nextSequence = nextSequence == 0xFFFFFFFFu ? 1 : nextSequence + 1;
    return s;
  }
};

// Whether `v` differs from `last` enough to be reported under the item's filter.
bool PassesFilter(const MonitoredItem& m, const DataValue& v);

// Encodes the DataChangeNotification of up to `maxNotifications` queued values from the
// subscription's ready items, stopping before the encoding passes `maxBytes`. Gives the
// number of notifications taken (0: nothing was ready).
size_t TakeDataChanges(Subscription& sub, size_t maxNotifications, size_t maxBytes, std::string& encodedBody);

}  // namespace ua
