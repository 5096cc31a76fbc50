#pragma once
// A system library opened by its soname the first time a command needs it,
// not when the program starts, and the table of its functions that our
// wrappers of its interface call through (db/libpq_library.cpp).

#include <optional>
#include <string>
#include <utility>

namespace grelk {

class SharedLibrary {
 public:
  // `description` names the library in messages: "the PostgreSQL client library".
  SharedLibrary(const char* soname, const char* description) : soname_(soname), description_(description) {}

  // Opens the library, never to close it: what it hands out (connections,
  // readers) may live until exit. None once open, else why it cannot be.
  std::optional<std::string> open();

  // Points `function` at the library's function `name`: none once found,
  // else why not. The caller's declaration is the type it is taken to have.
  template <class Function>
  std::optional<std::string> find(const char* name, Function*& function) const {
    void* address = address_of(name);
    if (address == nullptr) return missing(name);
    function = reinterpret_cast<Function*>(address);
    return std::nullopt;
  }

 private:
  void* address_of(const char* name) const;
  std::string missing(const char* name) const;

  const char* soname_;
  const char* description_;
  void* handle_ = nullptr;
};

// Ends the program: a library function was called without the library.
[[noreturn]] void abort_unloaded(const std::string& failure);

// The function table of one library, as GRELK_FUNCTION_TABLE below defines
// it, filled once, at the first call of load_functions() or
// loaded_functions(); later calls repeat the outcome.
template <class Table>
struct LoadedTable {
  Table functions;
  std::string failure;  // empty once every function was found
};

template <class Table>
const LoadedTable<Table>& loaded_table() {
  static const LoadedTable<Table> loaded = [] {
    LoadedTable<Table> result;
    SharedLibrary library(Table::kSoname, Table::kDescription);
    if (auto failure = library.open()) {
      result.failure = std::move(*failure);
    } else if (auto missing = result.functions.find_all(library)) {
      result.failure = std::move(*missing);
    }
    return result;
  }();
  return loaded;
}

// None when the library is ready, else why it cannot be used.
template <class Table>
std::optional<std::string> load_functions() {
  const LoadedTable<Table>& loaded = loaded_table<Table>();
  if (loaded.failure.empty()) return std::nullopt;
  return loaded.failure;
}

// The table, for a caller that holds something the library made and so went
// through load_functions() first. Anything else is a fault of this program.
template <class Table>
const Table& loaded_functions() {
  const LoadedTable<Table>& loaded = loaded_table<Table>();
  if (!loaded.failure.empty()) abort_unloaded(loaded.failure);
  return loaded.functions;
}

}  // namespace grelk

// Defines `Table`, a struct with a pointer for each function that `list`
// names (an X-macro: list(X) expands X(name) for each), typed as the
// library's header declares it, and the lookup that fills them.
#define GRELK_FUNCTION_TABLE(Table, soname, description, list)                   \
  struct Table {                                                                 \
    static constexpr const char* kSoname = soname;                               \
    static constexpr const char* kDescription = description;                     \
    list(GRELK_FUNCTION_TABLE_POINTER)                                           \
    std::optional<std::string> find_all(const ::grelk::SharedLibrary& library) { \
      list(GRELK_FUNCTION_TABLE_FIND)                                            \
      return std::nullopt;                                                       \
    }                                                                            \
  }
#define GRELK_FUNCTION_TABLE_POINTER(name) decltype(&::name) name = nullptr;
#define GRELK_FUNCTION_TABLE_FIND(name) \
  if (auto missing = library.find(#name, name)) return missing;
