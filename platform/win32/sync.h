// User-mode events, waits, sleeps, threads and the last-error value on the
// platform clock, as the service and the library use them.
#pragma once

#include "platform/win32/win_types.h"

constexpr DWORD EVENT_QUERY_STATE = 0x0001;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x1F0003;
constexpr DWORD MUTANT_QUERY_STATE = 0x0001;
constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
constexpr DWORD MUTEX_ALL_ACCESS = 0x1F0001;
constexpr DWORD ERROR_NOT_OWNER = 288;

// Named objects live in "Global\" (every session) or in the creator's session
// ("Local\" or no prefix); opening one checks its DACL against the opener's token.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state, LPCWSTR name);
HANDLE WINAPI OpenEventW(DWORD desired_access, BOOL inherit_handle, LPCWSTR name);
HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCWSTR name);
HANDLE WINAPI OpenMutexW(DWORD desired_access, BOOL inherit_handle, LPCWSTR name);
BOOL WINAPI ReleaseMutex(HANDLE mutex);
BOOL WINAPI SetEvent(HANDLE event);
BOOL WINAPI ResetEvent(HANDLE event);
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);
void WINAPI Sleep(DWORD milliseconds);
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD flags, LPDWORD thread_id);
BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exit_code);
DWORD WINAPI GetCurrentThreadId();
namespace platform::win32 {
// The id the next thread gets (ids are any multiples of four to the OS).
void set_next_thread_id(DWORD id);
}  // namespace platform::win32
BOOL WINAPI CloseHandle(HANDLE handle);
DWORD WINAPI GetTickCount();
// Slim reader/writer locks, exclusive mode: for short critical sections.
struct SRWLOCK {
  PVOID Ptr;
};
using PSRWLOCK = SRWLOCK*;
#define SRWLOCK_INIT {nullptr}
void WINAPI InitializeSRWLock(PSRWLOCK lock);
void WINAPI AcquireSRWLockExclusive(PSRWLOCK lock);
void WINAPI ReleaseSRWLockExclusive(PSRWLOCK lock);

DWORD WINAPI GetLastError();
// Defined once with the kernel's, which share these signatures.
LONG WINAPI InterlockedIncrement(LONG volatile* addend);
LONG WINAPI InterlockedDecrement(LONG volatile* addend);
LONG WINAPI InterlockedExchange(LONG volatile* target, LONG value);
LONG WINAPI InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand);
LONG64 WINAPI InterlockedExchange64(LONG64 volatile* target, LONG64 value);
LONG64 WINAPI InterlockedCompareExchange64(LONG64 volatile* destination, LONG64 exchange, LONG64 comparand);
PVOID WINAPI InterlockedExchangePointer(PVOID volatile* target, PVOID value);
PVOID WINAPI InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange, PVOID comparand);
void WINAPI SetLastError(DWORD code);
