// What the virtual-table callbacks share: the handle-table entries of
// modules, tables and cursors, the handle cells in front of the engine's
// records, and the placement of error messages.
#ifndef ORVAK_SRC_DRIVER_VTAB_VTAB_INTERNAL_H_
#define ORVAK_SRC_DRIVER_VTAB_VTAB_INTERNAL_H_

#include <cstdint>
#include <exception>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/fault.h"
#include "base/limits.h"
#include "driver/conn_state.h"
#include "driver/user_callback.h"
#include "orvak/vtab.h"

namespace orvak::internal {

// String limits of the engine's texts: names, and everything else.

// A module registration: its constructors, create first (possibly empty),
// connect second.
class ModuleEntry final : public HandleObject {
 public:
  ModuleEntry(VTabConstructor<VTab> create, VTabConstructor<VTab> connect)
      : ctors{std::move(create), std::move(connect)} {}
  VTabConstructor<VTab> ctors[2];
};

// A table object and its capabilities, found once when it is made. funcs
// holds the handles of the functions its FindFunction handed to the engine;
// they are released with the table (see host_vtab_find_function).
class TableEntry final : public HandleObject, public Closer {
 public:
  explicit TableEntry(std::unique_ptr<VTab> t)
      : table(std::move(t)),
        destroyer(dynamic_cast<VTabDestroyer*>(table.get())),
        updater(dynamic_cast<VTabUpdater*>(table.get())),
        renamer(dynamic_cast<VTabRenamer*>(table.get())),
        overloader(dynamic_cast<VTabOverloader*>(table.get())),
        checker(dynamic_cast<VTabChecker*>(table.get())),
        txn(dynamic_cast<VTabTxn*>(table.get())),
        savepointer(dynamic_cast<VTabSavepointer*>(table.get())) {}
  Error Close() override {
    if (auto* closer = dynamic_cast<VTabCloser*>(table.get())) return closer->Close();
    return {};
  }

  std::unique_ptr<VTab> table;
  VTabDestroyer* destroyer;
  VTabUpdater* updater;
  VTabRenamer* renamer;
  VTabOverloader* overloader;
  VTabChecker* checker;
  VTabTxn* txn;
  VTabSavepointer* savepointer;
  std::vector<Handle> funcs;
};

class CursorEntry final : public HandleObject, public Closer {
 public:
  explicit CursorEntry(std::unique_ptr<VTabCursor> c) : cursor(std::move(c)) {}
  Error Close() override {
    if (auto* closer = dynamic_cast<VTabCloser*>(cursor.get())) return closer->Close();
    return {};
  }
  std::unique_ptr<VTabCursor> cursor;
};

// vtabGetHandle: the object whose handle is stored just before address; null
// for handle 0.
HandleObject* vtabGetHandle(Wrapper& w, Ptr_t address);
// The same, which must be a T.
template <typename T>
T& vtabEntry(Wrapper& w, Ptr_t address) {
  return HandleAs<T>(vtabGetHandle(w, address));
}
// vtabPutHandle: adds obj (which must not be null) and writes its handle in
// front of the record whose address the cell holds.
void vtabPutHandle(Wrapper& w, Ptr_t cell, std::unique_ptr<HandleObject> obj);
// vtabDelHandle: deletes the handle in front of address; Close's error.
Error vtabDelHandle(Wrapper& w, Ptr_t address);

// Where vtabError puts a message.
enum class ErrorPlace {
  kPtr = 0,     // address is a pointer cell such as pzErr
  kVTab = 1,    // address is a table's sqlite3_vtab: its zErrMsg
  kCursor = 2,  // address is a cursor: the zErrMsg of its table
};

// The result code for err (def when it carries none), with err's message,
// when it has one and address is not 0, stored where SQLite looks for it.
Res_t vtabError(Wrapper& w, Ptr_t address, ErrorPlace place, const Error& err, ErrorCode def);

// The connection of a callback that must have one, and its state.
ConnState& vtabState(Z_env_instance_t* env);
inline Conn& vtabConn(Z_env_instance_t* env) { return *vtabState(env).self; }

// Runs a user operation under GuardUser (engine/guard.h): an exception
// becomes its error.
template <typename F>
Error vtabCall(F&& body) {
  return GuardUser("virtual table", std::forward<F>(body));
}

// load and save of IndexInfo (vtab_index.cc).
struct IndexInfoAccess {
  static void Load(IndexInfo& info, Conn& c, const Memory& mem, Ptr_t handle);
  // Writes the outputs back; an error when BestIndex changed the length of
  // ConstraintUsage, whose entries are then not written.
  static Error Save(const IndexInfo& info, Wrapper& w);
  // The engine address of the engine's sqlite3_index_info, for the engine's
  // own questions about it (a C module's sqlite3_vtab_in, say).
  static Ptr_t Handle(const IndexInfo& info) { return info.handle_; }
};

}  // namespace orvak::internal

#endif  // ORVAK_SRC_DRIVER_VTAB_VTAB_INTERNAL_H_
