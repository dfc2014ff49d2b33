#pragma once

// Libraries only the update uses (the network, the zip reader, SHA-256) are opened when it
// first needs them instead of being linked: every launch used to load and resolve them and
// their thirty-odd dependencies before the window's first frame.

#include <dlfcn.h>

#include <optional>

namespace zorvel {

// Looks `name` up in `library` as the type of `function`; false when it is missing.
template <typename Function>
bool find_function(void* library, Function*& function, const char* name) {
  function = reinterpret_cast<Function*>(dlsym(library, name));
  return function != nullptr;
}

// A table of a library's functions, filled by `fill` (find_function for each, and whatever
// set-up the library wants once) on the first call; null from then on when the library or
// one of the functions is missing, or the set-up failed. The library stays open for the life
// of the process.
template <typename Table>
const Table* loaded_functions(const char* soname, bool (*fill)(void* library, Table& table)) {
  static const std::optional<Table> loaded = [&]() -> std::optional<Table> {
    void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    Table table;
    if (library == nullptr || !fill(library, table)) return std::nullopt;
    return table;
  }();
  return loaded ? &*loaded : nullptr;
}

}  // namespace zorvel
