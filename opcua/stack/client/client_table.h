// The client library's table of clients, numbered from 0, each with its tags (numbered from
// 0) and, once connected, its subscribed client. Calls for one client are serialised by the
// client's own lock; calls for different clients run side by side. Delete may come from any
// thread: it cuts the client's call in progress short first.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "opcua/stack/client/client_subscription.h"

namespace ua {

class ClientTable {
 public:
  explicit ClientTable(const ClientLimits& limits = ClientLimits());
  ~ClientTable();  // closes every connection
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;

  ClientLimits& Limits() { return limits_; }  // set before the first client is made

  // Room for clients 0..n-1 (any earlier ones closed); 0 when done, -1 when out of range.
  int32_t Resize(int32_t n);
  // Room for tags 0..n-1 of client c, none of them registered.
  int32_t SizeTags(int32_t c, int32_t n);
  // Tag k of client c is this node; monitored once the client connects.
  int32_t RegisterTag(int32_t c, int32_t k, NodeId node);
  int32_t Connect(int32_t c, const ClientSettings& s);
  int32_t Publish(int32_t c);
  int32_t Write(int32_t c, int32_t k, int32_t tagType, double d, int32_t n, bool b, bool waitForAnswer);
  int32_t DeleteSubscription(int32_t c);
  // Cuts a call in progress short, then closes the client's session, channel and socket.
  int64_t Delete(int32_t c);
  // Closes every client (the library's unload).
  void CloseAll();

  // Tag k of client c through `f` under the client's lock; `none` when there is no such tag.
  template <class R, class F>
  R ReadTag(int32_t c, int32_t k, R none, F&& f) {
    std::shared_ptr<Slot> s = SlotOf(c);
    if (!s) return none;
    std::lock_guard lk(s->mu);
    if (k < 0 || static_cast<size_t>(k) >= s->tags.size()) return none;
    return f(s->tags[static_cast<size_t>(k)]);
  }
  // Whether tag k has a new value (the flag is taken down).
  bool TakeChanged(int32_t c, int32_t k) {
    return ReadTag(c, k, false, [](ClientTag& t) { return std::exchange(t.changed, false); });
  }
  // Why the client's last connect failed or its connection broke.
  std::string Failure(int32_t c);

 private:
  struct Slot {
    std::mutex mu;
    CancelSignal cancel;
    std::vector<ClientTag> tags;
    std::unique_ptr<SubscribedClient> client;
    std::string failure;
  };
  std::shared_ptr<Slot> SlotOf(int32_t c);

  ClientLimits limits_;
  std::mutex tableMu_;
  std::vector<std::shared_ptr<Slot>> slots_;
};

}  // namespace ua
