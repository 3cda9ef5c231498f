/*
 * Keeps the registry, device node, radio interface and Bluetooth stack in step with a radio's
 * plugged and disabled flags. The constructor writes the Enum key and adds the interface; each
 * later change sets a flag and goes through update_stack, which publishes the whole state again.
 * All radios share one set of running ones, and the stack has a radio as long as that set is not
 * empty.
 */
#include "sim/pc/usb_radio.h"

#include <cstdio>
#include <mutex>
#include <set>

#include "platform/bth/local_services.h"
#include "platform/kernel/device_interfaces.h"
#include "platform/kernel/device_nodes.h"
#include "platform/kernel/registry_store.h"

namespace sim {

namespace {

constexpr GUID kRadioInterfaceClass = {0x0850302A, 0xB344, 0x4FDA, {0x9B, 0xE9, 0x90, 0x57, 0x6B, 0x8D, 0x46, 0xF0}};
constexpr unsigned kProblemDisabled = 22;

// The stack runs while any radio is there and enabled.
struct Radios {
  std::mutex lock;
  std::set<const UsbRadio*> running;
};

Radios& radios() {
  static Radios* r = new Radios;
  return *r;
}

// Four upper-case digits with leading zeros: 0x0A12 gives 0A12 and 1 gives 0001.
std::u16string Hex4(uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04X", v);
  return std::u16string(text, text + 4);
}

std::u16string Lower(std::u16string s) {
  for (auto& c : s) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return s;
}

}  // namespace

UsbRadio::UsbRadio(Identity identity) : identity_(std::move(identity)) {
  const std::u16string key = enum_key();
  platform::registry::create_key(key);
  platform::registry::set_sz(key, u"DeviceDesc", u"Generic Bluetooth Radio");
  if (identity_.lower_filters) platform::registry::set_multi_sz(key, u"LowerFilters", *identity_.lower_filters);
  platform::devif::add(kRadioInterfaceClass, instance_id(), symbolic_link());
}

// Leaving the set here keeps it free of pointers to dead radios; another running radio keeps the
// stack present.
UsbRadio::~UsbRadio() {
  std::lock_guard<std::mutex> guard(radios().lock);
  radios().running.erase(this);
  platform::bth::local::set_radio_present(!radios().running.empty());
}

std::u16string UsbRadio::instance_id() const {
  return u"USB\\VID_" + Hex4(identity_.vendor) + u"&PID_" + Hex4(identity_.product) + u"\\" + identity_.instance;
}

std::u16string UsbRadio::symbolic_link() const {
  return u"\\\\?\\USB#VID_" + Hex4(identity_.vendor) + u"&PID_" + Hex4(identity_.product) + u"#" +
         Lower(identity_.instance) + u"#" + kRadioInterfaceClassText;
}

std::u16string UsbRadio::enum_key() const {
  return platform::registry::kMachineRoot + u"\\SYSTEM\\CurrentControlSet\\Enum\\" + instance_id();
}

void UsbRadio::update_stack() {
  {
    std::lock_guard<std::mutex> guard(radios().lock);
    if (enabled()) {
      radios().running.insert(this);
    } else {
      radios().running.erase(this);
    }
    // Published under the lock, so two radios changing at once cannot leave the stack with the
    // older answer.
    platform::bth::local::set_radio_present(!radios().running.empty());
  }
  // The problem code shows only on a plugged node: disabled and then unplugged gives 0, and
  // plugging it back gives 22 again.
  platform::devnode::set(instance_id(), plugged_, plugged_ && disabled_ ? kProblemDisabled : 0);
  platform::devif::set_state(symbolic_link(), enabled());
}

void UsbRadio::plug() {
  plugged_ = true;
  update_stack();
}

void UsbRadio::unplug() {
  plugged_ = false;
  update_stack();
}

void UsbRadio::disable() {
  disabled_ = true;
  update_stack();
}

void UsbRadio::enable() {
  disabled_ = false;
  update_stack();
}

}  // namespace sim
