// A small working model of the Bluetooth stack below one remote's device
// node, for transport tests: a PDO whose driver answers the profile-interface
// query, BRBs, the device-information and radio-information requests, with
// one remote device behind it that can connect, send and drop channels.
// Requests complete at once, or later on the virtual clock when a delay is
// set for their BRB type. Completions and indications run at DISPATCH_LEVEL.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/bth/bthddi.h"
#include "platform/kernel/io.h"

namespace fake_bth {

using Bytes = std::vector<UCHAR>;

// One BRB as it arrived.
struct BrbSeen {
  USHORT Type;
  BRB Copy;                  // the BRB's fields at submission
  NTSTATUS PresetStatus;     // IoStatus.Status of the IRP on arrival
  UCHAR Major;
  ULONG IoControlCode;
  LONG RemoveLockCount;      // of the watched remove lock, -1 when none watched
};

struct ChannelModel {
  USHORT Psm = 0;
  bool Open = false;
  bool Incoming = false;
  bool DroppedByRemote = false;
  USHORT Response = 0xFFFF;  // the driver's answer to an incoming connection
  PFNBTHPORT_INDICATION_CALLBACK Callback = nullptr;
  PVOID CallbackContext = nullptr;
  std::deque<PIRP> Receives;  // incoming transfers waiting for data
  std::vector<Bytes> Sent;    // what the driver sent on it
};

class FakeBthStack {
 public:
  FakeBthStack();
  ~FakeBthStack();
  FakeBthStack(const FakeBthStack&) = delete;
  FakeBthStack& operator=(const FakeBthStack&) = delete;

  PDEVICE_OBJECT pdo() const { return pdo_; }

  // Knobs (set before the requests they affect).
  BTH_DEVICE_INFO device_info{};          // answered to the device-information request
  ULONG device_info_length = sizeof(BTH_DEVICE_INFO);
  NTSTATUS device_info_status = 0;
  ULONGLONG lmp_features = 0;
  NTSTATUS radio_info_status = 0;
  NTSTATUS interface_status = 0;          // final status of the interface query
  BTH_ADDR local_address = 0x00AABBCCDDEEull;
  BTH_LINK_MODE acl_mode = AclModeActive;
  USHORT open_response = 0;               // the remote's answer to the driver's open
  USHORT remote_mtu = 1021;               // largest MTU the remote takes
  PIO_REMOVE_LOCK watched_lock = nullptr; // its count is recorded with every BRB
  void fail_brb(USHORT type, NTSTATUS status);  // every BRB of the type fails
  void delay_brb(USHORT type, int64_t delay_ns);

  // The remote device's actions; call from the driver of time.
  L2CAP_CHANNEL_HANDLE remote_connect(USHORT psm);
  // Completes the oldest waiting receive with the bytes, reporting `reported`
  // octets as received (the bytes' size when 0). False when none waits.
  bool remote_send(L2CAP_CHANNEL_HANDLE handle, const Bytes& bytes, ULONG reported = 0);
  void remote_disconnect(L2CAP_CHANNEL_HANDLE handle);

  // What happened.
  std::vector<BrbSeen> brbs() const;
  std::vector<BrbSeen> brbs_of(USHORT type) const;
  size_t count(USHORT type) const;
  ChannelModel channel(L2CAP_CHANNEL_HANDLE handle) const;
  std::vector<L2CAP_CHANNEL_HANDLE> open_channels() const;
  size_t waiting_receives(L2CAP_CHANNEL_HANDLE handle) const;
  bool server_registered() const;
  PVOID server_context() const;
  PVOID server_reference() const;
  int interface_references() const;
  BTH_ADDR radio_info_address() const;

 private:
  static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS DispatchInternal(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp);
  static void Reference(PVOID context);
  static void Dereference(PVOID context);
  static FakeBthStack* Of(PDEVICE_OBJECT device);

  NTSTATUS SubmitBrb(PIRP irp, PBRB brb);
  NTSTATUS Answer(PIRP irp, PBRB brb);  // fills the BRB; the final status, or pending
  NTSTATUS Finish(PIRP irp, USHORT type, NTSTATUS status);
  NTSTATUS Transfer(PIRP irp, struct BRB_L2CA_ACL_TRANSFER* transfer);
  void FailReceives(std::deque<PIRP>* receives);
  L2CAP_CHANNEL_HANDLE NewHandle();

  mutable std::mutex lock_;
  DRIVER_OBJECT driver_{};
  PDEVICE_OBJECT pdo_ = nullptr;
  std::map<USHORT, NTSTATUS> failures_;
  std::map<USHORT, int64_t> delays_;
  std::vector<BrbSeen> seen_;
  std::map<L2CAP_CHANNEL_HANDLE, ChannelModel> channels_;
  uintptr_t next_handle_ = 0x100;
  bool server_ = false;
  PFNBTHPORT_INDICATION_CALLBACK server_callback_ = nullptr;
  PVOID server_context_ = nullptr;
  PVOID server_reference_ = nullptr;
  int references_ = 0;
  BTH_ADDR radio_info_address_ = 0;
};

// Completes an IRP at DISPATCH_LEVEL, as the stack does.
void CompleteAtDispatch(PIRP irp, NTSTATUS status);

}  // namespace fake_bth
