// The framework's side of registered subdevices, as kernel streaming
// clients (the audio engine, tests) reach them: filters by their device
// interface, property requests routed to the automation table, the pins'
// data intersection, and render pins with their WaveRT stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/kernel/status.h"
#include "platform/portcls/ports.h"

namespace platform::portcls {

struct Subdevice;

// A subdevice as a client sees it; stays valid after it is unregistered
// (requests to it then fail with STATUS_DEVICE_REMOVED).
using Filter = std::shared_ptr<Subdevice>;

struct FilterInfo {
  PDEVICE_OBJECT device = nullptr;
  std::u16string name;
  std::u16string audio_link;  // its KSCATEGORY_AUDIO interface, user-mode form
  bool wave = false;          // a WaveRT port's filter, else a topology filter
};

struct PhysicalConnection {
  PDEVICE_OBJECT device = nullptr;
  std::u16string from;  // subdevice names
  ULONG from_pin = 0;
  std::u16string to;
  ULONG to_pin = 0;
};

// What is registered now.
std::vector<FilterInfo> filters();
std::vector<PhysicalConnection> connections();
// By device and name, or by any of its interface links; null when not registered.
Filter find_filter(PDEVICE_OBJECT device, const std::u16string& name);
Filter open_filter(const std::u16string& link);
FilterInfo info(const Filter& filter);
// The descriptor the miniport gave at the port's Init.
const PCFILTER_DESCRIPTOR* descriptor(const Filter& filter);

struct PropertyReply {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG returned = 0;           // octets the handler reported (or needs)
  std::vector<uint8_t> value;   // the value buffer after the request
};
// A KSPROPERTY request to the filter, with the octets after the KSPROPERTY
// as instance and a value buffer of value_size octets (holding value_in at
// its start, for SET). STATUS_NOT_FOUND when the automation table has no
// item for it.
PropertyReply property(const Filter& filter, const GUID& set, ULONG id, ULONG flags,
                       std::span<const uint8_t> instance, ULONG value_size, std::span<const uint8_t> value_in = {});

// The pin's data intersection with the client's range: the miniport's
// answer, or the framework's default one where it answers
// STATUS_NOT_IMPLEMENTED. The resulting format in *format.
NTSTATUS intersect(const Filter& filter, ULONG pin, const KSDATARANGE_AUDIO& client, std::vector<uint8_t>* format);
// The pin's signal-processing modes, from the miniport.
NTSTATUS modes(const Filter& filter, ULONG pin, std::vector<GUID>* out);

// A render pin of a WaveRT filter with its miniport stream. Its calls are
// the framework's calls to the stream; after the subdevice is unregistered
// the framework has closed the stream and they fail with STATUS_DEVICE_REMOVED.
class Pin {
 public:
  virtual ~Pin() = default;
  virtual NTSTATUS allocate_buffer_with_notification(ULONG notifications, ULONG size, PVOID* buffer,
                                                     ULONG* actual) = 0;
  virtual NTSTATUS allocate_buffer(ULONG size, PVOID* buffer, ULONG* actual) = 0;
  virtual NTSTATUS free_buffer() = 0;
  virtual NTSTATUS register_notification_event(PKEVENT event) = 0;
  virtual NTSTATUS unregister_notification_event(PKEVENT event) = 0;
  virtual NTSTATUS set_state(KSSTATE state) = 0;
  virtual NTSTATUS get_position(KSAUDIO_POSITION* position) = 0;
  virtual NTSTATUS set_write_packet(ULONG packet, ULONG flags, ULONG eos_length) = 0;
  virtual NTSTATUS get_packet_count(ULONG* count) = 0;
  virtual NTSTATUS get_presentation_position(KSAUDIO_PRESENTATION_POSITION* position) = 0;
  virtual NTSTATUS set_content_id(ULONG content_id, const DRMRIGHTS& rights) = 0;
  // The stream's own unknown (tests ask it for interfaces).
  virtual NTSTATUS query_stream(REFIID iid, PVOID* object) = 0;
  virtual bool removed() const = 0;
};

// Opens a pin with the format (a KSDATAFORMAT followed by what it carries,
// and its attribute list when flagged): the framework checks that the octets
// hold what the format's sizes claim, then the miniport's NewStream decides.
NTSTATUS open_pin(const Filter& filter, ULONG pin, std::span<const uint8_t> format, bool capture,
                  std::unique_ptr<Pin>* out);

// The properties written on a device interface: the octets of (key, id), or none.
std::optional<std::vector<uint8_t>> interface_property(const std::u16string& link, const GUID& key, ULONG id,
                                                       DEVPROPTYPE* type = nullptr);

// Fault injection: the next AllocatePagesForMdl gives no MDL; the next
// IoSetDeviceInterfacePropertyData fails with the status.
void fail_next_pages();
void fail_next_interface_property(NTSTATUS status);

// Content of protected streams the framework mixed, still alive.
size_t live_drm_contents();

namespace detail {
// The framework's cleanup of an adapter device's subdevices at its stop or removal.
void unregister_device(PDEVICE_OBJECT device);
}  // namespace detail

}  // namespace platform::portcls
