// Declarations of the OS's Config Manager that Debian's mingw-w64 headers
// lack (the types are there; these functions came with Windows 8 and 10).
#pragma once

#ifdef _WIN32
extern "C" {
CMAPI CONFIGRET WINAPI CM_Register_Notification(PCM_NOTIFY_FILTER filter, PVOID context,
                                                PCM_NOTIFY_CALLBACK callback, PHCMNOTIFICATION notify_context);
CMAPI CONFIGRET WINAPI CM_Unregister_Notification(HCMNOTIFICATION notify_context);
CMAPI CONFIGRET WINAPI CM_Get_Device_Interface_PropertyW(LPCWSTR interface_path, const DEVPROPKEY* key,
                                                         DEVPROPTYPE* type, PBYTE buffer, PULONG size, ULONG flags);
}
#endif
