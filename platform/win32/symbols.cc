/*
 * Finds the entry addresses of the running program's functions by plain name, from the ELF symbol
 * table of its own executable. The first lookup reads the file and fills one shared table with the
 * function symbols; later lookups only scan it. A match is decided on the demangled, shortened
 * name, and the load bias turns the file address into one valid in memory.
 */
#include "platform/win32/symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace platform::win32::detail {

namespace {

// The load address of the main program (a position-independent one moves).
uintptr_t ProgramBias() {
  uintptr_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        *static_cast<uintptr_t*>(data) = info->dlpi_addr;
        return 1;  // the first object is the program itself
      },
      &bias);
  return bias;
}

// "(anonymous namespace)::Foo(void*)" and "ns::Foo<int>(int)" are Foo.
std::string ShortName(const char* symbol) {
  // The order of the cuts matters: the anonymous namespace goes first because its own "(" would
  // end the name, and the parameters go before the search for "::", which their types may contain.
  // "ns::Foo<int>(int)" becomes "ns::Foo<int>", "ns::Foo", then "Foo". A symbol that does not
  // demangle, such as a C function, is cut as it stands.
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : symbol;
  std::free(demangled);
  const std::string anonymous = "(anonymous namespace)::";
  for (size_t at; (at = name.find(anonymous)) != std::string::npos;) name.erase(at, anonymous.size());
  if (const size_t paren = name.find('('); paren != std::string::npos) name.resize(paren);
  if (const size_t angle = name.find('<'); angle != std::string::npos) name.resize(angle);
  if (const size_t colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
  return name;
}

struct Table {
  std::once_flag once;
  std::vector<std::pair<std::string, uintptr_t>> functions;  // mangled name, file address
  uintptr_t bias = 0;
};

Table& table() {
  static Table* t = new Table;
  return *t;
}

template <typename T>
bool At(const std::string& file, size_t offset, T* out) {
  // Subtracting, rather than adding sizeof(T) to the offset, keeps a huge offset from wrapping
  // past the check.
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(out, file.data() + offset, sizeof(T));
  return true;
}

void Load(Table& t) {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Elf64_Ehdr header;
  if (!At(file, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr symbols, strings;
    if (!At(file, header.e_shoff + i * header.e_shentsize, &symbols) || symbols.sh_type != SHT_SYMTAB) continue;
    if (!At(file, header.e_shoff + symbols.sh_link * header.e_shentsize, &strings)) return;
    if (strings.sh_offset > file.size() || file.size() - strings.sh_offset < strings.sh_size) return;
    for (size_t s = 0; s + sizeof(Elf64_Sym) <= symbols.sh_size; s += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      if (!At(file, symbols.sh_offset + s, &sym)) break;
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_name >= strings.sh_size) continue;
      const char* name = file.data() + strings.sh_offset + sym.st_name;
      // Bounds the name to the string table, even when its terminator is missing.
      const size_t room = strings.sh_size - sym.st_name;
      t.functions.emplace_back(std::string(name, strnlen(name, room)), sym.st_value);
    }
  }
  t.bias = ProgramBias();
}

}  // namespace

std::vector<const void*> host_functions_named(const std::string& name) {
  Table& t = table();
  std::call_once(t.once, [&t] { Load(t); });
  std::vector<const void*> found;
  if (name.empty()) return found;
  for (const auto& [symbol, address] : t.functions) {
    // The substring test is a cheap filter that spares most symbols the demangling: a mangled name
    // holds the identifier literally, as "_ZN2ns3FooEi" holds "Foo". Overloads and same-named
    // functions of other namespaces all match.
    if (symbol.find(name) == std::string::npos || ShortName(symbol.c_str()) != name) continue;
    found.push_back(reinterpret_cast<const void*>(t.bias + address));
  }
  return found;
}

}  // namespace platform::win32::detail
