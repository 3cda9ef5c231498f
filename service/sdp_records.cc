// The PC's four SDP records (A2DP sink and source, AVRCP controller and
// target), registered in the local SDP server through Winsock's Bluetooth
// name space.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "service/service.h"

namespace {

// Class-of-device service bits: audio, capturing and rendering for A2DP; audio for AVRCP.
constexpr ULONG kA2dpServiceBits = 0x160;
constexpr ULONG kAvrcpServiceBits = 0x100;

// Each record: one data element sequence (35 len) of attribute ID (09 hi lo)
// and value pairs in ascending order; UUIDs are 16-bit (19 hi lo), texts 25
// len with their zero byte.
const BYTE kAudioSinkRecord[] = {
    0x35, 0x42,                                                  // sequence, 66 bytes
    0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0B,              // service classes: Audio Sink
    0x09, 0x00, 0x04, 0x35, 0x10,                                // protocol descriptors:
    0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x19,              //   L2CAP, PSM 0x0019
    0x35, 0x06, 0x19, 0x00, 0x19, 0x09, 0x01, 0x02,              //   AVDTP 1.2
    0x09, 0x00, 0x05, 0x35, 0x03, 0x19, 0x10, 0x02,              // browse group: public root
    0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0D,  // profile: A2DP
    0x09, 0x01, 0x02,                                            //   1.2
    0x09, 0x01, 0x00, 0x25, 0x0B,                                // service name
    'A', 'u', 'd', 'i', 'o', ' ', 'S', 'i', 'n', 'k', 0x00,
};

const BYTE kAudioSourceRecord[] = {
    0x35, 0x44,                                                  // sequence, 68 bytes
    0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0A,              // service classes: Audio Source
    0x09, 0x00, 0x04, 0x35, 0x10,                                // protocol descriptors:
    0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x19,              //   L2CAP, PSM 0x0019
    0x35, 0x06, 0x19, 0x00, 0x19, 0x09, 0x01, 0x02,              //   AVDTP 1.2
    0x09, 0x00, 0x05, 0x35, 0x03, 0x19, 0x10, 0x02,              // browse group: public root
    0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0D,  // profile: A2DP
    0x09, 0x01, 0x02,                                            //   1.2
    0x09, 0x01, 0x00, 0x25, 0x0D,                                // service name
    'A', 'u', 'd', 'i', 'o', ' ', 'S', 'o', 'u', 'r', 'c', 'e', 0x00,
};

const BYTE kAvrcpControllerRecord[] = {
    0x35, 0x78,                                                  // sequence, 120 bytes
    0x09, 0x00, 0x01, 0x35, 0x06, 0x19, 0x11, 0x0E, 0x19, 0x11, 0x0F,  // A/V Remote Control, Controller
    0x09, 0x00, 0x04, 0x35, 0x10,                                // protocol descriptors:
    0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x17,              //   L2CAP, PSM 0x0017
    0x35, 0x06, 0x19, 0x00, 0x17, 0x09, 0x01, 0x03,              //   AVCTP 1.3
    0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0E,  // profile: AVRCP
    0x09, 0x01, 0x04,                                            //   1.4
    0x09, 0x00, 0x0D, 0x35, 0x12, 0x35, 0x10,                    // additional protocols (browsing):
    0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x1B,              //   L2CAP, PSM 0x001B
    0x35, 0x06, 0x19, 0x00, 0x17, 0x09, 0x01, 0x03,              //   AVCTP 1.3
    0x09, 0x01, 0x00, 0x25, 0x1C,                                // service name
    'A', 'V', ' ', 'R', 'e', 'm', 'o', 't', 'e', 'C', 'o', 'n', 't', 'r', 'o', 'l', ' ',
    'C', 'o', 'n', 't', 'r', 'o', 'l', 'l', 'e', 'r', 0x00,
    0x09, 0x01, 0x02, 0x25, 0x08,                                // provider name
    'C', 'o', 'r', 'v', 'a', 'n', 'e', 0x00,
    0x09, 0x03, 0x11, 0x09, 0x00, 0x01,                          // supported features: category 1
};

const BYTE kAvrcpTargetRecord[] = {
    0x35, 0x71,                                                  // sequence, 113 bytes
    0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0C,              // A/V Remote Control Target
    0x09, 0x00, 0x04, 0x35, 0x10,                                // protocol descriptors:
    0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x17,              //   L2CAP, PSM 0x0017
    0x35, 0x06, 0x19, 0x00, 0x17, 0x09, 0x01, 0x03,              //   AVCTP 1.3
    0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0E,  // profile: AVRCP
    0x09, 0x01, 0x03,                                            //   1.3
    0x09, 0x00, 0x0D, 0x35, 0x12, 0x35, 0x10,                    // additional protocols (browsing):
    0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x1B,              //   L2CAP, PSM 0x001B
    0x35, 0x06, 0x19, 0x00, 0x17, 0x09, 0x01, 0x03,              //   AVCTP 1.3
    0x09, 0x01, 0x00, 0x25, 0x18,                                // service name
    'A', 'V', ' ', 'R', 'e', 'm', 'o', 't', 'e', 'C', 'o', 'n', 't', 'r', 'o', 'l', ' ',
    'T', 'a', 'r', 'g', 'e', 't', 0x00,
    0x09, 0x01, 0x02, 0x25, 0x08,                                // provider name
    'C', 'o', 'r', 'v', 'a', 'n', 'e', 0x00,
    0x09, 0x03, 0x11, 0x09, 0x00, 0x01,                          // supported features: category 1
};

static_assert(sizeof(kAudioSinkRecord) == 68 && sizeof(kAudioSourceRecord) == 70);
static_assert(sizeof(kAvrcpControllerRecord) == 122 && sizeof(kAvrcpTargetRecord) == 115);

// One record's state: its handle from the stack, and the probe socket's address.
struct RecordSlot {
  HANDLE handle;
  SOCKADDR_BTH probe;
};

struct RecordSlots {
  RecordSlot sink, controller, source, target;
};

CVN_PROCESS_WIDE(RecordSlots, Records);
// Activations may overlap (a radio's return during the start): the slots are
// read and written under this lock, never across a call.
CVN_PROCESS_WIDE(SRWLOCK, RecordsLock);

// A Bluetooth stack is there: an RFCOMM socket can be made and bound.
bool ProbeStack(RecordSlot& slot) {
  SOCKET s = socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM);
  if (s == INVALID_SOCKET) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_SDP, L"socket failed: %d", WSAGetLastError());
    return false;
  }
  std::memset(&slot.probe, 0, sizeof(slot.probe));
  slot.probe.addressFamily = AF_BTH;
  slot.probe.btAddr = 0;
  slot.probe.port = BT_PORT_ANY;
  int length = sizeof(slot.probe);
  if (bind(s, reinterpret_cast<sockaddr*>(&slot.probe), sizeof(slot.probe)) == SOCKET_ERROR ||
      getsockname(s, reinterpret_cast<sockaddr*>(&slot.probe), &length) == SOCKET_ERROR) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_SDP, L"bind or getsockname failed: %d", WSAGetLastError());
    closesocket(s);
    return false;
  }
  shutdown(s, SD_SEND);
  closesocket(s);
  return true;
}

BOOL SetRecord(BOOL add, RecordSlot& stored, const BYTE* record, ULONG length, ULONG service_bits,
               const wchar_t* name) {
  RecordSlot slot;
  AcquireSRWLockExclusive(&RecordsLock);
  slot = stored;
  ReleaseSRWLockExclusive(&RecordsLock);
  if (add) {
    if (!ProbeStack(slot)) return FALSE;
    slot.handle = nullptr;
  }
  const size_t header = offsetof(BTH_SET_SERVICE, pRecord);
  auto* blob_data = static_cast<BYTE*>(std::calloc(1, header + length));
  if (blob_data == nullptr) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_SDP, L"%ls: no memory for the record", name);
    return FALSE;
  }
  ULONG version = BTH_SDP_VERSION;
  auto* set = reinterpret_cast<BTH_SET_SERVICE*>(blob_data);
  set->pSdpVersion = &version;
  set->pRecordHandle = &slot.handle;
  set->fCodService = service_bits;
  set->ulRecordLength = length;
  std::memcpy(blob_data + header, record, length);
  BLOB blob{static_cast<ULONG>(header + length), blob_data};
  WSAQUERYSETW query;
  std::memset(&query, 0, sizeof(query));
  query.dwSize = sizeof(query);
  query.dwNameSpace = NS_BTH;
  query.lpBlob = &blob;
  const bool ok = WSASetServiceW(&query, add ? RNRSERVICE_REGISTER : RNRSERVICE_DELETE, 0) != SOCKET_ERROR;
  AcquireSRWLockExclusive(&RecordsLock);
  if (add) stored = slot;  // a registration overwrites the stored handle, as the stack reports it
  ReleaseSRWLockExclusive(&RecordsLock);
  if (ok) {
    SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_SDP, L"%ls record %ls", name, add ? L"registered" : L"removed");
  } else {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_SDP, L"%ls record: WSASetServiceW %ls failed: %d", name,
             add ? L"register" : L"delete", WSAGetLastError());
  }
  std::free(blob_data);
  return ok ? TRUE : FALSE;
}

RecordSlots& Slots() { return Records; }

}  // namespace

BOOL SdpAudioSinkRecord(BOOL add) {
  return SetRecord(add, Slots().sink, kAudioSinkRecord, sizeof(kAudioSinkRecord), kA2dpServiceBits, L"Audio Sink");
}

BOOL SdpAudioSourceRecord(BOOL add) {
  return SetRecord(add, Slots().source, kAudioSourceRecord, sizeof(kAudioSourceRecord), kA2dpServiceBits,
                   L"Audio Source");
}

BOOL SdpAvrcpControllerRecord(BOOL add) {
  return SetRecord(add, Slots().controller, kAvrcpControllerRecord, sizeof(kAvrcpControllerRecord),
                   kAvrcpServiceBits, L"AVRCP Controller");
}

BOOL SdpAvrcpTargetRecord(BOOL add) {
  SetRecord(add, Slots().target, kAvrcpTargetRecord, sizeof(kAvrcpTargetRecord), kAvrcpServiceBits,
            L"AVRCP Target");
  return TRUE;  // the target record's result never stops the activation
}
