#include "sim/apps/player_app.h"

#include <atomic>
#include <map>
#include <mutex>

#include "avrcpctrl/RarOrodeDuror.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/utf8.h"
#include "platform/win32/wait_signal.h"
#include "sim/apps/rarorodeduror_module.h"

namespace sim::apps {

namespace {

// The signature family of an export. Invoke casts the import by this value, so a wrong shape means
// a call with the wrong arguments or return type.
enum class Shape { Command, Address, Value, Registration, SinkStatusRegistration, SinkCommand };

struct ExportShape {
  ExportInfo info;
  Shape shape;
};

// Built once and not changed afterwards, so the pointers that FindShape and find_export hand out,
// and those that call threads hold, stay valid.
const std::vector<ExportShape>& Shapes() {
  static const std::vector<ExportShape> shapes = [] {
    std::vector<ExportShape> s;
    // Called without arguments, with their int result kept; the functions that unregister a
    // callback belong here too.
    for (const char* n :
         {"RarOrodeDurorConnect", "RarOrodeDurorDisconnect", "RarOrodeDurorPlay", "RarOrodeDurorPause",
          "RarOrodeDurorStop", "RarOrodeDurorPrevTrack", "RarOrodeDurorNextTrack", "RarOrodeDurorFastForward",
          "RarOrodeDurorRewind", "RarOrodeDurorVolumeChange", "RarOrodeDurorSetRepeatMode", "RarOrodeDurorSetShuffle",
          "RarOrodeDurorAvrcpServiceStop", "AvrcpCmdConnect", "AvrcpCmdDisconnect", "AvrcpCmdPlay", "AvrcpCmdPause",
          "AvrcpCmdNext", "AvrcpCmdPrev", "InitWmiReportEvt", "ExitWmiReportEvt",
          "unRegistAvrcpCTNotifyStringCallBack", "unRegistAvrcpCTNotifyChangedCallBack",
          "unRegistAvrcpCTPlyingPlayStatusCallBack", "UnRegisterA2dpSinkStatus"}) {
      s.push_back({{n, ""}, Shape::Command});
    }
    s.push_back({{"RarOrodeDurorSetBtAddr", "ADDRESS"}, Shape::Address});
    for (const char* n :
         {"RarOrodeDurorSetVolumeValue", "RarOrodeDurorSetValueOfRepeatMode", "RarOrodeDurorSetValueOfShuffleMode"}) {
      s.push_back({{n, "VALUE"}, Shape::Value});
    }
    for (const char* n : {"RegistAvrcpCTNotifyStringCallBack", "RegistAvrcpCTNotifyChangedCallBack",
                          "RegistAvrcpCTNotSupportV14CallBack", "RegistAvrcpCTPlyingPlayStatusCallBack",
                          "RegistAvrcpCTAppSettingCallBack", "RegistAvrcpCTAppSettingSupportedValuesCallBack"}) {
      s.push_back({{n, "ADDRESS [SET]"}, Shape::Registration});
    }
    s.push_back({{"RegisterA2dpSinkStatus", "[SET]"}, Shape::SinkStatusRegistration});
    s.push_back({{"A2dpCmdSinkConnect", "ADDRESS"}, Shape::SinkCommand});
    s.push_back({{"A2dpCmdSinkDisconnect", "ADDRESS"}, Shape::SinkCommand});
    return s;
  }();
  return shapes;
}

const ExportShape* FindShape(const std::string& name) {
  for (const auto& s : Shapes()) {
    if (s.info.name == name) return &s;
  }
  return nullptr;
}

// Prints the low 48 bits, highest octet first: 0x112233445566 gives 11:22:33:44:55:66. Higher bits
// are dropped.
std::string Address(uint64_t a) {
  char text[24];
  std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", static_cast<unsigned>((a >> 40) & 0xFF),
                static_cast<unsigned>((a >> 32) & 0xFF), static_cast<unsigned>((a >> 24) & 0xFF),
                static_cast<unsigned>((a >> 16) & 0xFF), static_cast<unsigned>((a >> 8) & 0xFF),
                static_cast<unsigned>(a & 0xFF));
  return text;
}

}  // namespace

// Shared by the ticket map and the thread that runs the call. The result is stored before done is
// set, so whoever sees done also sees the final result.
struct Call {
  std::atomic<bool> done{false};
  std::atomic<int> result{0};
};

// Held jointly by the PlayerApp and the program's main function, so it outlives whichever ends
// first. The lock guards the callback list, the ticket map and the ticket counter.
struct PlayerApp::State {
  platform::win32::detail::WaitSignal quit;
  mutable std::mutex lock;
  std::vector<CallbackRecord> callbacks;
  // Entries stay after a call ends, so a ticket can be asked for its result more than once.
  std::map<int, std::shared_ptr<Call>> calls;
  int next_call = 1;

  // Text from the second callback set gets the prefix "2:", text from the first gets none. The
  // time is read under the lock, so the list keeps the order of the readings.
  void record(int set, std::string text) {
    if (set == 2) text = "2:" + text;
    std::lock_guard<std::mutex> guard(lock);
    callbacks.push_back({platform::now_ns(), std::move(text)});
  }
};

namespace {

// Hands the state from the constructor to the new process. by_key owns the state until it is
// claimed; by_process holds it weakly and does not keep it alive.
struct Registry {
  std::mutex lock;
  std::map<std::wstring, std::shared_ptr<PlayerApp::State>> by_key;  // until the program looked itself up
  std::map<DWORD, std::weak_ptr<PlayerApp::State>> by_process;
  int next = 1;
};

// Allocated and not deleted, so program threads can still use it while static objects are being
// destroyed at exit.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Null when the calling process has claimed no state or the state is gone; the callbacks then
// record nothing. The returned pointer keeps the state alive while a record is added.
std::shared_ptr<PlayerApp::State> CurrentApp() {
  std::lock_guard<std::mutex> guard(registry().lock);
  auto it = registry().by_process.find(platform::win32::current_process().id());
  return it == registry().by_process.end() ? nullptr : it->second.lock();
}

template <int Set>
struct Callbacks {
  static void CALLBACK String(INT kind, LPCWSTR text) {
    static const char* const kinds[] = {"title", "artist", "album"};
    std::string k = kind >= 0 && kind <= 2 ? kinds[kind] : "string " + std::to_string(kind);
    if (auto app = CurrentApp()) app->record(Set, k + " \"" + platform::Utf8(text) + "\"");
  }
  static void CALLBACK NotifyChanged(BYTE event_id, DWORD parameter) {
    char t[96];
    std::snprintf(t, sizeof(t), "notify-changed event 0x%02X parameter %u", event_id, static_cast<unsigned>(parameter));
    if (auto app = CurrentApp()) app->record(Set, t);
  }
  static void CALLBACK NotSupported(BYTE event_id) {
    char t[64];
    std::snprintf(t, sizeof(t), "not-supported event 0x%02X", event_id);
    if (auto app = CurrentApp()) app->record(Set, t);
  }
  static void CALLBACK PlayStatus(DWORD length, DWORD position, BYTE status) {
    char t[96];
    std::snprintf(t, sizeof(t), "play-status length %u position %u status %u", static_cast<unsigned>(length),
                  static_cast<unsigned>(position), static_cast<unsigned>(status));
    if (auto app = CurrentApp()) app->record(Set, t);
  }
  static void CALLBACK AppSetting(BYTE attribute, BYTE value) {
    char t[64];
    std::snprintf(t, sizeof(t), "app-setting attribute %u value %u", attribute, value);
    if (auto app = CurrentApp()) app->record(Set, t);
  }
  static void CALLBACK SupportedValues(BYTE attribute, BYTE count, const BYTE* values) {
    std::string t = "supported-values attribute " + std::to_string(attribute) + " count " + std::to_string(count) +
                    " values";
    for (BYTE i = 0; i < count; ++i) t += " " + std::to_string(values[i]);
    if (auto app = CurrentApp()) app->record(Set, t);
  }
  static void CALLBACK SinkStatus(ULONGLONG address, BYTE status) {
    std::string s = status == 0 ? "connected" : status == 1 ? "disconnected" : "status " + std::to_string(status);
    if (auto app = CurrentApp()) app->record(Set, "sink-status " + Address(address) + " " + s);
  }
};

// Looks the export up among the imports of the current process, so it has to run in a thread of
// the program. The cast is unchecked: F must match the real signature. Invoke tests the result for
// null before calling.
template <typename F>
F Bound(const std::string& name) {
  return reinterpret_cast<F>(platform::win32::current_process().import(sim::rarorodeduror::kModuleName, name));
}

// The callbacks differ in signature and travel as void*, so the name must select the one that its
// registration export expects. Other names give null.
template <int Set>
void* CallbackFor(const std::string& name) {
  using C = Callbacks<Set>;
  if (name == "RegistAvrcpCTNotifyStringCallBack") return reinterpret_cast<void*>(&C::String);
  if (name == "RegistAvrcpCTNotifyChangedCallBack") return reinterpret_cast<void*>(&C::NotifyChanged);
  if (name == "RegistAvrcpCTNotSupportV14CallBack") return reinterpret_cast<void*>(&C::NotSupported);
  if (name == "RegistAvrcpCTPlyingPlayStatusCallBack") return reinterpret_cast<void*>(&C::PlayStatus);
  if (name == "RegistAvrcpCTAppSettingCallBack") return reinterpret_cast<void*>(&C::AppSetting);
  if (name == "RegistAvrcpCTAppSettingSupportedValuesCallBack") return reinterpret_cast<void*>(&C::SupportedValues);
  if (name == "RegisterA2dpSinkStatus") return reinterpret_cast<void*>(&C::SinkStatus);
  return nullptr;
}

// Runs one export in the calling thread of the program.
int Invoke(const ExportShape& shape, const std::vector<uint64_t>& a) {
  const std::string& name = shape.info.name;
  // A missing argument takes the stated default instead of failing the call.
  auto arg = [&](size_t i, uint64_t otherwise) { return i < a.size() ? a[i] : otherwise; };
  switch (shape.shape) {
    case Shape::Command:
      if (auto f = Bound<int(WINAPI*)()>(name)) return f();
      return -1;
    case Shape::Address:
      // These exports return nothing, so the result is 0 even when the import is null; the shapes
      // with an int result give -1 then.
      if (auto f = Bound<void(WINAPI*)(ULONGLONG)>(name)) f(arg(0, 0));
      return 0;
    case Shape::Value:
      if (auto f = Bound<void(WINAPI*)(DWORD)>(name)) f(static_cast<DWORD>(arg(0, 0)));
      return 0;
    case Shape::SinkCommand:
      if (auto f = Bound<int(WINAPI*)(ULONGLONG)>(name)) return f(arg(0, 0));
      return -1;
    case Shape::Registration: {
      // Set 0 registers null, 2 the second set, and other values, or none, the first. Arguments
      // {address, 2} become f(second set's callback, address): the order is swapped for the
      // export.
      const uint64_t set = arg(1, 1);
      void* callback = set == 0 ? nullptr : set == 2 ? CallbackFor<2>(name) : CallbackFor<1>(name);
      if (auto f = Bound<int(WINAPI*)(void*, ULONGLONG)>(name)) return f(callback, arg(0, 0));
      return -1;
    }
    case Shape::SinkStatusRegistration: {
      // There is no address here, so the set is the first argument.
      const uint64_t set = arg(0, 1);
      void* callback = set == 0 ? nullptr : set == 2 ? CallbackFor<2>(name) : CallbackFor<1>(name);
      if (auto f = Bound<int(WINAPI*)(void*)>(name)) return f(callback);
      return -1;
    }
  }
  return -1;
}

// The program: it waits until it is told to end.
int PlayerMain(int argc, wchar_t** argv) {
  std::shared_ptr<PlayerApp::State> state;
  {
    std::lock_guard<std::mutex> guard(registry().lock);
    auto it = argc > 1 ? registry().by_key.find(argv[1]) : registry().by_key.end();
    // Without a known key the program ends at once with exit code 1, which also ends the
    // constructor's wait.
    if (it == registry().by_key.end()) return 1;
    state = it->second;
    // Removing the key tells the constructor that the program is ready. The process entry is
    // written under the same lock, so callbacks can find the state by the time the key is seen to
    // be gone.
    registry().by_key.erase(it);
    registry().by_process[platform::win32::current_process().id()] = state;
  }
  // Waits with no time limit, outside the registry lock, which callbacks and other apps need
  // meanwhile.
  state->quit.wait(std::nullopt);
  return 0;
}

// Table names that the module does not export are left out of the image's imports.
std::vector<std::string> ImportedNames() {
  std::vector<std::string> names;
  for (const auto& s : Shapes()) {
    if (sim::rarorodeduror::exports().count(s.info.name)) names.push_back(s.info.name);
  }
  return names;
}

}  // namespace

const std::vector<ExportInfo>& player_exports() {
  static const std::vector<ExportInfo> list = [] {
    std::vector<ExportInfo> l;
    for (const auto& s : Shapes()) l.push_back(s.info);
    return l;
  }();
  return list;
}

// Points into the static table, so the caller must not free it; null for an unknown name.
const ExportInfo* find_export(const std::string& name) {
  const ExportShape* s = FindShape(name);
  return s ? &s->info : nullptr;
}

PlayerApp::PlayerApp(platform::win32::Token token) : state_(std::make_shared<State>()) {
  platform::win32::Image image;
  image.path = kPlayerPath;
  image.entry = &PlayerMain;
  image.imports = {{sim::rarorodeduror::kModuleName, {}, ImportedNames()}};
  platform::win32::install_image(image);
  std::wstring key;
  {
    // The state must be filed before the process starts, because the program looks for its key as
    // its first step.
    std::lock_guard<std::mutex> guard(registry().lock);
    key = L"app" + std::to_wstring(registry().next++);
    registry().by_key[key] = state_;
  }
  platform::win32::StartOptions options;
  options.token = std::move(token);
  options.arguments = {key};
  process_ = platform::win32::start_process(kPlayerPath, std::move(options));
  // Waits until the key is claimed, the process has ended or ten seconds have passed. A process
  // that failed to start counts as not running, so the wait ends at once. Returning earlier could
  // let a call's callbacks run before their process entry exists, and their records would be lost.
  platform::run_until([&] { return !running() || [&] {
                                     std::lock_guard<std::mutex> guard(registry().lock);
                                     return registry().by_key.count(key) == 0;
                                   }(); },
                      platform::seconds(10));
}

// The process entry goes after the wait for the end, so callbacks during the shutdown still find
// the state. The registry lock is taken after that wait, since the program's threads may need it
// to finish.
PlayerApp::~PlayerApp() {
  state_->quit.set();
  if (process_) platform::run_until([&] { return process_->ended(); }, platform::seconds(600));
  std::lock_guard<std::mutex> guard(registry().lock);
  if (process_) registry().by_process.erase(process_->id());
}

bool PlayerApp::running() const { return process_ && !process_->ended(); }

// With no process to ask, the code reported is that of a missing DLL.
DWORD PlayerApp::exit_code() const { return process_ ? process_->exit_code() : STATUS_DLL_NOT_FOUND; }

int PlayerApp::start(const std::string& name, std::vector<uint64_t> arguments) {
  return start(name, std::move(arguments), false);
}

int PlayerApp::start_in_sta(const std::string& name, std::vector<uint64_t> arguments) {
  return start(name, std::move(arguments), true);
}

int PlayerApp::start(const std::string& name, std::vector<uint64_t> arguments, bool sta) {
  const ExportShape* shape = FindShape(name);
  auto call = std::make_shared<Call>();
  int ticket;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    // The ticket is filed before the thread starts, so it can be queried as soon as it is
    // returned.
    ticket = state_->next_call++;
    state_->calls[ticket] = call;
  }
  // An unknown name, an ended program or a thread that does not start still gives a ticket,
  // already finished with -1, so a wait on it does not run to its limit.
  if (shape == nullptr || !running() ||
      !platform::win32::detail::start_thread(
          process_,
          [shape, arguments, call, sta] {
            // CoUninitialize must balance a successful CoInitializeEx, S_FALSE included, and must
            // not follow a failed one. The export is called in either case.
            const bool entered = sta && SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
            call->result = Invoke(*shape, arguments);
            if (entered) CoUninitialize();
            call->done = true;
          },
          "application call")) {
    call->result = -1;
    call->done = true;
  }
  return ticket;
}

// An unknown ticket counts as finished, so waiting for it ends at once; its result is -1.
bool PlayerApp::finished(int call) const {
  std::lock_guard<std::mutex> guard(state_->lock);
  auto it = state_->calls.find(call);
  return it == state_->calls.end() || it->second->done;
}

// A call still under way reads as 0, the initial value, so check finished before taking 0 for
// success.
int PlayerApp::result(int call) const {
  std::lock_guard<std::mutex> guard(state_->lock);
  auto it = state_->calls.find(call);
  return it == state_->calls.end() ? -1 : it->second->result.load();
}

// After the call ends or the limit passes, the simulation runs until idle, so work the call set
// off can settle before the result is read. A call that is still unfinished gives 0.
int PlayerApp::wait(int call, int64_t limit_ns) {
  platform::run_until([&] { return finished(call); }, limit_ns);
  platform::run_until_idle();
  return result(call);
}

int PlayerApp::call(const std::string& name, std::vector<uint64_t> arguments) {
  return wait(start(name, std::move(arguments)));
}

// Returns a copy made under the lock, so later callbacks do not change what the caller holds.
std::vector<CallbackRecord> PlayerApp::callbacks() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->callbacks;
}

size_t PlayerApp::callback_count() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->callbacks.size();
}

std::string PlayerApp::standard_output() const { return process_ ? process_->standard_output() : std::string(); }

}  // namespace sim::apps
