#include "opcua/stack/server/subscriptions.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace ua {

namespace {

bool SameValue(const Variant& a, const Variant& b) {
  if (a.type != b.type || a.isArray != b.isArray) return false;
  if (a.ints != b.ints || a.strs != b.strs || a.dims != b.dims) return false;
  if (a.reals.size() != b.reals.size()) return false;
  for (size_t i = 0; i < a.reals.size(); ++i) {
    // NaN repeated is no change; bit patterns otherwise.
    if (std::isnan(a.reals[i]) && std::isnan(b.reals[i])) continue;
    if (a.reals[i] != b.reals[i]) return false;
  }
  if (a.others.size() != b.others.size()) return false;
  // Structured values (only standard nodes carry them) are compared by their encoding.
  if (!a.others.empty()) {
    std::string ea, eb;
    Encoder x(ea), y(eb);
    x.VariantV(a);
    y.VariantV(b);
    return ea == eb;
  }
  return true;
}

}  // namespace

bool PassesFilter(const MonitoredItem& m, const DataValue& v) {
  if (!m.hasLast) return true;
  const DataValue& l = m.last;
  StatusCode sa = l.hasStatus ? l.status : 0, sb = v.hasStatus ? v.status : 0;
  if (sa != sb) return true;
  if (m.trigger == 0) return false;
  if (l.hasValue != v.hasValue) return true;
  bool valueChanged = false;
  if (m.deadbandType == 1 && v.hasValue) {
    double a = 0, b = 0;
    if (NumericValue(l.value, a) && NumericValue(v.value, b))
      valueChanged = std::fabs(a - b) > m.deadbandValue || std::isnan(a) != std::isnan(b);
    else
      valueChanged = !SameValue(l.value, v.value);
  } else {
    valueChanged = !SameValue(l.value, v.value);
  }
  if (valueChanged) return true;
  if (m.trigger == 2) return l.sourceTimestamp != v.sourceTimestamp;
  return false;
}

DataValue& ValueQueue::push_slot() {
  if (count_ == slots_.size()) {
    // Full: lay the ring out in order and grow it by one slot.
    std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end());
    head_ = 0;
    slots_.emplace_back();
  }
  ++count_;
  return back();
}

void MonitoredItem::Offer(const DataValue& v) {
  if (mode == 0) return;
  if (!PassesFilter(*this, v)) return;
  last = v;
  hasLast = true;
  bool overflow = false;
  if (queue.size() >= queueSize) {
    if (queueSize <= 1) {
      queue.clear();
    } else if (discardOldest) {
      queue.pop_front();
      // The oldest value left tells the client that values were lost before it.
      queue.front().hasStatus = true;
      queue.front().status |= status::InfoTypeDataValueOverflow;
    } else {
      queue.pop_back();  // the newest value takes the last place, marked
      overflow = true;
    }
  }
  DataValue& q = queue.push_slot();
  q = v;
  q.hasSourceTimestamp = v.hasSourceTimestamp && (timestampsToReturn == 0 || timestampsToReturn == 2);
  q.hasServerTimestamp = v.hasServerTimestamp && (timestampsToReturn == 1 || timestampsToReturn == 2);
  if (overflow) {
    q.hasStatus = true;
    q.status |= status::InfoTypeDataValueOverflow;
  }
  if (sub) sub->MarkReady(this);
}

void MonitoredItem::SetMode(int32_t m) {
  int32_t old = mode;
  mode = m;
  if (m == 0) {
    queue.clear();
    hasLast = false;
  }
  if (old == 0 && m != 0) hasLast = false;  // the next sample is reported in any case
  if (sub) sub->MarkReady(this);
}

void Subscription::EraseItems(const std::vector<uint32_t>& ids) {
  std::unordered_set<const MonitoredItem*> gone;
  for (uint32_t i : ids) {
    auto it = items.find(i);
    if (it != items.end()) gone.insert(it->second.get());
  }
  if (gone.empty()) return;
  std::erase_if(ready, [&](MonitoredItem* m) { return gone.count(m) != 0; });
  std::erase_if(sampledItems, [&](MonitoredItem* m) { return gone.count(m) != 0; });
  for (uint32_t i : ids) items.erase(i);
}

size_t TakeDataChanges(Subscription& sub, size_t maxNotifications, size_t maxBytes, std::string& body) {
  if (sub.ready.empty()) return 0;
  body.clear();
  // About 40 bytes a number change: grown once rather than by doubling.
  body.reserve(std::min(maxBytes, sub.ready.size() * 40) + 64);
  Encoder e(body);
  size_t countAt = e.Reserve32();
  size_t taken = 0;
  size_t done = 0;  // ready items emptied
  for (; done < sub.ready.size(); ++done) {
    MonitoredItem* m = sub.ready[done];
    if (m->mode != 2) {  // no longer reporting: its values wait in its queue
      m->inReady = false;
      continue;
    }
    while (!m->queue.empty()) {
      if (taken >= maxNotifications || body.size() >= maxBytes) break;
      e.UInt32(m->clientHandle);
      e.DataValueV(m->queue.front());
      m->queue.pop_front();
      ++taken;
    }
    if (!m->queue.empty()) break;
    m->inReady = false;
  }
  sub.ready.erase(sub.ready.begin(), sub.ready.begin() + static_cast<std::ptrdiff_t>(done));
  e.Patch32(countAt, static_cast<uint32_t>(taken));
  e.Int32(0);  // no diagnostic infos
  return taken;
}

}  // namespace ua
