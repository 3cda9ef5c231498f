// The user-mode deliverables' one window on the OS. In a build for the real
// OS it is the OS's own headers; here it is the platform's model of the same
// API: the same names, types, constants and calling conventions, so the
// deliverables' sources build for both.
//
// A translation unit that includes this facade includes no kernel header of
// the platform: user mode has its own wide strings (wchar_t) and meets the
// kernel only through the calls the facade declares.
#pragma once

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2bth.h>
#include <windows.h>
#include <shlobj.h>
#include <setupapi.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
// clang-format on
#else
#include "platform/win32/win_types.h"
#include "platform/win32/sync.h"
#include "platform/win32/process.h"
#include "platform/win32/registry.h"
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
