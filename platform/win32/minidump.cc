/*
 * Builds a minidump image in memory and hands it to WriteFile in a single call. MiniDumpWriteDump
 * checks its arguments and gathers them in an Input; Write lays down the header and an empty
 * directory, lets one function per stream append its part, then fills the directory in. An offset
 * in the file equals the buffer's size at the moment the data is appended, so each builder notes
 * size() before it writes. Records whose offsets are not yet known get zeros first and are patched
 * once the data they point to has been appended.
 */
#include "platform/win32/minidump.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/object.h"
#include "platform/win32/create_process.h"
#include "platform/win32/file_io.h"
#include "platform/win32/modules.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"
#include "platform/win32/system_info.h"

namespace platform::win32 {

namespace {

// Sizes of the records as the format lays them out.
constexpr DWORD kHeaderSize = 32;
constexpr DWORD kDirectoryEntrySize = 12;
constexpr DWORD kThreadSize = 48;
// Must equal what ModuleList appends for each module, as its patch offsets are computed from it:
// 24 octets up to the name, 52 of version information and 32 of zeros make 108.
constexpr DWORD kModuleSize = 108;
constexpr DWORD kExceptionStreamSize = 168;
constexpr DWORD kSystemInfoSize = 56;
constexpr DWORD kMiscInfoSize = 24;
constexpr DWORD kHandleHeaderSize = 16;
// The stride HandleData patches by, and also stored in the stream for readers. Its fields are 8 +
// 4 + 4 + 4 + 4 + 8 octets.
constexpr DWORD kHandleDescriptorSize = 32;
constexpr DWORD kListHeaderSize = 12;
constexpr DWORD kUnloadedModuleSize = 24;
constexpr DWORD kThreadInfoSize = 64;

constexpr WORD kArchitectureAmd64 = 9;
constexpr WORD kProcessorLevel = 6;
constexpr BYTE kWorkstation = 1;
constexpr DWORD kMiscProcessId = 0x1;
constexpr DWORD kMiscProcessTimes = 0x2;
constexpr DWORD kNormalPriorityClass = 0x20;
constexpr LONGLONG kUnixEpochTicks = 116444736000000000;  // 1970-01-01 in 100-ns units since 1601
constexpr LONGLONG kTicksPerSecond = 10'000'000;

// The file being built: little-endian fields appended or patched in place.
class Dump {
 public:
  DWORD size() const { return static_cast<DWORD>(bytes_.size()); }
  const std::string& bytes() const { return bytes_; }
  void u8(BYTE v) { bytes_.push_back(static_cast<char>(v)); }
  void u16(WORD v) { Put(&v, 2); }
  void u32(DWORD v) { Put(&v, 4); }
  void u64(DWORD64 v) { Put(&v, 8); }
  void raw(const void* data, size_t n) { Put(data, n); }
  void zeros(size_t n) { bytes_.append(n, '\0'); }
  // The outer remainder turns a full step into none: for n = 4, a size of 13 gets 3 zeros and a
  // size of 16 gets 0.
  void align(size_t n) { zeros((n - bytes_.size() % n) % n); }
  // Takes an offset, not a pointer, because the buffer may move as it grows. The four octets must
  // already have been appended.
  void patch32(DWORD at, DWORD v) { std::memcpy(&bytes_[at], &v, 4); }
  // A MINIDUMP_STRING: its length in octets, the UTF-16 text, a terminator.
  DWORD string(const std::u16string& text) {
    align(4);
    const DWORD rva = size();
    // The length leaves out the terminator: a text of two characters stores 4 and is followed by 6
    // octets.
    u32(static_cast<DWORD>(text.size() * 2));
    for (char16_t c : text) u16(static_cast<WORD>(c));
    u16(0);
    return rva;
  }

 private:
  void Put(const void* data, size_t n) { bytes_.append(static_cast<const char*>(data), n); }
  std::string bytes_;
};

// One directory entry in the making. For streams that point to strings or contexts, size covers
// only the records, not the data appended behind them.
struct Stream {
  DWORD type, size, rva;
};

std::u16string U16(const std::wstring& s) { return std::u16string(s.begin(), s.end()); }

// Whole seconds since 1970 from 100-ns ticks since 1601: 116444736010000000 ticks give 1.
DWORD TimeStamp(int64_t platform_ns) {
  return static_cast<DWORD>((system_time_at(platform_ns) - kUnixEpochTicks) / kTicksPerSecond);
}

// The thread contexts the dump holds: the faulting thread's from the
// exception, the others' with no register group (the model has none).
DWORD Context(Dump& d, const CONTEXT* known) {
  CONTEXT c{};
  if (known) {
    c = *known;
  } else {
    c.ContextFlags = CONTEXT_AMD64;
  }
  // A CONTEXT needs 16-octet alignment on x64, so the padding must come before the offset is
  // taken.
  d.align(16);
  const DWORD rva = d.size();
  d.raw(&c, sizeof(c));
  return rva;
}

// The shared pointer keeps the process alive while the dump is built. The record and the context
// remain the caller's memory and must stay valid until Write returns.
struct Input {
  std::shared_ptr<Process> process;
  MINIDUMP_TYPE type;
  DWORD fault_thread = 0;
  const EXCEPTION_RECORD* record = nullptr;
  const CONTEXT* context = nullptr;
};

// Reserves all thread records as zeros and then appends the contexts, because the records have to
// lie side by side after the count. fault_context is set only if the faulting thread is in the
// list and a context was given.
Stream ThreadList(Dump& d, const Input& in, const std::vector<ThreadInfo>& threads, DWORD* fault_context) {
  const DWORD rva = d.size();
  d.u32(static_cast<DWORD>(threads.size()));
  const DWORD first = d.size();
  d.zeros(threads.size() * kThreadSize);
  // Taken before the contexts are appended, so the stream's size is the count and the records
  // alone: 4 + 2 * 48 = 100 for two threads.
  const DWORD end = d.size();
  for (size_t i = 0; i < threads.size(); ++i) {
    const bool faulted = in.context && threads[i].id == in.fault_thread;
    const DWORD context = Context(d, faulted ? in.context : nullptr);
    if (faulted) *fault_context = context;
    // The record is found by its index from the start of the array, so the second thread's lies 48
    // octets after first. Fields not patched below stay 0.
    const DWORD at = first + static_cast<DWORD>(i) * kThreadSize;
    d.patch32(at, threads[i].id);
    d.patch32(at + 8, kNormalPriorityClass);
    // Teb and stack stay 0: the model has no thread memory.
    d.patch32(at + 40, sizeof(CONTEXT));
    d.patch32(at + 44, context);
  }
  return {ThreadListStream, end - rva, rva};
}

// Appends the same number of octets with or without a version, which keeps the module records at a
// fixed size.
void FixedInfo(Dump& d, const std::optional<FileVersion>& v) {
  if (!v) {
    d.zeros(sizeof(VS_FIXEDFILEINFO));
    return;
  }
  // Two 16-bit halves in one field: version 6.1 gives 0x00060001. The pairs ms and ls appear twice
  // below, as the file version and as the product version.
  const DWORD ms = static_cast<DWORD>(v->major) << 16 | v->minor;
  const DWORD ls = static_cast<DWORD>(v->build) << 16 | v->revision;
  for (DWORD f : {VS_FFI_SIGNATURE, VS_FFI_STRUCVERSION, ms, ls, ms, ls, VS_FFI_FILEFLAGSMASK, DWORD{0},
                  VOS_NT_WINDOWS32, VFT_APP, DWORD{0}, DWORD{0}, DWORD{0}}) {
    d.u32(f);
  }
}

Stream ModuleList(Dump& d, const Input& in) {
  std::vector<LoadedModule> modules = in.process->modules();
  // kernel32 is in every process.
  modules.push_back({L"kernel32.dll", L"C:\\Windows\\System32\\kernel32.dll", 0x76F10000, 0x110000, std::nullopt});
  const DWORD rva = d.size();
  d.u32(static_cast<DWORD>(modules.size()));
  const DWORD first = d.size();
  for (const LoadedModule& m : modules) {
    d.u64(m.base);
    d.u32(m.size);
    d.u32(0);  // checksum
    d.u32(0);  // link time: the model's files carry none
    d.u32(0);  // name, patched below
    FixedInfo(d, m.version);
    d.zeros(8 + 8 + 8 + 8);  // no CodeView or misc record; reserved
  }
  const DWORD end = d.size();
  for (size_t i = 0; i < modules.size(); ++i) {
    // The name's offset sits 20 octets into the record, after the base (8), size, checksum and
    // link time (4 each). The string is appended before patch32 runs, so a buffer that moved while
    // growing does no harm.
    d.patch32(first + static_cast<DWORD>(i) * kModuleSize + 20, d.string(U16(modules[i].path)));
  }
  return {ModuleListStream, end - rva, rva};
}

// Needs a non-null record, which Write checks before the call. A context offset of 0 means there
// is none, and its size is then written as 0 too.
Stream Exception(Dump& d, const Input& in, DWORD context) {
  const DWORD rva = d.size();
  const EXCEPTION_RECORD& r = *in.record;
  d.u32(in.fault_thread);
  d.u32(0);
  d.u32(r.ExceptionCode);
  d.u32(r.ExceptionFlags);
  // A chained record is stored as its address only; the chain is not followed.
  d.u64(reinterpret_cast<DWORD64>(r.ExceptionRecord));
  d.u64(reinterpret_cast<DWORD64>(r.ExceptionAddress));
  // The count is capped at the size of the array. The loop below writes all the slots, with 0 in
  // the unused ones, so the stream keeps its fixed size.
  const DWORD n = r.NumberParameters < EXCEPTION_MAXIMUM_PARAMETERS ? r.NumberParameters : EXCEPTION_MAXIMUM_PARAMETERS;
  d.u32(n);
  d.u32(0);
  for (DWORD i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; ++i) d.u64(i < n ? r.ExceptionInformation[i] : 0);
  d.u32(context ? sizeof(CONTEXT) : 0);
  d.u32(context);
  return {ExceptionStream, kExceptionStreamSize, rva};
}

Stream SystemInfo(Dump& d) {
  const PcSystem s = pc_system();
  const DWORD rva = d.size();
  d.u16(kArchitectureAmd64);
  d.u16(kProcessorLevel);
  d.u16(0);
  d.u8(s.processors);
  d.u8(kWorkstation);
  d.u32(s.major);
  d.u32(s.minor);
  d.u32(s.build);
  d.u32(VER_PLATFORM_WIN32_NT);
  d.u32(0);  // service pack text, patched below
  d.u16(0x100);  // single user
  d.u16(0);
  d.zeros(24);  // the processor's identification: the model has none
  const DWORD end = d.size();
  // Without a service pack an empty string is still written, so the offset patched in points to a
  // real string.
  const std::u16string sp = s.service_pack ? U16(L"Service Pack " + std::to_wstring(s.service_pack)) : u"";
  // Offset 24 is the service pack field: 8 octets of processor data and four 4-octet fields come
  // before it.
  d.patch32(rva + 24, d.string(sp));
  return {SystemInfoStream, end - rva, rva};
}

Stream MiscInfo(Dump& d, const Input& in) {
  const DWORD rva = d.size();
  d.u32(kMiscInfoSize);
  // Tells a reader which fields below to take as filled in: the process id, and the times, of
  // which only the creation time carries a value.
  d.u32(kMiscProcessId | kMiscProcessTimes);
  d.u32(in.process->id());
  d.u32(TimeStamp(in.process->created_ns()));
  d.u32(0);  // user and kernel time: the model does not count processor time
  d.u32(0);
  return {MiscInfoStream, kMiscInfoSize, rva};
}

// Takes one snapshot of the process's handles and uses it for both the records and the names, so
// the indices of the two loops agree.
Stream HandleData(Dump& d, const Input& in) {
  const auto handles = platform::handles_of(in.process.get());
  const DWORD rva = d.size();
  d.u32(kHandleHeaderSize);
  d.u32(kHandleDescriptorSize);
  d.u32(static_cast<DWORD>(handles.size()));
  d.u32(0);
  const DWORD first = d.size();
  for (const auto& h : handles) {
    d.u64(reinterpret_cast<DWORD64>(h.handle));
    d.u32(0);  // type name, patched below
    d.u32(0);  // the model's objects are reached by handle, not by name here
    d.u32(0);
    d.u32(h.granted_access);
    d.zeros(8);  // counts: not kept by the model
  }
  const DWORD end = d.size();
  for (size_t i = 0; i < handles.size(); ++i) {
    // The type name's offset follows the 8-octet handle. A handle without a type name keeps offset
    // 0.
    if (handles[i].type_name) d.patch32(first + static_cast<DWORD>(i) * kHandleDescriptorSize + 8, d.string(handles[i].type_name));
  }
  return {HandleDataStream, end - rva, rva};
}

Stream UnloadedModules(Dump& d) {
  const DWORD rva = d.size();
  d.u32(kListHeaderSize);
  d.u32(kUnloadedModuleSize);
  d.u32(0);  // a process of the model never unloads a module
  return {UnloadedModuleListStream, kListHeaderSize, rva};
}

// Nothing is appended behind these records, so the size can be taken at the end. Creation times
// stay in 100-ns ticks since 1601, unlike the seconds in the header and in MiscInfo.
Stream ThreadInfoList(Dump& d, const std::vector<ThreadInfo>& threads) {
  const DWORD rva = d.size();
  d.u32(kListHeaderSize);
  d.u32(kThreadInfoSize);
  d.u32(static_cast<DWORD>(threads.size()));
  for (const ThreadInfo& t : threads) {
    d.u32(t.id);
    d.u32(0);
    d.u32(0);
    d.u32(STILL_ACTIVE);
    d.u64(static_cast<DWORD64>(system_time_at(t.created_ns)));
    d.zeros(8 * 5);  // exit, kernel and user time, start address, affinity: not kept by the model
  }
  return {ThreadInfoListStream, d.size() - rva, rva};
}

std::string Write(const Input& in) {
  // Read once and passed to both thread streams, so that they describe the same threads even if
  // the process starts or ends one meanwhile.
  const auto threads = in.process->threads();
  // System, process, threads and modules always; the rest as asked.
  const DWORD count = 4 + (in.record ? 1 : 0) + ((in.type & MiniDumpWithHandleData) ? 1 : 0) +
                      ((in.type & MiniDumpWithUnloadedModules) ? 1 : 0) + ((in.type & MiniDumpWithThreadInfo) ? 1 : 0);
  Dump d;
  d.u32(MINIDUMP_SIGNATURE);
  d.u32(MINIDUMP_VERSION);
  d.u32(count);
  d.u32(kHeaderSize);
  d.u32(0);
  d.u32(TimeStamp(platform::now_ns()));
  d.u64(in.type);
  // Room for exactly count entries; with the four fixed streams the first one begins at 32 + 4 *
  // 12 = 80. The conditions in count must match the pushes below, or the last loop would write
  // over the first stream or leave empty entries.
  d.zeros(count * kDirectoryEntrySize);
  std::vector<Stream> streams;
  streams.push_back(SystemInfo(d));
  streams.push_back(MiscInfo(d, in));
  DWORD fault_context = 0;
  d.align(4);
  streams.push_back(ThreadList(d, in, threads, &fault_context));
  d.align(4);
  streams.push_back(ModuleList(d, in));
  if (in.record) {
    d.align(4);
    // The faulting thread may be absent from the list, and then its context has not been written
    // yet. It has to be appended before Exception starts, as that stream's record must be
    // unbroken. Offset 0 can stand for none, since the header lies there.
    if (fault_context == 0 && in.context) fault_context = Context(d, in.context);
    streams.push_back(Exception(d, in, fault_context));
  }
  if (in.type & MiniDumpWithHandleData) {
    d.align(4);
    streams.push_back(HandleData(d, in));
  }
  if (in.type & MiniDumpWithUnloadedModules) {
    d.align(4);
    streams.push_back(UnloadedModules(d));
  }
  if (in.type & MiniDumpWithThreadInfo) {
    d.align(4);
    streams.push_back(ThreadInfoList(d, threads));
  }
  // Offsets and sizes are known only now. Entries follow the order in which the streams were
  // pushed.
  for (size_t i = 0; i < streams.size(); ++i) {
    const DWORD at = kHeaderSize + static_cast<DWORD>(i) * kDirectoryEntrySize;
    d.patch32(at, streams[i].type);
    d.patch32(at + 4, streams[i].size);
    d.patch32(at + 8, streams[i].rva);
  }
  return d.bytes();
}

}  // namespace

}  // namespace platform::win32

BOOL WINAPI MiniDumpWriteDump(HANDLE process, DWORD process_id, HANDLE file, MINIDUMP_TYPE dump_type,
                              PMINIDUMP_EXCEPTION_INFORMATION exception, PMINIDUMP_USER_STREAM_INFORMATION user_streams,
                              PMINIDUMP_CALLBACK_INFORMATION callback) {
  using namespace platform::win32;
  std::shared_ptr<Process> target =
      process == GetCurrentProcess() ? current_process_ref() : process_of_handle(process);
  // The id must belong to the process behind the handle. User streams and callbacks are refused
  // outright, so a caller does not get a dump that silently lacks them.
  if (!target || target->id() != process_id || user_streams || callback) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Input in{target, dump_type};
  if (exception && exception->ExceptionPointers) {
    // Client pointers or not, the record is read in the process's own memory.
    in.fault_thread = exception->ThreadId;
    in.record = exception->ExceptionPointers->ExceptionRecord;
    // Kept even when the record is null: the faulting thread then still gets its registers in the
    // thread list, but no exception stream is written.
    in.context = exception->ExceptionPointers->ContextRecord;
  }
  const std::string dump = Write(in);
  DWORD written = 0;
  // The image is complete before the file is touched. On failure the last error is the one
  // WriteFile left.
  if (!WriteFile(file, dump.data(), static_cast<DWORD>(dump.size()), &written, nullptr)) return 0;
  // A short write counts as failure, though the octets already written stay in the file.
  if (written != dump.size()) {
    SetLastError(ERROR_WRITE_FAULT);
    return 0;
  }
  return 1;
}
