/*
 * Gives the process one etw::Session per control GUID and fans its messages out to the live
 * SessionListeners. Constructing a listener adds it to a table and enables the session again if
 * the combined level or flags changed; destroying one does the reverse, and the last to go ends
 * the session. Messages come back through Deliver, which copies the listener list and then calls
 * each consumer. The control mutex is taken before the table's lock, and sessions are made,
 * enabled and ended with the table's lock free, since delivery needs it.
 */
#include "platform/kernel/trace_session.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace platform::trace {

struct SessionListener::Entry {
  uint8_t level;
  uint32_t flags;
  Consumer consumer;
  std::mutex call;  // held while the consumer hears a message
  // Guarded by call. A delivery may have copied this entry before the listener left the table; a
  // false here makes it skip the consumer.
  bool alive = true;
};

namespace {

struct Shared {
  std::unique_ptr<etw::Session> session;
  // Keyed by rising ids, so consumers are called in the order their listeners were made.
  std::map<int, std::shared_ptr<SessionListener::Entry>> listeners;
  uint8_t level = 0;
  uint32_t flags = 0;
};

struct State {
  std::mutex control;  // one change of the sessions at a time, with the providers' callbacks
  std::mutex lock;     // the table
  std::map<GUID, Shared, etw::GuidLess> by_control;
  int next = 1;
};

State& state() {
  static State* s = new State;  // outlives the statics that trace at exit
  return *s;
}

void Deliver(const GUID& control, const etw::Message& m) {
  State& s = state();
  std::vector<std::shared_ptr<SessionListener::Entry>> listeners;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.by_control.find(control);
    if (it == s.by_control.end()) return;
    for (auto& [id, e] : it->second.listeners) listeners.push_back(e);
  }
  // The table's lock is free by now, and the copied pointers keep the entries valid. A consumer
  // must not destroy its own listener: the destructor would wait for the call mutex this thread
  // holds.
  for (auto& e : listeners) {
    std::lock_guard<std::mutex> call(e->call);
    if (e->alive) e->consumer(m);
  }
}

// The union the live listeners ask for.
void Union(const Shared& shared, uint8_t* level, uint32_t* flags) {
  *level = 0;
  *flags = 0;
  for (auto& [id, e] : shared.listeners) {
    *level = std::max(*level, e->level);
    *flags |= e->flags;
  }
}

}  // namespace

SessionListener::SessionListener(const GUID& control, uint8_t level, uint32_t flags, Consumer consumer)
    : control_(control) {
  State& s = state();
  std::lock_guard<std::mutex> control_guard(s.control);
  entry_ = std::make_shared<Entry>();
  entry_->level = level;
  entry_->flags = flags;
  entry_->consumer = std::move(consumer);
  etw::Session* session;
  uint8_t union_level;
  uint32_t union_flags;
  bool changed;
  bool exists;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    exists = s.by_control.count(control) != 0;
  }
  // Made without the table's lock: a message's delivery takes it under the session's.
  std::unique_ptr<etw::Session> made;
  if (!exists) {
    made = std::make_unique<etw::Session>("process trace " + etw::GuidText(control));
    made->AddConsumer([control](const etw::Message& m) { Deliver(control, m); });
  }
  {
    std::lock_guard<std::mutex> guard(s.lock);
    Shared& shared = s.by_control[control];
    if (made) shared.session = std::move(made);
    id_ = s.next++;
    shared.listeners[id_] = entry_;
    Union(shared, &union_level, &union_flags);
    // With 3/0x1 enabled, a listener asking 5/0x2 makes the union 5/0x3 and enables again; a
    // further one asking 4/0x1 changes nothing. The size test covers a first listener that asks
    // for 0/0, which equals the initial values but still needs its enable.
    changed = shared.listeners.size() == 1 || union_level != shared.level || union_flags != shared.flags;
    shared.level = union_level;
    shared.flags = union_flags;
    session = shared.session.get();
  }
  // The pointer stays valid without the table's lock because only a destructor ends a session, and
  // it needs the control mutex held here.
  if (changed) session->Enable(control, union_level, union_flags);
}

SessionListener::~SessionListener() {
  State& s = state();
  std::lock_guard<std::mutex> control_guard(s.control);
  std::unique_ptr<etw::Session> ended;
  etw::Session* session = nullptr;
  uint8_t union_level = 0;
  uint32_t union_flags = 0;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.by_control.find(control_);
    Shared& shared = it->second;
    shared.listeners.erase(id_);
    if (shared.listeners.empty()) {
      ended = std::move(shared.session);
      s.by_control.erase(it);
    } else {
      // Recomputed from those left, as a maximum or an OR can't be undone for one listener.
      Union(shared, &union_level, &union_flags);
      if (union_level != shared.level || union_flags != shared.flags) session = shared.session.get();
      shared.level = union_level;
      shared.flags = union_flags;
    }
  }
  {
    // Must follow the removal from the table: new deliveries no longer find the entry, and an
    // older one has either finished its call or will see alive as false.
    std::lock_guard<std::mutex> call(entry_->call);
    entry_->alive = false;
  }
  if (session) session->Enable(control_, union_level, union_flags);
  ended.reset();  // disables the provider
}

}  // namespace platform::trace
