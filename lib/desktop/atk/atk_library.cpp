#include "desktop/atk/atk_library.h"

#include <dlfcn.h>

namespace desktop::atk {
namespace {

// Opens `file` and fills every member of `table` from it (dlsym searches
// the library and everything it depends on); `fill` names the first member
// it finds missing. The table, or what is missing.
template <class Table>
std::expected<const Table*, std::string> load(const char* file,
                                              void (*fill)(void*, Table&, const char*&)) {
  void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* words = dlerror();
    return std::unexpected(words ? std::string(words) : "cannot open " + std::string(file));
  }
  auto* table = new Table;  // lives as long as the library: for the process
  const char* missing = nullptr;
  fill(handle, *table, missing);
  if (!missing) return table;
  delete table;
  // The library stays open: a library that links GLib must not be unloaded.
  return std::unexpected(std::string(file) + " has no " + missing);
}

#define QUILLET_FILL(name)                                                  \
  table.name = reinterpret_cast<decltype(table.name)>(dlsym(handle, #name)); \
  if (!table.name && !missing) missing = #name;

}  // namespace

const std::expected<const AtkLibrary*, std::string>& atkLibrary() {
  static const std::expected<const AtkLibrary*, std::string> library = load<AtkLibrary>(
      "libatk-bridge-2.0.so.0", [](void* handle, AtkLibrary& table, const char*& missing) {
        QUILLET_ATK_FUNCTIONS(QUILLET_FILL)
      });
  return library;
}

}  // namespace desktop::atk
