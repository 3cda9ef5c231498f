// The user-mode deliverables' one window on the OS. In a build for the real
// OS it is the OS's own headers; here it is the platform's model of the same
// API: the same names, types, constants and calling conventions, so the
// deliverables' sources build for both.
//
// A translation unit that includes this facade includes no kernel header of
// the platform: user mode has its own wide strings (wchar_t) and meets the
// kernel only through the calls the facade declares.
//
// Process-wide variables of a deliverable are declared with CVN_PROCESS_WIDE
// (CVN_PROCESS_WIDE_INIT with an initial value, CVN_PROCESS_WIDE_EXTERN in a
// header): plain globals on the real OS, one copy per modelled process here.
// They read and write as the variable; a member of a structure is reached
// through a reference (SERVICE_STATUS& s = ServiceStatus;).
#pragma once

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2bth.h>
#include <windows.h>
#include <mmsystem.h>
#include <aclapi.h>
#include <initguid.h>
#include <devpkey.h>
#include <cfgmgr32.h>
#include <sddl.h>
#include <shlobj.h>
#include <setupapi.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>
#include <dbghelp.h>
#include <wmistr.h>
#include <evntrace.h>
// clang-format on
#include "platform/win32/real_os_gaps.h"
#define CVN_PROCESS_WIDE(type, name) type name{}
#define CVN_PROCESS_WIDE_INIT(type, name, initial) type name = initial
#define CVN_PROCESS_WIDE_EXTERN(type, name) extern type name
#else
#include "platform/win32/win_types.h"
#include "platform/win32/sync.h"
#include "platform/win32/file_io.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/process.h"
#include "platform/win32/security.h"
#include "platform/win32/tokens.h"
#include "platform/win32/registry.h"
#include "platform/win32/services.h"
#include "platform/win32/cfgmgr.h"
#include "platform/win32/winsock.h"
#include "platform/win32/debug.h"
#include "platform/win32/event_trace.h"
#include "platform/win32/heap.h"
#include "platform/win32/wave_out.h"
// Unhandled exceptions, the modules of a process and their versions, dumps.
#include "platform/win32/exceptions.h"
#include "platform/win32/minidump.h"
#include "platform/win32/modules.h"
// COM and WMI.
#include "platform/win32/com.h"
#include "platform/win32/oleauto.h"
#include "platform/win32/wmi.h"
// The installer's world: the PC's disk, shell folders, profile files, the OS
// version and WOW64, the setup API, starting programs, the C runtime.
#include "platform/win32/create_process.h"
#include "platform/win32/crt.h"
#include "platform/win32/file_system.h"
#include "platform/win32/profile.h"
#include "platform/win32/setupapi.h"
#include "platform/win32/shell_folders.h"
#include "platform/win32/system_info.h"
#endif
// A trace site's format, for the consumer (nothing in a build for the real OS).
#include "platform/win32/trace_formats.h"
