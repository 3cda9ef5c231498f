// The debug help library's dump writer: MiniDumpWriteDump writes a minidump
// of a process of the virtual PC in the documented format (header 'MDMP',
// version 0xA793, stream directory, streams). What the model knows goes in:
// the system, the process's id and start time, its threads (the one that
// faulted with the exception's context), its modules with their paths and
// versions, the exception, its handles, its threads' information and an
// empty list of unloaded modules. The model has no process memory, so no
// memory stream is written, whatever the dump type asks for.
#pragma once

#include "platform/win32/exceptions.h"
#include "platform/win32/win_types.h"

enum MINIDUMP_TYPE : DWORD {
  MiniDumpNormal = 0x00000000,
  MiniDumpWithDataSegs = 0x00000001,
  MiniDumpWithFullMemory = 0x00000002,
  MiniDumpWithHandleData = 0x00000004,
  MiniDumpFilterMemory = 0x00000008,
  MiniDumpScanMemory = 0x00000010,
  MiniDumpWithUnloadedModules = 0x00000020,
  MiniDumpWithIndirectlyReferencedMemory = 0x00000040,
  MiniDumpFilterModulePaths = 0x00000080,
  MiniDumpWithProcessThreadData = 0x00000100,
  MiniDumpWithPrivateReadWriteMemory = 0x00000200,
  MiniDumpWithoutOptionalData = 0x00000400,
  MiniDumpWithFullMemoryInfo = 0x00000800,
  MiniDumpWithThreadInfo = 0x00001000,
  MiniDumpWithCodeSegs = 0x00002000,
};

enum MINIDUMP_STREAM_TYPE : DWORD {
  UnusedStream = 0,
  ThreadListStream = 3,
  ModuleListStream = 4,
  MemoryListStream = 5,
  ExceptionStream = 6,
  SystemInfoStream = 7,
  HandleDataStream = 12,
  UnloadedModuleListStream = 14,
  MiscInfoStream = 15,
  ThreadInfoListStream = 17,
};

#pragma pack(push, 4)
struct MINIDUMP_EXCEPTION_INFORMATION {
  DWORD ThreadId;
  PEXCEPTION_POINTERS ExceptionPointers;
  BOOL ClientPointers;
};
#pragma pack(pop)
using PMINIDUMP_EXCEPTION_INFORMATION = MINIDUMP_EXCEPTION_INFORMATION*;
struct MINIDUMP_USER_STREAM_INFORMATION;
using PMINIDUMP_USER_STREAM_INFORMATION = MINIDUMP_USER_STREAM_INFORMATION*;
struct MINIDUMP_CALLBACK_INFORMATION;
using PMINIDUMP_CALLBACK_INFORMATION = MINIDUMP_CALLBACK_INFORMATION*;

constexpr DWORD MINIDUMP_SIGNATURE = 0x504D444D;  // "MDMP"
constexpr DWORD MINIDUMP_VERSION = 0xA793;

// The process is the current one (GetCurrentProcess) or one of a process
// handle, and must have process_id. User streams and callbacks are not
// modelled (they must be null). FALSE with the last error when the file
// cannot be written.
BOOL WINAPI MiniDumpWriteDump(HANDLE process, DWORD process_id, HANDLE file, MINIDUMP_TYPE dump_type,
                              PMINIDUMP_EXCEPTION_INFORMATION exception, PMINIDUMP_USER_STREAM_INFORMATION user_streams,
                              PMINIDUMP_CALLBACK_INFORMATION callback);
