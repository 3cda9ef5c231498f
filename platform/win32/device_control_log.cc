/*
 * Copies each device-control request into every log alive when it is issued, then fills in the
 * answer when the request completes. The issuing call hands out an id, and the completing call
 * uses it to find the record in each log. A global registry holds the live logs under one lock,
 * while each log's records have a lock of their own. The registry's lock is released before a
 * log's lock is taken, so the two are not held together.
 */
#include "platform/win32/device_control_log.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "platform/kernel/clock.h"
#include "platform/win32/process.h"

namespace platform::win32 {

struct DeviceControlLog::State {
  mutable std::mutex lock;
  std::vector<DeviceControl> requests;
  // Holds only requests still waiting for completion. The indexes stay valid because records are
  // appended and not removed or reordered.
  std::map<uint64_t, size_t> open;  // request id -> index
};

namespace {

struct Logs {
  std::mutex lock;
  std::set<std::shared_ptr<DeviceControlLog::State>> live;
  // Starts at 1 because id 0 tells the caller that no log was alive and nothing was recorded.
  uint64_t next_id = 1;
};

Logs& logs() {
  static Logs* l = new Logs;
  return *l;
}

}  // namespace

DeviceControlLog::DeviceControlLog() : state_(std::make_shared<State>()) {
  std::lock_guard<std::mutex> guard(logs().lock);
  logs().live.insert(state_);
}

DeviceControlLog::~DeviceControlLog() {
  std::lock_guard<std::mutex> guard(logs().lock);
  logs().live.erase(state_);
}

std::vector<DeviceControl> DeviceControlLog::requests() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->requests;
}

std::vector<DeviceControl> DeviceControlLog::of_service(const std::wstring& service) const {
  auto all = requests();
  std::erase_if(all, [&](const DeviceControl& r) { return r.service != service; });
  return all;
}

namespace detail {

uint64_t log_device_control(uint32_t code, const void* input, uint32_t input_length) {
  std::vector<std::shared_ptr<DeviceControlLog::State>> live;
  uint64_t id;
  {
    std::lock_guard<std::mutex> guard(logs().lock);
    if (logs().live.empty()) return 0;
    // The copied pointers keep each State alive even if its log is destroyed before the record is
    // appended.
    live.assign(logs().live.begin(), logs().live.end());
    id = logs().next_id++;
  }
  DeviceControl r;
  Process& process = current_process();
  r.process_id = process.id();
  r.service = process.service_name();
  r.code = code;
  if (input && input_length) {
    const auto* p = static_cast<const uint8_t*>(input);
    r.input.assign(p, p + input_length);
  }
  r.issued_ns = platform::now_ns();
  for (const auto& state : live) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->open[id] = state->requests.size();
    state->requests.push_back(r);
  }
  return id;
}

void log_device_control_done(uint64_t id, int32_t status, uint64_t information, const void* output,
                             uint32_t output_length) {
  if (id == 0) return;
  std::vector<std::shared_ptr<DeviceControlLog::State>> live;
  {
    std::lock_guard<std::mutex> guard(logs().lock);
    live.assign(logs().live.begin(), logs().live.end());
  }
  for (const auto& state : live) {
    std::lock_guard<std::mutex> guard(state->lock);
    auto it = state->open.find(id);
    // A log created after the request was issued has no entry for this id and must not gain half a
    // record.
    if (it == state->open.end()) continue;
    DeviceControl& r = state->requests[it->second];
    state->open.erase(it);
    r.completed = true;
    r.status = status;
    r.information = information;
    r.completed_ns = platform::now_ns();
    // The driver's count can exceed the caller's buffer: with information 100 and a buffer of 16,
    // only 16 octets are copied.
    const uint64_t shown = std::min<uint64_t>(information, output_length);
    if (output && shown) {
      const auto* p = static_cast<const uint8_t*>(output);
      r.output.assign(p, p + shown);
    }
  }
}

}  // namespace detail

}  // namespace platform::win32
