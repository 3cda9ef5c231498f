// The registry's keys and values as plain C++, shared by the kernel's
// routines and user mode's (RegOpenKeyExW and the service manager's
// database). Paths are absolute: \\Registry\\Machine\\...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/basetypes.h"

namespace platform::registry {

inline const std::u16string kMachineRoot = u"\\Registry\\Machine";
inline const std::u16string kServicesRoot = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
inline const std::u16string kDriverServiceKey = kServicesRoot + u"\\CvnA2dp";

struct Value {
  ULONG type;
  std::vector<uint8_t> data;

  std::optional<ULONG> dword() const;
  std::optional<std::u16string> sz() const;
};

// Back to a machine where only the driver's service key exists.
void reset();
void create_key(const std::u16string& path);
void delete_key(const std::u16string& path);  // and its subkeys
bool key_exists(const std::u16string& path);
void set_value(const std::u16string& key, const std::u16string& name, ULONG type, const void* data, size_t size);
void set_dword(const std::u16string& key, const std::u16string& name, ULONG value);
void set_sz(const std::u16string& key, const std::u16string& name, const std::u16string& value);
void set_multi_sz(const std::u16string& key, const std::u16string& name, const std::vector<std::u16string>& values);
void delete_value(const std::u16string& key, const std::u16string& name);
// Names of the key's direct subkeys, as created.
std::vector<std::u16string> subkeys(const std::u16string& key);
// Names of the key's values, as created.
std::vector<std::u16string> value_names(const std::u16string& key);
std::optional<Value> get(const std::u16string& key, const std::u16string& name);
// Driver-setting shorthands on the service key.
void set_setting(const std::u16string& name, ULONG value);
std::optional<ULONG> get_setting(const std::u16string& name);
// Every query fails with STATUS_UNSUCCESSFUL while set.
void fail_queries(bool fail);

std::string narrow(const std::u16string& text);
std::u16string widen(const std::string& text);

}  // namespace platform::registry
