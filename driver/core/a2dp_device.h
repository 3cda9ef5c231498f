// The per-device-node context of the driver, behind the audio framework's
// part of the device extension.
#pragma once

#include <atomic>

#include "driver/transport/cvn_workitem.h"
#include "include/cvn_a2dp_control.h"
#include "platform/bth/bthddi.h"
#include "platform/kernel/io.h"
#include "platform/portcls/portcls.h"

struct A2dpContext;
struct IAudioAdapter;

enum A2dpDeviceState : ULONG {
  DeviceAdded = 0,
  DeviceStarted = 1,
  DeviceSurpriseRemoved = 2,
  DeviceRemoved = 3,
};

// Held control requests are not kept here but in the control device's
// queue of held requests (a2dp_control.h): a request the issuer cancels may
// be completed on another thread while the device is being removed, so
// nothing of the device may be touched by its cancellation.
struct A2dpDeviceContext {
  PDEVICE_OBJECT Fdo;
  PDEVICE_OBJECT Pdo;              // target of all BRB requests
  BTH_DEVICE_INFO DeviceInfo;
  std::atomic<ULONG> DeviceState;  // A2dpDeviceState; read by control requests
  UCHAR A2dpRole;
  ::A2dpContext* A2dpContext;
  IAudioAdapter* Adapter;          // source role: the audio adapter object
  PKSJACK_DESCRIPTION JackDescription;
  CvnWorkItemSlot WorkThread;      // the thread, behind its rundown protection
  PKTIMER ConnectTimer;
  PKDPC ConnectDpc;
  std::atomic<ULONG> WatchdogStage;     // 0 first 9 s, 1 second 9 s
  std::atomic<ULONG> WatchdogArmed;     // a held connect's attempt is being watched
  std::atomic<ULONG> WatchdogGeneration;  // which hold the running watch belongs to
  UNICODE_STRING ConnectionLink;
  UNICODE_STRING StatusLink;
  PIO_REMOVE_LOCK RemoveLock;      // held around each BRB submission
  BOOLEAN Edr;                     // the remote supports EDR ACL 2 or 3 Mb/s
  // The resume reconnection of this device: its thread ends early when the
  // device is removed, and the removal waits for it.
  KEVENT ReconnectStop;            // notification
  KEVENT ReconnectDone;            // notification, set while no reconnect thread runs
};

inline A2dpDeviceContext* A2dpGetDeviceContext(PDEVICE_OBJECT device) {
  return reinterpret_cast<A2dpDeviceContext*>(static_cast<char*>(device->DeviceExtension) +
                                              PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

constexpr ULONG A2DP_DEVICE_EXTENSION_SIZE = PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(A2dpDeviceContext);
