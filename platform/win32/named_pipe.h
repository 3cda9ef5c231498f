// Named pipes as the service and the library use them: a server creates an
// instance under \\.\pipe\NAME and waits for a client; a client waits for a
// free instance and opens it with CreateFileW; both ends read and write
// octets (byte mode), synchronously or overlapped.
//
// What the model keeps of the OS:
//   - an instance is free for a client from its creation (a client that
//     opens it before ConnectNamedPipe makes that call fail with
//     ERROR_PIPE_CONNECTED) and again after DisconnectNamedPipe and a new
//     ConnectNamedPipe;
//   - at most the first creation's instance count of a name exists at once
//     (ERROR_PIPE_BUSY beyond it); an instance counts while its server
//     handle is open;
//   - a client's open is checked against the pipe's DACL with the client's
//     token; no free instance: ERROR_PIPE_BUSY; no such pipe: ERROR_FILE_NOT_FOUND;
//   - a read returns what has arrived, at least one octet and at most what
//     was asked, and waits while nothing has; octets written before the
//     other end closed are still read, then ERROR_BROKEN_PIPE; a write to a
//     closed end fails with ERROR_NO_DATA; a write waits while the other
//     end's buffer is full;
//   - DisconnectNamedPipe drops unread octets and leaves the client's handle
//     unconnected (ERROR_PIPE_NOT_CONNECTED).
// Not modelled: message mode, PIPE_NOWAIT, remote clients, impersonation.
// An overlapped request on a pipe needs an event in its OVERLAPPED: the
// pipe's handle itself is not signalled.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win32/win_types.h"

constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
constexpr DWORD PIPE_WAIT = 0x00000000;
constexpr DWORD PIPE_NOWAIT = 0x00000001;
constexpr DWORD PIPE_ACCEPT_REMOTE_CLIENTS = 0x00000000;
constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
constexpr DWORD NMPWAIT_NOWAIT = 0x00000001;
constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;
constexpr DWORD ERROR_PIPE_LISTENING = 536;

HANDLE WINAPI CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                               DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout,
                               LPSECURITY_ATTRIBUTES security_attributes);
BOOL WINAPI ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);
BOOL WINAPI DisconnectNamedPipe(HANDLE pipe);
// TRUE once an instance is free; FALSE with ERROR_FILE_NOT_FOUND when no pipe
// of the name exists (at once, or when its last instance goes while waiting),
// ERROR_SEM_TIMEOUT when the time ran out.
BOOL WINAPI WaitNamedPipeW(LPCWSTR name, DWORD timeout);

namespace platform::win32::pipes {

// Instances whose server handle is open, of one name (\\.\pipe\...) or of all.
size_t instance_count(const std::wstring& name = L"");
// Every request that waits on a pipe: reads, writes, connects and waits for an instance.
size_t waiting_requests();

}  // namespace platform::win32::pipes
