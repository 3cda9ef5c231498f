// Winsock with the Bluetooth name space: start-up per process, RFCOMM
// sockets bound to a channel of the local radio, and WSASetServiceW with a
// BTH_SET_SERVICE blob, which registers and deletes the local SDP server's
// records. Without a radio, Bluetooth sockets and registrations fail as the
// OS's do.
#pragma once

#include "platform/win32/win_types.h"

using SOCKET = UINT_PTR;
using u_short = unsigned short;
using BTH_ADDR = ULONGLONG;
using LPGUID = GUID*;
// SOCKET is unsigned, so a failed socket call is found by comparing with this value and not by
// testing for less than zero.
constexpr SOCKET INVALID_SOCKET = static_cast<SOCKET>(~0ull);
constexpr int SOCKET_ERROR = -1;

// Each half is cut to a byte first, so a large low value cannot spill into the high one:
// MAKEWORD(2, 1) is 0x0102.
#define MAKEWORD(low, high) \
  (static_cast<WORD>((static_cast<BYTE>(low)) | (static_cast<WORD>(static_cast<BYTE>(high)) << 8)))
#define LOBYTE(w) (static_cast<BYTE>(static_cast<DWORD_PTR>(w) & 0xff))
#define HIBYTE(w) (static_cast<BYTE>((static_cast<DWORD_PTR>(w) >> 8) & 0xff))

constexpr int AF_UNSPEC = 0;
constexpr int AF_INET = 2;
constexpr int AF_BTH = 32;
constexpr int SOCK_STREAM = 1;
constexpr int BTHPROTO_RFCOMM = 0x0003;
constexpr int BTHPROTO_L2CAP = 0x0100;
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;
// 0xFFFFFFFF, outside the channels 1 to 30, so it cannot be mistaken for a real one.
constexpr ULONG BT_PORT_ANY = static_cast<ULONG>(-1);
constexpr DWORD NS_BTH = 16;
constexpr ULONG BTH_SDP_VERSION = 1;

constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;

constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
using LPWSADATA = WSADATA*;

// The generic form has 16 bytes, fewer than SOCKADDR_BTH. Buffers and lengths must therefore use
// the size of the concrete type.
struct sockaddr {
  u_short sa_family;
  char sa_data[14];
};
using SOCKADDR = sockaddr;
using PSOCKADDR = sockaddr*;
using LPSOCKADDR = sockaddr*;

#pragma pack(push, 1)
// Packed to 2 + 8 + 16 + 4 = 30 bytes, with btAddr at offset 2 and port at offset 26. These fields
// are unaligned: copy them out and bind no reference to them.
struct SOCKADDR_BTH {
  USHORT addressFamily;
  BTH_ADDR btAddr;
  GUID serviceClassId;
  ULONG port;
};

struct BTH_SET_SERVICE {
  PULONG pSdpVersion;
  HANDLE* pRecordHandle;
  ULONG fCodService;
  ULONG Reserved[5];
  ULONG ulRecordLength;
  // The first byte of ulRecordLength bytes that run on past the structure. Allocate the offset of
  // pRecord plus the record's length.
  UCHAR pRecord[1];
};
#pragma pack(pop)
using PSOCKADDR_BTH = SOCKADDR_BTH*;
using PBTH_SET_SERVICE = BTH_SET_SERVICE*;

// Outside the packed region: with 64-bit pointers pBlobData is at offset 8, after padding.
struct BLOB {
  ULONG cbSize;
  BYTE* pBlobData;
};
using LPBLOB = BLOB*;

// These three stay incomplete, as the query structure holds nothing but pointers to them.
struct WSAVERSION;
struct AFPROTOCOLS;
struct CSADDR_INFO;

// WSASetServiceW wants dwSize to be exactly this structure's size. Besides that it reads
// dwNameSpace and lpBlob.
struct WSAQUERYSETW {
  DWORD dwSize;
  LPWSTR lpszServiceInstanceName;
  LPGUID lpServiceClassId;
  WSAVERSION* lpVersion;
  LPWSTR lpszComment;
  DWORD dwNameSpace;
  LPGUID lpNSProviderId;
  LPWSTR lpszContext;
  DWORD dwNumberOfProtocols;
  AFPROTOCOLS* lpafpProtocols;
  LPWSTR lpszQueryString;
  DWORD dwNumberOfCsAddrs;
  CSADDR_INFO* lpcsaBuffer;
  DWORD dwOutputFlags;
  LPBLOB lpBlob;
};
using LPWSAQUERYSETW = WSAQUERYSETW*;

// The numbers follow from the order: deregister is 1 and delete is 2.
enum WSAESETSERVICEOP { RNRSERVICE_REGISTER = 0, RNRSERVICE_DEREGISTER, RNRSERVICE_DELETE };

#define WSAAPI

int WSAAPI WSAStartup(WORD version_requested, LPWSADATA data);
int WSAAPI WSACleanup();
// The value belongs to the calling thread; read it straight after the failure, before another call
// replaces it.
int WSAAPI WSAGetLastError();
SOCKET WSAAPI socket(int af, int type, int protocol);
int WSAAPI bind(SOCKET s, const sockaddr* name, int length);
int WSAAPI getsockname(SOCKET s, sockaddr* name, int* length);
int WSAAPI shutdown(SOCKET s, int how);
int WSAAPI closesocket(SOCKET s);
INT WSAAPI WSASetServiceW(LPWSAQUERYSETW registration, WSAESETSERVICEOP operation, DWORD flags);
