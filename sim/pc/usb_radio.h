// The PC's Bluetooth radio hardware as a USB device node: vendor and product
// ID, the node's Enum key with its LowerFilters, the radio interface of the
// Bluetooth stack, and what a person does to it (disable and enable it in the
// device manager, unplug it and plug it back). A second radio is a second
// object with its own instance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// The Bluetooth radio interface class of the OS's stack.
constexpr char16_t kRadioInterfaceClassText[] = u"{0850302a-b344-4fda-9be9-90576b8d46f0}";

class UsbRadio {
 public:
  struct Identity {
    uint16_t vendor = 0x0A12;   // the dongle's maker
    uint16_t product = 0x0001;
    std::u16string instance = u"5&2C3E7F1&0&2";  // the USB hub's port path
    // LowerFilters of the node; nullopt leaves the value out.
    std::optional<std::vector<std::u16string>> lower_filters = std::vector<std::u16string>{u"CvnBtFilter"};
  };

  explicit UsbRadio(Identity identity);
  ~UsbRadio();
  UsbRadio(const UsbRadio&) = delete;
  UsbRadio& operator=(const UsbRadio&) = delete;

  // The node appears (installed, started) and its radio interface arrives.
  void plug();
  // Surprise removal: the interface leaves; the node stays known but not present.
  void unplug();
  // Device manager: disabled with problem 22, the interface leaves.
  void disable();
  void enable();

  bool present() const { return plugged_; }
  bool enabled() const { return plugged_ && !disabled_; }
  std::u16string instance_id() const;  // USB\VID_0A12&PID_0001\5&2C3E7F1&0&2
  std::u16string symbolic_link() const;
  std::u16string enum_key() const;     // under \Registry\Machine

 private:
  void update_stack();

  Identity identity_;
  bool plugged_ = false;
  bool disabled_ = false;
};

}  // namespace sim
