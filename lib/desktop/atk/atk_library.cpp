#include "desktop/atk/atk_library.h"

#include <dlfcn.h>

namespace desktop::atk {
namespace {

// Opens `file` and fills every member of `table` from it (dlsym searches
// the library and everything it depends on). Null when anything is missing.
template <class Table>
const Table* load(const char* file, void (*fill)(void*, Table&, bool&)) {
  void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  auto* table = new Table;  // lives as long as the library: for the process
  bool complete = true;
  fill(handle, *table, complete);
  if (complete) return table;
  delete table;
  // The library stays open: a library that links GLib must not be unloaded.
  return nullptr;
}

#define QUILLET_FILL(name)                                                  \
  table.name = reinterpret_cast<decltype(table.name)>(dlsym(handle, #name)); \
  complete = complete && table.name;

}  // namespace

const AtkLibrary* atkLibrary() {
  static const AtkLibrary* const library = load<AtkLibrary>(
      "libatk-bridge-2.0.so.0", [](void* handle, AtkLibrary& table, bool& complete) {
        QUILLET_ATK_FUNCTIONS(QUILLET_FILL)
      });
  return library;
}

}  // namespace desktop::atk
