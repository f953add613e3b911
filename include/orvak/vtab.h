// Virtual tables: host objects that the engine reads and writes as tables.
//
// A module is registered on one connection with Conn::CreateModule<T>, where
// T is the table type. Its constructors make table objects; the engine then
// plans each query with BestIndex, scans through cursors made by Open and, if
// T says so, changes rows, renames, checks and takes part in transactions.
//
// What a table can do is what its type derives from. Every table is a VTab;
// the optional capabilities below (VTabUpdater, VTabRenamer, ...) are small
// interfaces the type may also derive from. The engine is offered a callback
// only when T has the matching capability, so a table without VTabUpdater is
// read-only and one without VTabDestroyer is simply disconnected when its
// table is dropped.
//
//   class Series final : public orvak::VTab { ... };
//   conn->CreateModule<Series>("series", nullptr,
//       [](orvak::Conn& c, std::string_view, std::string_view, std::string_view,
//          std::span<const std::string_view>)
//           -> std::expected<std::unique_ptr<Series>, orvak::Error> {
//         if (orvak::Error err = c.DeclareVTab("CREATE TABLE x(value)"))
//           return std::unexpected(err);
//         return std::make_unique<Series>();
//       });
//
// (examples/vtab_example.cc is a complete program.)
//
// Threads and lifetime. Every operation runs on the connection's thread,
// inside the engine call that needs it. A table object lives from its
// constructor until the engine disconnects it: when the table is dropped,
// the connection closes, or whenever the engine chooses (after a failed
// schema change, for instance) to connect the table again later with the
// connect constructor. Data that must outlive one table object therefore
// lives outside it. A cursor lives from Open until the engine closes it.
// Table and cursor objects may also derive from VTabCloser: Close then runs
// when the engine lets go of the object.
//
// Errors. An operation fails by returning an Error. Its text (for an error
// that came from the engine, the engine's own message in it) becomes the
// failing statement's message; its code, when it carries one (a bare
// ErrorCode or ExtendedErrorCode, an engine error, or an error wrapping such
// a code), becomes the statement's result code, else ERROR. A bare code has
// no text, and the statement then reports the code's own. An exception
// thrown by an operation (other than InternalError, a programming error that
// ends the process) fails it in the same way with the exception's text; it
// never unwinds into the engine.
#ifndef ORVAK_VTAB_H_
#define ORVAK_VTAB_H_

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvak/context.h"
#include "orvak/error.h"
#include "orvak/func.h"
#include "orvak/value.h"

// What follows is orvak's API: exported from a shared liborvak, whose
// own code is otherwise hidden.
#pragma GCC visibility push(default)

namespace orvak {

class Conn;
// The library's accessor for IndexInfo: not exported.
#pragma GCC visibility push(hidden)
namespace internal {
struct IndexInfoAccess;
}  // namespace internal
#pragma GCC visibility pop

// The operator of a WHERE term offered to BestIndex; SQLite's values.
// FindFunction may also return INDEX_CONSTRAINT_FUNCTION or above for an
// overloaded function that the planner should offer as a constraint.
enum IndexConstraintOp : uint8_t {
  INDEX_CONSTRAINT_EQ = 2,
  INDEX_CONSTRAINT_GT = 4,
  INDEX_CONSTRAINT_LE = 8,
  INDEX_CONSTRAINT_LT = 16,
  INDEX_CONSTRAINT_GE = 32,
  INDEX_CONSTRAINT_MATCH = 64,
  INDEX_CONSTRAINT_LIKE = 65,
  INDEX_CONSTRAINT_GLOB = 66,
  INDEX_CONSTRAINT_REGEXP = 67,
  INDEX_CONSTRAINT_NE = 68,
  INDEX_CONSTRAINT_ISNOT = 69,
  INDEX_CONSTRAINT_ISNOTNULL = 70,
  INDEX_CONSTRAINT_ISNULL = 71,
  INDEX_CONSTRAINT_IS = 72,
  INDEX_CONSTRAINT_LIMIT = 73,
  INDEX_CONSTRAINT_OFFSET = 74,
  INDEX_CONSTRAINT_FUNCTION = 150,
};

// Properties of the plan BestIndex chose; SQLite's values, combined with |.
enum IndexScanFlag : uint32_t {
  INDEX_SCAN_NONE = 0,
  INDEX_SCAN_UNIQUE = 1,  // the plan visits at most one row
  INDEX_SCAN_HEX = 2,     // EXPLAIN QUERY PLAN shows idxNum in hex
};
constexpr IndexScanFlag operator|(IndexScanFlag a, IndexScanFlag b) {
  return static_cast<IndexScanFlag>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

// Options of Conn::VTabConfig; SQLite's values.
enum VTabConfigOption : uint8_t {
  VTAB_CONSTRAINT_SUPPORT = 1,  // arg 1: Update honours VTabOnConflict
  VTAB_INNOCUOUS = 2,
  VTAB_DIRECTONLY = 3,
  VTAB_USES_ALL_SCHEMAS = 4,
};

// The ON CONFLICT mode of the statement running Update (Conn::VTabOnConflict);
// SQLite's values.
enum VTabConflictMode : uint8_t {
  VTAB_ROLLBACK = 1,
  VTAB_IGNORE = 2,
  VTAB_FAIL = 3,
  VTAB_ABORT = 4,
  VTAB_REPLACE = 5,
};

// A WHERE term that could constrain the scan.
struct IndexConstraint {
  int Column = 0;  // the column's index; -1 is the rowid
  IndexConstraintOp Op = INDEX_CONSTRAINT_EQ;
  bool Usable = false;  // false: this plan may not use the term
};

// An ORDER BY term, outermost first.
struct IndexOrderBy {
  int Column = 0;
  bool Desc = false;
};

// What the plan does with the constraint of the same index.
struct IndexConstraintUsage {
  // 0: not passed; k > 0: the term's right-hand value is the k-th argument
  // of Filter (the k in use must be 1, 2, ... without gaps).
  int ArgvIndex = 0;
  // The scan guarantees the term, so the engine need not test it again.
  bool Omit = false;
};

// One planning request. The engine fills the inputs and the current
// estimates; BestIndex sets the outputs. It lives for one BestIndex call.
class IndexInfo {
 public:
  // In.
  std::vector<IndexConstraint> Constraint;
  std::vector<IndexOrderBy> OrderBy;
  uint64_t ColumnsUsed = 0;  // bit i: column i is read (bit 63: column 63 or above)
  // Out: one entry per Constraint, all zero on entry. Its length must not
  // change.
  std::vector<IndexConstraintUsage> ConstraintUsage;
  int IdxNum = 0;      // handed to Filter
  std::string IdxStr;  // handed to Filter; empty: none
  IndexScanFlag IdxFlags = INDEX_SCAN_NONE;
  bool OrderByConsumed = false;  // the scan yields rows in OrderBy's order
  // In and out: the engine's defaults on entry.
  double EstimatedCost = 0;
  int64_t EstimatedRows = 0;

  // The connection being planned for.
  Conn& conn() const { return *c_; }

 private:
  friend struct internal::IndexInfoAccess;
  Conn* c_ = nullptr;
  uint32_t handle_ = 0;  // engine address of the engine's sqlite3_index_info
};

// A scan of a table. The engine calls Filter to start (or restart) it, then
// Eof, Column and RowID for the current row and Next to move on.
class VTabCursor {
 public:
  virtual ~VTabCursor() = default;
  // idxNum and idxStr are what BestIndex chose (idxStr empty when it chose
  // none); args are the constraint values it asked for, in ArgvIndex order,
  // valid during the call.
  virtual Error Filter(int idxNum, std::string_view idxStr, std::span<const Value> args) = 0;
  virtual Error Next() = 0;
  // Whether the scan is past its last row. (SQLite's xEof; EOF is a macro of
  // the C library.) An exception thrown here ends the scan.
  virtual bool Eof() = 0;
  // Sets column n of the current row through ctx, as a function result.
  virtual Error Column(Context& ctx, int n) = 0;
  virtual std::expected<int64_t, Error> RowID() = 0;
};

// Every table object.
class VTab {
 public:
  virtual ~VTab() = default;
  // Chooses a plan for the request, which may be asked several times per
  // statement with different usable constraints. Returning the bare code
  // CONSTRAINT rejects this combination of usable constraints without
  // failing the statement (SQLite's rule); any other error fails it.
  virtual Error BestIndex(IndexInfo& info) = 0;
  // A new cursor; it must not be null.
  virtual std::expected<std::unique_ptr<VTabCursor>, Error> Open() = 0;
};

// Optional capabilities of a table type. Derive from VTab and from the ones
// the table has; CreateModule reads them from the type.

// The table is dropped for good (DROP TABLE): remove what backs it; the
// object is then released as on a disconnect. When Destroy fails, the DROP
// TABLE fails with its code (its text is not reported) and the table stays
// as it was, connected and usable.
class VTabDestroyer {
 public:
  virtual Error Destroy() = 0;

 protected:
  ~VTabDestroyer() = default;
};

// Row changes, SQLite's xUpdate; args exactly as the engine gives them:
//   {old rowid}                          DELETE
//   {NULL, new rowid or NULL, columns}   INSERT; return the new row's rowid
//   {old rowid, new rowid, columns}      UPDATE
class VTabUpdater {
 public:
  virtual std::expected<int64_t, Error> Update(std::span<const Value> args) = 0;

 protected:
  ~VTabUpdater() = default;
};

// ALTER TABLE ... RENAME TO newName. Failing keeps the old name.
class VTabRenamer {
 public:
  virtual Error Rename(std::string_view newName) = 0;

 protected:
  ~VTabRenamer() = default;
};

// Lets the table supply its own version of an SQL function whose first
// argument is one of its columns. Return operator 0 (or an empty function)
// to keep the ordinary function; 1 for a plain overload; INDEX_CONSTRAINT_FUNCTION
// or above to also have the call offered to BestIndex as a constraint with
// that operator. The engine may call the function on any row of the
// statements it prepares while the table stays connected; it is released
// when the table is disconnected.
class VTabOverloader {
 public:
  virtual std::pair<ScalarFunction, IndexConstraintOp> FindFunction(int nArg,
                                                                    std::string_view name) = 0;

 protected:
  ~VTabOverloader() = default;
};

// PRAGMA integrity_check and quick_check (flags 1 for quick). A plain error
// reports a problem found: its text becomes a line of the pragma's result.
// An error carrying a result code fails the pragma instead.
class VTabChecker {
 public:
  virtual Error Integrity(std::string_view schema, std::string_view table, int flags) = 0;

 protected:
  ~VTabChecker() = default;
};

// Takes part in the connection's transactions: Begin before the first change
// in a transaction, Sync at the start of the commit (an error aborts it),
// then Commit or Rollback.
class VTabTxn {
 public:
  virtual Error Begin() = 0;
  virtual Error Sync() = 0;
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;

 protected:
  ~VTabTxn() = default;
};

// Transactions with nested savepoints, numbered from 0 inside the current
// transaction. Derive from this alone (it includes VTabTxn).
class VTabSavepointer : public VTabTxn {
 public:
  virtual Error Savepoint(int id) = 0;
  virtual Error Release(int id) = 0;
  virtual Error RollbackTo(int id) = 0;

 protected:
  ~VTabSavepointer() = default;
};

// Optional capability of a table or cursor object: Close runs when the
// engine releases the object (disconnect, drop, cursor close, connection
// close). Its error reaches the engine only as a result code.
class VTabCloser {
 public:
  virtual Error Close() = 0;

 protected:
  ~VTabCloser() = default;
};

// Makes a table object of type T for the table named table in schema, of the
// module module. args are the module arguments of CREATE VIRTUAL TABLE, as
// written (without the parentheses, split at top-level commas). The views
// are valid during the call. A constructor must declare the table's columns
// with Conn::DeclareVTab before it returns; it must not return null.
template <typename T = VTab>
using VTabConstructor = std::function<std::expected<std::unique_ptr<T>, Error>(
    Conn& conn, std::string_view module, std::string_view schema, std::string_view table,
    std::span<const std::string_view> args)>;

}  // namespace orvak

#pragma GCC visibility pop

#endif  // ORVAK_VTAB_H_
