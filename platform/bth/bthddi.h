// The Bluetooth stack as a profile driver sees it: request blocks (BRBs),
// the profile-driver interface, indications, device and radio information.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/ntdef.h"

using BTH_ADDR = ULONG64;
using L2CAP_CHANNEL_HANDLE = PVOID;
using L2CAP_SERVER_HANDLE = PVOID;

// The two low bits of a control code give the transfer method. Here 0x3 is METHOD_NEITHER, so the
// I/O manager copies no buffers, and the block must stay valid until the request completes.
constexpr ULONG IOCTL_INTERNAL_BTH_SUBMIT_BRB = 0x00410003;
constexpr ULONG IOCTL_INTERNAL_BTHENUM_GET_DEVINFO = 0x0041000B;
// Low bits 0 mean METHOD_BUFFERED: the reply comes back through a system buffer, limited to the
// output length asked for.
constexpr ULONG IOCTL_BTH_GET_RADIO_INFO = 0x00410004;

// {94A59AA8-4383-4286-AA4F-34A160F40004}
constexpr GUID GUID_BTHDDI_PROFILE_DRIVER_INTERFACE = {
    0x94A59AA8, 0x4383, 0x4286, {0xAA, 0x4F, 0x34, 0xA1, 0x60, 0xF4, 0x00, 0x04}};
constexpr USHORT BTHDDI_PROFILE_DRIVER_INTERFACE_VERSION_FOR_QI = 0x0200;

// The 16-bit base matches the header's Type field. The high octet groups the codes: 0x01 for
// L2CAP, 0x03 for the ACL link.
enum BRB_TYPE : USHORT {
  BRB_HCI_GET_LOCAL_BD_ADDR = 0x0001,
  BRB_L2CA_REGISTER_SERVER = 0x0100,
  BRB_L2CA_UNREGISTER_SERVER = 0x0101,
  BRB_L2CA_OPEN_CHANNEL = 0x0102,
  BRB_L2CA_OPEN_CHANNEL_RESPONSE = 0x0103,
  BRB_L2CA_CLOSE_CHANNEL = 0x0104,
  BRB_L2CA_ACL_TRANSFER = 0x0105,
  BRB_ACL_GET_MODE = 0x0300,
  BRB_ACL_ENTER_ACTIVE_MODE = 0x0301,
};

// Each request structure begins with this header, so Type can be read through it before the rest
// of the block is interpreted.
struct BRB_HEADER {
  LIST_ENTRY ListEntry;
  ULONG Length;
  USHORT Version;
  USHORT Type;
  ULONG BthportFlags;
  NTSTATUS Status;
  ULONG BtStatus;
  // Room for the submitter's own pointers, such as what its completion routine needs.
  PVOID Context[4];
};

enum INDICATION_CODE : ULONG {
  IndicationAddReference = 0,
  IndicationReleaseReference = 1,
  IndicationRemoteConnect = 2,
  IndicationRemoteDisconnect = 3,
  IndicationRemoteConfigRequest = 4,
  IndicationRemoteConfigResponse = 5,
  IndicationFreeExtraOptions = 6,
  IndicationRecvPacket = 7,
  IndicationPairDevice = 8,
  IndicationUnpairDevice = 9,
  IndicationUnpersonalizeDevice = 10,
};

enum L2CAP_DISCONNECT_REASON : ULONG {
  HciDisconnect = 0,
  L2capDisconnectRequest = 1,
  RadioPoweredDown = 2,
  HardwareRemoval = 3,
};

struct INDICATION_PARAMETERS {
  L2CAP_CHANNEL_HANDLE ConnectionHandle;
  BTH_ADDR BtAddress;
  // The indication code selects the valid member: Connect for 2, Disconnect for 3, RecvPacket for
  // 7. The members overlap, so reading another one yields unrelated octets.
  union {
    struct {
      struct {
        USHORT PSM;
      } Request;
    } Connect;
    struct {
      L2CAP_DISCONNECT_REASON Reason;
      BOOLEAN CloseNow;
    } Disconnect;
    struct {
      ULONG PacketLength;
      ULONG TotalQueueLength;
    } RecvPacket;
  } Parameters;
};
using PINDICATION_PARAMETERS = INDICATION_PARAMETERS*;

using PFNBTHPORT_INDICATION_CALLBACK = void (*)(PVOID context, INDICATION_CODE indication,
                                                PINDICATION_PARAMETERS parameters);

// Configuration ranges and flags of a channel.
constexpr ULONG CFG_MTU = 0x00000001;
constexpr ULONG CFG_FLUSHTO = 0x00000002;
// Belongs in CallbackFlags. It has the same value as CFG_MTU, which belongs in a configuration's
// Flags, so the compiler won't notice a mix-up.
constexpr ULONG CALLBACK_DISCONNECT = 0x00000001;

struct L2CAP_CONFIG_RANGE {
  USHORT Min;
  USHORT Preferred;
  USHORT Max;
};

// Flags tells which ranges count: CFG_MTU | CFG_FLUSHTO (0x3) offers both.
struct CHANNEL_CONFIG_PARAMETERS {
  ULONG Flags;
  L2CAP_CONFIG_RANGE Mtu;
  L2CAP_CONFIG_RANGE FlushTO;
  ULONG NumExtraOptions;
  PVOID ExtraOptions;
};

struct CHANNEL_CONFIG_RESULTS {
  ULONG Flags;
  USHORT Mtu;
  USHORT FlushTO;
};

// L2CAP connection response results the stack reports in Response.
constexpr USHORT CONNECT_RSP_RESULT_SUCCESS = 0;
// The gap at 1 is L2CAP's "pending" result, which is not a final answer.
constexpr USHORT CONNECT_RSP_RESULT_PSM_NEG = 2;
constexpr USHORT CONNECT_RSP_RESULT_SECURITY_BLOCK = 3;
constexpr USHORT CONNECT_RSP_RESULT_NO_RESOURCES = 4;

struct BRB_GET_LOCAL_BD_ADDR {
  BRB_HEADER Hdr;
  BTH_ADDR BtAddress;
};

struct BRB_L2CA_REGISTER_SERVER {
  BRB_HEADER Hdr;
  BTH_ADDR BtAddress;
  USHORT PSM;
  ULONG IndicationFlags;
  PFNBTHPORT_INDICATION_CALLBACK IndicationCallback;
  PVOID IndicationCallbackContext;
  PVOID ReferenceObject;
  // Filled in when registration completes; keep it, because unregistering takes it back.
  L2CAP_SERVER_HANDLE ServerHandle;
};

struct BRB_L2CA_UNREGISTER_SERVER {
  BRB_HEADER Hdr;
  BTH_ADDR BtAddress;
  USHORT Psm;
  L2CAP_SERVER_HANDLE ServerHandle;
};

// Used by both the open and the open response.
struct BRB_L2CA_OPEN_CHANNEL {
  BRB_HEADER Hdr;
  // Returned by an open; for an open response, it is the handle that came with the remote's
  // connect indication.
  L2CAP_CHANNEL_HANDLE ChannelHandle;
  USHORT Psm;              // open
  USHORT Response;         // open response: what to answer; open: the remote's answer
  USHORT ResponseStatus;
  ULONG ChannelFlags;
  BTH_ADDR BtAddress;
  CHANNEL_CONFIG_PARAMETERS ConfigOut;
  CHANNEL_CONFIG_PARAMETERS ConfigIn;
  ULONG CallbackFlags;
  PFNBTHPORT_INDICATION_CALLBACK Callback;
  PVOID CallbackContext;
  PVOID ReferenceObject;
  CHANNEL_CONFIG_RESULTS OutResults;
  CHANNEL_CONFIG_RESULTS InResults;
  UCHAR IncomingQueueDepth;
};

struct BRB_L2CA_CLOSE_CHANNEL {
  BRB_HEADER Hdr;
  BTH_ADDR BtAddress;
  L2CAP_CHANNEL_HANDLE ChannelHandle;
};

// Outbound is the absence of a bit, so test the direction with ACL_TRANSFER_DIRECTION_IN; masking
// with this zero always gives 0. A receive that accepts fewer octets uses 0x1 | 0x2 = 0x3.
constexpr ULONG ACL_TRANSFER_DIRECTION_OUT = 0x0;
constexpr ULONG ACL_TRANSFER_DIRECTION_IN = 0x1;
constexpr ULONG ACL_SHORT_TRANSFER_OK = 0x2;

struct BRB_L2CA_ACL_TRANSFER {
  BRB_HEADER Hdr;
  BTH_ADDR BtAddress;
  L2CAP_CHANNEL_HANDLE ChannelHandle;
  ULONG TransferFlags;
  // Completion overwrites the size, so set it again before reusing the block for another receive.
  ULONG BufferSize;  // in: the buffer's size; completed: octets received
  PVOID Buffer;
  LONGLONG Timeout;
  ULONG RemainingBufferSize;
};

// ACL link modes.
enum BTH_LINK_MODE : ULONG {
  // Values 0 to 3 are settled modes, and adding 4 gives the transition into each: sniff is 2,
  // entering sniff is 6.
  AclModeActive = 0,
  AclModeHold = 1,
  AclModeSniff = 2,
  AclModePark = 3,
  AclModeEnterActive = 4,
  AclModeEnterHold = 5,
  AclModeEnterSniff = 6,
  AclModeEnterPark = 7,
  AclModeDisconnected = 8,
};

struct BRB_ACL_GET_MODE {
  BRB_HEADER Hdr;
  BTH_ADDR BtAddress;
  BTH_LINK_MODE AclMode;
};

struct BRB_ACL_ENTER_ACTIVE_MODE {
  BRB_HEADER Hdr;
  BTH_ADDR BtAddress;
};

// The BRB type codes share their names with the structures, so the
// structures are named with the struct keyword.
union BRB {
  BRB_HEADER BrbHeader;
  BRB_GET_LOCAL_BD_ADDR BrbGetLocalBdAddress;
  struct BRB_L2CA_REGISTER_SERVER BrbL2caRegisterServer;
  struct BRB_L2CA_UNREGISTER_SERVER BrbL2caUnregisterServer;
  struct BRB_L2CA_OPEN_CHANNEL BrbL2caOpenChannel;
  struct BRB_L2CA_CLOSE_CHANNEL BrbL2caCloseChannel;
  struct BRB_L2CA_ACL_TRANSFER BrbL2caAclTransfer;
  struct BRB_ACL_GET_MODE BrbAclGetMode;
  struct BRB_ACL_ENTER_ACTIVE_MODE BrbAclEnterActiveMode;
};
using PBRB = BRB*;

using PFNBTH_ALLOCATE_BRB = PBRB (*)(BRB_TYPE type, ULONG pool_tag);
using PFNBTH_FREE_BRB = void (*)(PBRB brb);
using PFNBTH_INITIALIZE_BRB = void (*)(PBRB brb, BRB_TYPE type);
using PFNBTH_REUSE_BRB = void (*)(PBRB brb, BRB_TYPE type);
using PFNBTH_IS_BLUETOOTH_VERSION_AVAILABLE = BOOLEAN (*)(UCHAR major, UCHAR minor);

struct BTH_PROFILE_DRIVER_INTERFACE {
  INTERFACE Interface;
  PFNBTH_ALLOCATE_BRB BthAllocateBrb;
  PFNBTH_INITIALIZE_BRB BthInitializeBrb;
  PFNBTH_REUSE_BRB BthReuseBrb;
  PFNBTH_FREE_BRB BthFreeBrb;
  PFNBTH_IS_BLUETOOTH_VERSION_AVAILABLE IsBluetoothVersionAvailable;
};
// On 64-bit, a 32-octet INTERFACE plus five 8-octet pointers gives 72.
static_assert(sizeof(BTH_PROFILE_DRIVER_INTERFACE) == 72);

constexpr ULONG BTH_MAX_NAME_SIZE = 248;

struct BTH_DEVICE_INFO {
  ULONG flags;
  BTH_ADDR address;
  ULONG classOfDevice;
  CHAR name[BTH_MAX_NAME_SIZE];
};
// 4 octets of flags, 4 of padding, 8 + 4 + 248 make 268, rounded up to 272 for the address's
// 8-octet alignment.
static_assert(sizeof(BTH_DEVICE_INFO) == 272);

struct BTH_RADIO_INFO {
  ULONGLONG lmpSupportedFeatures;
  USHORT mfg;
  USHORT lmpSubversion;
  UCHAR lmpVersion;
};
// 8 + 2 + 2 + 1 = 13, while sizeof(BTH_RADIO_INFO) is 16 with tail padding, so the two are not
// interchangeable as a request length.
constexpr ULONG BTH_RADIO_INFO_REQUEST_SIZE = 13;  // the packed size requested

// LMP feature bits the driver looks at.
constexpr ULONGLONG LMP_EDR_ACL_2M = 1ull << 25;
constexpr ULONGLONG LMP_EDR_ACL_3M = 1ull << 26;
