// Event tracing as the OS keeps it: providers registered by control GUID,
// trace sessions that enable them with a level and flags, and the messages
// providers write to a session's logger handle. The kernel's and user mode's
// registration routes (WMI, classic provider, RegisterTraceGuidsW) sit on top
// of this and turn its enable changes into their own callbacks.
//
// A classic provider is enabled by one session at a time: a second session's
// enable takes it over, and the first stops hearing it, as on the OS.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/basetypes.h"

namespace platform::etw {

// Message flags of WmiTraceMessage and TraceMessage.
constexpr uint32_t kMessageSequence = 0x01;
constexpr uint32_t kMessageGuid = 0x02;
constexpr uint32_t kMessageComponentId = 0x04;
constexpr uint32_t kMessageTimestamp = 0x08;
constexpr uint32_t kMessageSystemInfo = 0x20;

struct EnableState {
  uint64_t logger = 0;  // 0: no session
  uint8_t level = 0;
  uint32_t flags = 0;
};

// Told to a provider on the thread that changed its enable state (the
// session's controller), with no lock of this layer held.
using ControlCallback = std::function<void(bool enable, const EnableState& state)>;

using RegistrationId = uint64_t;

// Registers a provider. When a session has its control GUID enabled already,
// the callback hears the enable before this returns.
RegistrationId RegisterProvider(const GUID& control, ControlCallback callback);
// After this returns the callback is not called again.
void UnregisterProvider(RegistrationId id);
// The enable state a session keeps for the control GUID (logger 0 if none).
EnableState EnableStateOf(const GUID& control);

struct Message {
  uint64_t logger = 0;
  uint32_t message_flags = 0;
  GUID guid{};  // with kMessageGuid
  uint16_t number = 0;
  uint32_t sequence = 0;    // with kMessageSequence: the session's count, from 1
  int64_t time_ns = 0;      // with kMessageTimestamp: virtual time
  uint32_t process_id = 0;  // with kMessageSystemInfo
  uint32_t thread_id = 0;
  bool kernel = false;                          // written by a kernel-mode caller
  std::vector<std::vector<uint8_t>> arguments;  // each (pointer, length) pair's octets
};

// Appends the (pointer, length) pairs that follow a message's named
// parameters in WmiTraceMessage and TraceMessage, up to the null pointer
// that ends them.
void TakeArguments(std::va_list pairs, Message& message);

// Writes a message to the session of the logger handle; false when no session
// has that handle (the message is lost). Sequence and time are the session's.
bool Write(Message message);

// The logger handle of the live session whose logger id (the handle's low 16
// bits, what a classic provider's enable context carries) is `id`; 0 if none.
uint64_t LoggerOfId(uint16_t id);

// A trace session (StartTrace .. ControlTrace stop). Messages go to the
// consumers in the order written, on the writer's thread.
class Session {
 public:
  explicit Session(std::string name);
  ~Session();  // disables every provider it has enabled
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  uint64_t logger() const { return logger_; }
  const std::string& name() const { return name_; }

  void Enable(const GUID& control, uint8_t level, uint32_t flags);
  void Disable(const GUID& control);

  using Consumer = std::function<void(const Message&)>;
  // Returns an id for RemoveConsumer.
  int AddConsumer(Consumer consumer);
  void RemoveConsumer(int id);

  uint64_t messages_written() const;
  uint64_t messages_lost() const;  // written while it had no consumer

 private:
  std::string name_;
  uint64_t logger_;
};

// The format texts a trace site defines, looked up by message GUID and
// number to decode its arguments (what a trace message format file gives a
// consumer on the OS).
enum class ArgumentKind : uint8_t {
  kSigned32,
  kUnsigned32,
  kSigned64,
  kUnsigned64,
  kPointer,
  kGuid,
  kAnsiString,    // zero-terminated, length includes the terminator
  kUtf16String,   // zero-terminated UTF-16, length in octets with the terminator
  kUtf32String,   // zero-terminated 32-bit wide characters (user mode's wchar_t here)
  kCountedUtf16,  // a UNICODE_STRING's two pairs: length (USHORT), then the buffer
  kDouble,
};

struct MessageFormat {
  std::string provider;  // "CvnA2dp", "CvnBtAudioServ"
  std::string function;
  std::string format;  // printf conversions, UTF-8
  uint32_t flag = 0;
  uint8_t level = 0;
  std::vector<ArgumentKind> kinds;
};

// Two different sites under one GUID and number are a fault of the program
// and end it with a message.
void RegisterFormat(const GUID& guid, uint16_t number, MessageFormat format);
// Null when nothing was registered under the GUID and number.
const MessageFormat* FindFormat(const GUID& guid, uint16_t number);

// The message's text by its format; an unknown message gives its GUID and
// number, arguments that do not match the format are shown as "<?>".
std::string Decode(const Message& message);

std::string GuidText(const GUID& guid);

// An order of GUIDs, for maps keyed by control GUID.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// A GUID derived from a name (a source file's), stable from build to build.
GUID GuidFromName(const char* name);

}  // namespace platform::etw
