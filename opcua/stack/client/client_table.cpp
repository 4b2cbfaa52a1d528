/*
 * Keeps the numbered clients in slots and passes each call on to the slot's client. A call finds
 * its slot under the table's lock, lets that lock go and works under the slot's own lock, so a
 * slow connect holds up only calls for the same client. The shared pointer keeps a slot alive for
 * a call still using it while the table is resized. Clients are sized first, then their tags, then
 * the tags are registered, and then the client connects.
 */
#include "opcua/stack/client/client_table.h"

namespace ua {

ClientTable::ClientTable(const ClientLimits& limits) : limits_(limits) {}

ClientTable::~ClientTable() { CloseAll(); }

std::shared_ptr<ClientTable::Slot> ClientTable::SlotOf(int32_t c) {
  std::lock_guard lk(tableMu_);
  if (c < 0 || static_cast<size_t>(c) >= slots_.size()) return nullptr;
  return slots_[static_cast<size_t>(c)];
}

int32_t ClientTable::Resize(int32_t n) {
  if (n < 0 || static_cast<size_t>(n) > limits_.maxClients) return -1;
  // The new slots are made before the table's lock is taken and the old ones closed after it is
  // released, because closing waits for each old client's call in progress.
  std::vector<std::shared_ptr<Slot>> fresh(static_cast<size_t>(n));
  for (auto& s : fresh) s = std::make_shared<Slot>();
  std::vector<std::shared_ptr<Slot>> old;
  {
    std::lock_guard lk(tableMu_);
    old.swap(slots_);
    slots_ = std::move(fresh);
  }
  for (auto& s : old) {
    s->cancel.Raise();
    std::lock_guard lk(s->mu);
    s->client.reset();
  }
  return 0;
}

int32_t ClientTable::SizeTags(int32_t c, int32_t n) {
  std::shared_ptr<Slot> s = SlotOf(c);
  if (!s || n < 0 || static_cast<size_t>(n) > limits_.maxTagsPerClient) return -1;
  std::lock_guard lk(s->mu);
  // Only the content is replaced, the vector object stays: the client holds a reference to it.
  s->tags.assign(static_cast<size_t>(n), ClientTag{});
  return 0;
}

int32_t ClientTable::RegisterTag(int32_t c, int32_t k, NodeId node) {
  return ReadTag(c, k, -1, [&](ClientTag& t) {
    t.node = std::move(node);
    t.registered = true;
    t.nodeType = BuiltinType::Null;
    t.typeCode = kTypeDouble;
    t.lastValueType = BuiltinType::Null;
    t.Forget();
    return 0;
  });
}

int32_t ClientTable::Connect(int32_t c, const ClientSettings& settings) {
  std::shared_ptr<Slot> s = SlotOf(c);
  if (!s) return connect_result::NotSubscribed;
  std::lock_guard lk(s->mu);
  // Made at the first connect and kept for later ones until Delete; it works on the slot's own
  // cancel signal and tags.
  if (!s->client) s->client = std::make_unique<SubscribedClient>(limits_, s->cancel, s->tags);
  std::string error;
  const int32_t r = s->client->Connect(settings, error);
  s->failure = r == connect_result::Connected ? "" : error;
  return r;
}

int32_t ClientTable::Publish(int32_t c) {
  std::shared_ptr<Slot> s = SlotOf(c);
  if (!s) return client_state::NotConnected;
  std::lock_guard lk(s->mu);
  if (!s->client) return client_state::NotConnected;
  const int32_t state = s->client->Publish();
  // The first reason stands until the next connect: further turns on a lost connection do not
  // overwrite it.
  if (state >= client_state::Broken && s->failure.empty())
    s->failure = state == client_state::Silent ? "the server fell silent" : s->client->Failure();
  return state;
}

int32_t ClientTable::Write(int32_t c, int32_t k, int32_t tagType, double d, int32_t n, bool b, bool waitForAnswer) {
  std::shared_ptr<Slot> s = SlotOf(c);
  if (!s) return -1;
  std::lock_guard lk(s->mu);
  if (!s->client || k < 0) return -1;
  return s->client->Write(static_cast<size_t>(k), tagType, d, n, b, waitForAnswer);
}

int32_t ClientTable::DeleteSubscription(int32_t c) {
  std::shared_ptr<Slot> s = SlotOf(c);
  if (!s) return -1;
  std::lock_guard lk(s->mu);
  return s->client ? s->client->DeleteSubscription() : -1;
}

int64_t ClientTable::Delete(int32_t c) {
  std::shared_ptr<Slot> s = SlotOf(c);
  if (!s) return -1;
  // A connect or a wait in progress on another thread ends at once and lets the lock go.
  s->cancel.Raise();
  std::lock_guard lk(s->mu);
  // Lowered only once the lock is held, when the interrupted call has left. Lowered earlier, that
  // call could miss it; left raised, it would still be up at the next connect.
  s->cancel.Clear();
  s->client.reset();  // closes session, channel and socket
  for (ClientTag& t : s->tags) t.Forget();
  return 0;
}

void ClientTable::CloseAll() {
  std::vector<std::shared_ptr<Slot>> all;
  {
    std::lock_guard lk(tableMu_);
    all = slots_;
  }
  for (size_t c = 0; c < all.size(); ++c) Delete(static_cast<int32_t>(c));
}

std::string ClientTable::Failure(int32_t c) {
  std::shared_ptr<Slot> s = SlotOf(c);
  if (!s) return "no such client";
  std::lock_guard lk(s->mu);
  return s->failure;
}

}  // namespace ua
