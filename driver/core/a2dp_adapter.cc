// The audio adapter object. Its subdevice slots belong to the render
// endpoint, which is not built yet: until then the endpoint's installation
// and removal are traced and succeed, and the subdevice cache stays empty.
#include "driver/core/a2dp_adapter.h"

#include <new>

#include "driver/core/a2dp_driver.h"
#include "driver/core/trace.h"
#include "platform/kernel/status.h"

struct EndpointDescriptor {
  ULONG DeviceType;  // 0: render endpoint
  PCWSTR TopologyName;
  PCWSTR WaveName;
};

const EndpointDescriptor A2dpRenderEndpoint = {0, u"TopologySpeaker", u"WaveSpeaker"};

namespace {

std::atomic<LONG> g_adapters{0};

class AudioAdapter final : public IAudioAdapter, public IAdapterPowerManagement, public INonDelegatingUnknown {
 public:
  AudioAdapter() { ++g_adapters; }

  // IUnknown of both interfaces: not aggregated, so the non-delegating one.
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override { return NonDelegatingQueryInterface(iid, object); }
  ULONG AddRef() override { return NonDelegatingAddRef(); }
  ULONG Release() override { return NonDelegatingRelease(); }

  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IAudioAdapter) {
      *object = static_cast<IAudioAdapter*>(this);
    } else if (iid == IID_IAdapterPowerManagement) {
      *object = static_cast<IAdapterPowerManagement*>(this);
    } else {
      *object = nullptr;
      return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
  }
  ULONG NonDelegatingAddRef() override { return ++refs_; }
  ULONG NonDelegatingRelease() override {
    const ULONG left = --refs_;
    if (left == 0) Destroy();
    return left;
  }

  NTSTATUS Initialize(PDEVICE_OBJECT device) override {
    device_ = device;
    NTSTATUS status = PcGetPhysicalDeviceObject(device, &pdo_);
    if (!NT_SUCCESS(status)) return status;
    status = WdfDeviceMiniportCreate(A2dpDriver().FrameworkDriver, WDF_NO_OBJECT_ATTRIBUTES, device, nullptr, nullptr,
                                     &framework_device_);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "no framework device: 0x%08X", status);
      framework_device_ = nullptr;
    }
    return status;
  }
  PDEVICE_OBJECT GetDeviceObject() override { return device_; }
  PDEVICE_OBJECT GetPdo() override { return pdo_; }
  WDFDEVICE GetFrameworkDevice() override { return framework_device_; }
  void KeepInterface(PUNKNOWN unknown) override {
    if (unknown) unknown->AddRef();
    if (held_) held_->Release();
    held_ = unknown;
  }

  NTSTATUS CreateSubdevice(PIRP, PCWSTR, const EndpointDescriptor*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS DestroySubdevice(PUNKNOWN port) override { return port ? STATUS_NOT_IMPLEMENTED : STATUS_SUCCESS; }
  NTSTATUS LinkFilters(PUNKNOWN, PUNKNOWN, const void*, ULONG count) override {
    return count == 0 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS UnlinkFilters(PUNKNOWN, PUNKNOWN, const void*, ULONG count) override {
    return count == 0 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS AddEndpoint(PIRP, const EndpointDescriptor* endpoint, PRESOURCELIST, PUNKNOWN* topology,
                       PUNKNOWN* wave) override {
    if (topology) *topology = nullptr;
    if (wave) *wave = nullptr;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "render endpoint %s installed",
                endpoint == &A2dpRenderEndpoint ? "TopologySpeaker/WaveSpeaker" : "(other)");
    return STATUS_SUCCESS;
  }
  NTSTATUS DropEndpoint(const EndpointDescriptor*) override {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "render endpoint dropped");
    return STATUS_SUCCESS;
  }
  NTSTATUS LookupEndpointFilters(const EndpointDescriptor*, PUNKNOWN*, PUNKNOWN*, PUNKNOWN*, PUNKNOWN*) override {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  NTSTATUS SetIdlePowerState(PDEVICE_OBJECT, PIRP, DEVICE_POWER_STATE) override { return STATUS_NOT_IMPLEMENTED; }
  void ReleaseSubdevices() override {}

  void PowerChangeState(POWER_STATE new_state) override {
    if (new_state.DeviceState >= PowerDeviceD0 && new_state.DeviceState <= PowerDeviceD3) {
      power_state_ = new_state.DeviceState;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "adapter power D%u", static_cast<unsigned>(power_state_ - 1));
  }
  NTSTATUS QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
  NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }

 private:
  ~AudioAdapter() = default;

  void Destroy() {
    ReleaseSubdevices();
    if (held_) held_->Release();
    if (framework_device_) WdfObjectDelete(framework_device_);
    --g_adapters;
    this->~AudioAdapter();
    ExFreePoolWithTag(this, A2DP_DRIVER_TAG);
  }

  std::atomic<ULONG> refs_{1};
  PUNKNOWN held_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  WDFDEVICE framework_device_ = nullptr;
  DEVICE_POWER_STATE power_state_ = PowerDeviceD0;
};

}  // namespace

NTSTATUS CreateAudioAdapter(PUNKNOWN* unknown) {
  *unknown = nullptr;
  void* memory = ExAllocatePoolZero(NonPagedPoolNx, sizeof(AudioAdapter), A2DP_DRIVER_TAG);
  if (memory == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "no memory for the audio adapter");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto* adapter = new (memory) AudioAdapter;
  // Not aggregated: its own unknown is the one handed out.
  *unknown = static_cast<IAudioAdapter*>(adapter);
  return STATUS_SUCCESS;
}

LONG AudioAdapterCount() { return g_adapters.load(); }
