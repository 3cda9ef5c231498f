// Profile (INI) files: sections of key=value lines, kept in the file's own
// encoding (UTF-16LE when it starts with its byte-order mark, otherwise the
// PC's ANSI code page). Section and key names compare without regard to case;
// every line the call does not change stays as it was.
#pragma once

#include "platform/win32/win_types.h"

// Sets key in section to value, adding the key after the section's last
// entry or the section at the end of the file (the file is made when
// missing). A null value removes the key; a null key removes the section.
// A name without a folder is a file of the Windows folder.
BOOL WINAPI WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file_name);
