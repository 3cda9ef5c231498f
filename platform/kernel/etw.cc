/*
 * Keeps one process-wide table set of providers, sessions, enable states and message formats, and
 * moves trace messages from writers to consumers. Enabling a control GUID records the state and
 * calls the callbacks registered for it; registering later replays a recorded enable. Write finds
 * the session by logger handle, numbers the message and runs the consumers on the calling thread.
 * Decode turns a message back into text through the format registered under its GUID and number.
 * Where both are needed, the control lock is taken before the table lock, and the table lock is
 * released before a callback or consumer runs.
 */
#include "platform/kernel/etw.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>

#include "platform/kernel/clock.h"
#include "platform/kernel/utf8.h"

namespace platform::etw {
namespace {

// The callback is shared so that a caller can copy the pointer under the table lock and call it
// after release, even if the entry is erased meanwhile.
struct Provider {
  GUID control;
  std::shared_ptr<ControlCallback> callback;
};

// Held by shared pointer: a Write that has already looked the session up can finish delivering
// after the session has left the table.
struct SessionState {
  std::string name;
  std::recursive_mutex delivery;  // one message at a time, in sequence order
  std::map<int, std::shared_ptr<Session::Consumer>> consumers;
  // Ids only go up, so a removed consumer's id is not handed to a later one.
  int next_consumer = 1;
  // Guarded by the delivery lock, as are the consumers.
  uint32_t sequence = 0;
  // Both counters are atomic because writers update them under the delivery lock while the getters
  // read them under the table lock only. Lost messages are counted in written too.
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> lost{0};
};

// Any consistent order will do for the map. The octets of the GUID decide first and the number
// breaks ties, so two keys are equal only when both parts match.
struct FormatKey {
  GUID guid;
  uint16_t number;
  bool operator<(const FormatKey& o) const {
    const int c = std::memcmp(&guid, &o.guid, sizeof(GUID));
    return c != 0 ? c < 0 : number < o.number;
  }
};

// The control lock is recursive so that a callback may register, enable or disable on its own
// thread. The table lock is not, so no function that takes it may be called while it is held.
struct State {
  // Enable changes and registrations, with their callbacks, one at a time.
  std::recursive_mutex control;
  std::mutex lock;  // the tables below
  std::map<RegistrationId, Provider> providers;
  RegistrationId next_provider = 1;
  std::map<uint64_t, std::shared_ptr<SessionState>> sessions;
  // The low 16 bits of the first handle give logger id 1.
  uint64_t next_logger = 0x10001;
  std::map<GUID, EnableState, GuidLess> enables;
  // Separate from the table lock, so format lookups do not contend with writes and enables.
  std::mutex formats_lock;
  std::map<FormatKey, MessageFormat> formats;
};

// The local static is built on first use, so initialisers of other statics can already register
// formats here.
State& state() {
  static State* s = new State;  // outlives every static that traces at exit
  return *s;
}

// Call with the table lock held. Several registrations may share one control GUID; their callbacks
// come back in order of registration id, and the copies stay valid once the lock is released.
std::vector<std::shared_ptr<ControlCallback>> CallbacksFor(State& s, const GUID& control) {
  std::vector<std::shared_ptr<ControlCallback>> out;
  for (auto& [id, p] : s.providers) {
    if (p.control == control) out.push_back(p.callback);
  }
  return out;
}

// Reads little-endian units and stops at a zero unit or at the end, so unterminated data is fine
// and an odd last octet is ignored.
std::string FromUtf16(const uint8_t* p, size_t octets) {
  std::string out;
  for (size_t i = 0; i + 1 < octets; i += 2) {
    uint32_t c = static_cast<uint32_t>(p[i] | (p[i + 1] << 8));
    if (c == 0) break;
    // A high surrogate joins the next unit only if that is a low one: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600. An unpaired surrogate is passed on as it is.
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < octets) {
      const uint32_t low = static_cast<uint32_t>(p[i + 2] | (p[i + 3] << 8));
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    platform::AppendUtf8(out, c);
  }
  return out;
}

// Stops at a zero character or when fewer than four octets remain.
std::string FromUtf32(const uint8_t* p, size_t octets) {
  std::string out;
  for (size_t i = 0; i + 3 < octets; i += 4) {
    uint32_t c;
    std::memcpy(&c, p + i, 4);
    if (c == 0) break;
    platform::AppendUtf8(out, c);
  }
  return out;
}

// Copies the octets up to a zero or the end without converting them, so text beyond ASCII keeps
// the writer's encoding.
std::string FromAnsi(const std::vector<uint8_t>& a) {
  std::string out;
  for (uint8_t c : a) {
    if (c == 0) break;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// The recorded size picks the width, not the argument's declared kind. The value is zero-extended:
// four octets of FF give 4294967295. Sizes other than 1, 2, 4 and 8 fail.
bool ReadInteger(const std::vector<uint8_t>& a, uint64_t& value) {
  if (a.size() == 4) {
    uint32_t v;
    std::memcpy(&v, a.data(), 4);
    value = v;
    return true;
  }
  if (a.size() == 8) {
    std::memcpy(&value, a.data(), 8);
    return true;
  }
  if (a.size() == 2) {
    uint16_t v;
    std::memcpy(&v, a.data(), 2);
    value = v;
    return true;
  }
  if (a.size() == 1) {
    value = a[0];
    return true;
  }
  return false;
}

// Undoes the zero extension of ReadInteger for signed conversions: 0xFFFFFFFF with size 4 becomes
// -1, with size 8 it stays 4294967295.
int64_t SignExtend(uint64_t v, size_t size) {
  switch (size) {
    case 1:
      return static_cast<int8_t>(v);
    case 2:
      return static_cast<int16_t>(v);
    case 4:
      return static_cast<int32_t>(v);
    default:
      return static_cast<int64_t>(v);
  }
}

// Call with the table lock held. 0 can mean "none" because the Session constructor never gives out
// a handle whose low 16 bits are 0.
uint64_t LoggerOfIdLocked(State& s, uint16_t id) {
  for (auto& [logger, session] : s.sessions) {
    if (static_cast<uint16_t>(logger) == id) return logger;
  }
  return 0;
}

}  // namespace

// The control lock is held from the table insert through the callback, so no enable or disable can
// slip in between and be missed or heard out of order. The callback may run before the caller has
// the id. An empty callback is accepted and not called.
RegistrationId RegisterProvider(const GUID& control, ControlCallback callback) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> control_guard(s.control);
  auto shared = std::make_shared<ControlCallback>(std::move(callback));
  RegistrationId id;
  EnableState enabled;
  bool is_enabled = false;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    id = s.next_provider++;
    s.providers[id] = Provider{control, shared};
    auto it = s.enables.find(control);
    if (it != s.enables.end()) {
      enabled = it->second;
      is_enabled = true;
    }
  }
  if (is_enabled && *shared) (*shared)(true, enabled);
  return id;
}

// Taking the control lock waits for callbacks running on another thread to finish before the entry
// goes.
void UnregisterProvider(RegistrationId id) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> control_guard(s.control);
  std::lock_guard<std::mutex> guard(s.lock);
  s.providers.erase(id);
}

EnableState EnableStateOf(const GUID& control) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.enables.find(control);
  return it == s.enables.end() ? EnableState{} : it->second;
}

// Sequence and time are set here, overwriting what the caller put in the message. The delivery
// lock is held until the last consumer returns, so a slow consumer holds up the session's other
// writers; being recursive, it lets a consumer write to the same session.
bool Write(Message message) {
  State& s = state();
  std::shared_ptr<SessionState> session;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.sessions.find(message.logger);
    if (it == s.sessions.end()) return false;
    session = it->second;
  }
  std::lock_guard<std::recursive_mutex> delivery(session->delivery);
  message.sequence = ++session->sequence;
  message.time_ns = platform::now_ns();
  session->written.fetch_add(1, std::memory_order_relaxed);
  // A message without consumers still uses up a sequence number: after three such messages the
  // first one heard has sequence 4, with written at 4 and lost at 3.
  if (session->consumers.empty()) {
    session->lost.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // A consumer may remove itself while hearing a message.
  std::vector<std::shared_ptr<Session::Consumer>> consumers;
  // The copy also keeps each function alive while it runs. A consumer removed during this delivery
  // by an earlier one still hears this message.
  consumers.reserve(session->consumers.size());
  for (auto& [id, c] : session->consumers) consumers.push_back(c);
  for (auto& c : consumers) (*c)(message);
  return true;
}

// The null pointer ends the list with no length after it, so it must be tested before the length
// is read. A non-null pointer with length 0 adds an empty argument. The octets are copied, so the
// message does not depend on the caller's buffers.
void TakeArguments(std::va_list pairs, Message& message) {
  for (;;) {
    const auto* octets = static_cast<const uint8_t*>(va_arg(pairs, void*));
    if (octets == nullptr) break;
    const size_t length = va_arg(pairs, size_t);
    message.arguments.emplace_back(octets, octets + length);
  }
}

uint64_t LoggerOfId(uint16_t id) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return LoggerOfIdLocked(s, id);
}

// Choosing the handle and inserting the session happen under one hold of the table lock, so two
// sessions cannot get the same id.
Session::Session(std::string name) : name_(std::move(name)) {
  State& s = state();
  auto session = std::make_shared<SessionState>();
  session->name = name_;
  std::lock_guard<std::mutex> guard(s.lock);
  // The low 16 bits are the session's logger ID, as on the OS: never 0, and
  // none a live session has.
  for (;;) {
    const uint64_t logger = s.next_logger++;
    const uint16_t id = static_cast<uint16_t>(logger);
    // After 0x1FFFF comes 0x20000, skipped because its id is 0, then 0x20001, skipped while the
    // session with handle 0x10001 still lives.
    if (id != 0 && LoggerOfIdLocked(s, id) == 0) {
      logger_ = logger;
      break;
    }
  }
  s.sessions[logger_] = std::move(session);
}

// The GUIDs are collected first because Disable takes the table lock itself and erases from the
// map being walked. The control lock spans it all. The session leaves the table last, so providers
// hear the disable while its handle still works.
Session::~Session() {
  State& s = state();
  std::lock_guard<std::recursive_mutex> control_guard(s.control);
  std::vector<GUID> mine;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto& [guid, e] : s.enables) {
      if (e.logger == logger_) mine.push_back(guid);
    }
  }
  for (const GUID& g : mine) Disable(g);
  std::lock_guard<std::mutex> guard(s.lock);
  s.sessions.erase(logger_);
}

// The state is kept even when no provider is registered yet. Replacing another session's entry
// sends providers only a new enable with this logger, without a disable in between.
void Session::Enable(const GUID& control, uint8_t level, uint32_t flags) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> control_guard(s.control);
  const EnableState e{logger_, level, flags};
  std::vector<std::shared_ptr<ControlCallback>> callbacks;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.enables[control] = e;
    callbacks = CallbacksFor(s, control);
  }
  for (auto& c : callbacks) {
    if (*c) (*c)(true, e);
  }
}

void Session::Disable(const GUID& control) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> control_guard(s.control);
  std::vector<std::shared_ptr<ControlCallback>> callbacks;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.enables.find(control);
    // If another session has taken the GUID over, its entry must stay, so this does nothing.
    if (it == s.enables.end() || it->second.logger != logger_) return;
    s.enables.erase(it);
    callbacks = CallbacksFor(s, control);
  }
  // Providers get this session's handle with level and flags cleared.
  const EnableState e{logger_, 0, 0};
  for (auto& c : callbacks) {
    if (*c) (*c)(false, e);
  }
}

// The lookup succeeds because the session is in the table for as long as the object lives. The
// table lock is dropped before the delivery lock is taken, so waiting for a running delivery does
// not block other sessions.
int Session::AddConsumer(Consumer consumer) {
  State& s = state();
  std::shared_ptr<SessionState> session;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    session = s.sessions.at(logger_);
  }
  std::lock_guard<std::recursive_mutex> delivery(session->delivery);
  const int id = session->next_consumer++;
  session->consumers[id] = std::make_shared<Consumer>(std::move(consumer));
  return id;
}

// Waits for a delivery on another thread, so the consumer is not running there once this returns.
// An unknown id is ignored.
void Session::RemoveConsumer(int id) {
  State& s = state();
  std::shared_ptr<SessionState> session;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    session = s.sessions.at(logger_);
  }
  std::lock_guard<std::recursive_mutex> delivery(session->delivery);
  session->consumers.erase(id);
}

uint64_t Session::messages_written() const {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.sessions.at(logger_)->written.load();
}

uint64_t Session::messages_lost() const {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.sessions.at(logger_)->lost.load();
}

void RegisterFormat(const GUID& guid, uint16_t number, MessageFormat format) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.formats_lock);
  // On a duplicate key the argument is left intact, which the comparison and the error text below
  // rely on.
  auto [it, added] = s.formats.try_emplace(FormatKey{guid, number}, std::move(format));  // moves only when added
  if (added) return;
  // The same site again (a function-local static of another instance) is
  // fine; another site under its GUID and number could never be decoded.
  const MessageFormat& there = it->second;
  if (there.provider != format.provider || there.function != format.function || there.format != format.format) {
    std::fprintf(stderr, "two trace sites under message %s #%u: %s \"%s\" and %s \"%s\"\n", GuidText(guid).c_str(),
                 static_cast<unsigned>(number), there.function.c_str(), there.format.c_str(), format.function.c_str(),
                 format.format.c_str());
    std::abort();
  }
}

// The pointer can be used after the lock is released, since formats are neither erased nor changed
// once added.
const MessageFormat* FindFormat(const GUID& guid, uint16_t number) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.formats_lock);
  auto it = s.formats.find(FormatKey{guid, number});
  return it == s.formats.end() ? nullptr : &it->second;  // map nodes stay put
}

// The text takes 38 characters and a terminator, which fits the 40.
std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// The result depends on the octets of the name alone, so another spelling or path of the same file
// gives another GUID.
GUID GuidFromName(const char* name) {
  // Two FNV-1a hashes of the name, with the version and variant bits of a
  // name-based GUID.
  uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
  for (const char* p = name; *p; ++p) {
    a = (a ^ static_cast<uint8_t>(*p)) * 0x100000001b3ull;
    b = (b ^ static_cast<uint8_t>(*p)) * 0x100000001b3ull;
    b ^= b >> 29;
  }
  GUID g{};
  g.Data1 = static_cast<uint32_t>(a >> 32);
  g.Data2 = static_cast<uint16_t>(a >> 16);
  // Keeps 12 bits of the hash and puts version 5 on top: low bits ABC give 5ABC.
  g.Data3 = static_cast<uint16_t>((a & 0x0FFF) | 0x5000);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(b >> (8 * i));
  // Forces the top two bits to 10, the variant: FF becomes BF.
  g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

// Walks the format once, copying plain text and giving each conversion the next kind and argument.
// What does not fit shows as "<?>", so a mismatched message still yields text.
std::string Decode(const Message& message) {
  const MessageFormat* format = FindFormat(message.guid, message.number);
  if (format == nullptr) {
    return "message " + GuidText(message.guid) + " #" + std::to_string(message.number) + " (" +
           std::to_string(message.arguments.size()) + " arguments)";
  }
  const std::string& f = format->format;
  std::string out;
  size_t arg = 0;   // next pair
  // Kept apart from the argument index because a counted string is one kind but two arguments:
  // with kinds kCountedUtf16 and kSigned32, the second conversion uses kind 1 and argument 2.
  size_t kind = 0;  // next argument kind
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out.push_back(f[i]);
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    // %[flags][width][.precision][length]conversion
    size_t j = i + 1;
    std::string directive = "%";
    while (j < f.size() && std::strchr("-+ #0", f[j])) directive.push_back(f[j++]);
    while (j < f.size() && (std::isdigit(static_cast<unsigned char>(f[j])) || f[j] == '.')) directive.push_back(f[j++]);
    while (j < f.size() && std::strchr("hlLqjztwI", f[j])) ++j;  // the argument's kind says its size
    // A directive cut off by the end of the format is dropped and ends the text.
    if (j >= f.size()) break;
    const char conversion = f[j];
    i = j;
    if (kind >= format->kinds.size() || arg >= message.arguments.size()) {
      out += "<?>";
      continue;
    }
    const ArgumentKind k = format->kinds[kind++];
    const std::vector<uint8_t>& a = message.arguments[arg++];
    char text[128];
    switch (k) {
      case ArgumentKind::kSigned32:
      case ArgumentKind::kUnsigned32:
      case ArgumentKind::kSigned64:
      case ArgumentKind::kUnsigned64:
      case ArgumentKind::kPointer: {
        uint64_t v;
        if (!ReadInteger(a, v)) {
          out += "<?>";
          break;
        }
        // Flags and width are not applied to pointers.
        if (conversion == 'p') {
          std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
        } else if (conversion == 'd' || conversion == 'i') {
          // The value is always passed as 64 bits, so the length letters skipped above are
          // replaced by "ll": "%5hd" becomes "%5lld".
          std::snprintf(text, sizeof(text), (directive + "lld").c_str(),
                        static_cast<long long>(SignExtend(v, a.size())));
        } else if (conversion == 'c') {
          std::snprintf(text, sizeof(text), (directive + "c").c_str(), static_cast<int>(v));
        } else if (std::strchr("uxXo", conversion)) {
          std::snprintf(text, sizeof(text), (directive + "ll" + conversion).c_str(),
                        static_cast<unsigned long long>(v));
        } else {
          std::snprintf(text, sizeof(text), "<?>");
        }
        out += text;
        break;
      }
      case ArgumentKind::kDouble: {
        double d = 0;
        // Size and conversion are both checked, because handing snprintf a double under a
        // non-floating conversion is undefined.
        if (a.size() != sizeof(double) || !std::strchr("fFeEgGaA", conversion)) {
          out += "<?>";
          break;
        }
        std::memcpy(&d, a.data(), sizeof(d));
        std::snprintf(text, sizeof(text), (directive + conversion).c_str(), d);
        out += text;
        break;
      }
      case ArgumentKind::kGuid: {
        GUID g{};
        if (a.size() != sizeof(GUID)) {
          out += "<?>";
          break;
        }
        std::memcpy(&g, a.data(), sizeof(g));
        out += GuidText(g);
        break;
      }
      case ArgumentKind::kAnsiString:
      case ArgumentKind::kUtf16String:
      case ArgumentKind::kUtf32String:
      case ArgumentKind::kCountedUtf16: {
        std::string s;
        if (k == ArgumentKind::kAnsiString) {
          s = FromAnsi(a);
        } else if (k == ArgumentKind::kUtf16String) {
          s = FromUtf16(a.data(), a.size());
        } else if (k == ArgumentKind::kUtf32String) {
          s = FromUtf32(a.data(), a.size());
        } else {
          // The length pair, then the buffer pair.
          uint64_t length = 0;
          if (!ReadInteger(a, length) || arg >= message.arguments.size()) {
            out += "<?>";
            break;
          }
          const std::vector<uint8_t>& buffer = message.arguments[arg++];
          // The shorter of the stated length and the recorded octets wins: length 10 with a
          // 6-octet buffer reads 6.
          s = FromUtf16(buffer.data(), std::min<size_t>(length, buffer.size()));
        }
        if (directive == "%") {
          out += s;
        } else {
          // Room for the text and up to 255 octets of padding; snprintf cuts off anything longer.
          std::vector<char> padded(s.size() + 256);
          std::snprintf(padded.data(), padded.size(), (directive + "s").c_str(), s.c_str());
          out += padded.data();
        }
        break;
      }
    }
  }
  return out;
}

}  // namespace platform::etw
