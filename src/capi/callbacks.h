// What a connection of the C API keeps for the user's callbacks: functions
// and their aggregate groups, collations, hooks, tracing, the progress
// handler, and the buffers that sqlite3_deserialize was handed.
//
// Each callback runs user C code from inside an engine call of its
// connection (the driver's slot or handle calls it, under GuardUser): the
// connection's mutex is recursive and the driver lets the same thread in
// again, so the callback may call its own connection. A driver slot is
// filled or emptied only when a callback comes or goes, never replaced while
// one might be running: the closures read the current C pointers from here.
#ifndef ORVAK_SRC_CAPI_CALLBACKS_H_
#define ORVAK_SRC_CAPI_CALLBACKS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capi/capi.h"
#include "driver/user_callback.h"
#include "orvak/func.h"
#include "orvak/value.h"

namespace orvak::capi {

// The user's argument and its destructor (xDestroy, xDel, xDelete,
// xDestructor), called once, when the holder goes.
class Destroy {
 public:
  Destroy() = default;
  Destroy(void (*x)(void*), void* p) : x_(x), p_(p) {}
  ~Destroy() { Run(); }
  Destroy(Destroy&& d) noexcept : x_(std::exchange(d.x_, nullptr)), p_(d.p_) {}
  Destroy& operator=(Destroy&& d) noexcept {
    if (this != &d) {
      Run();
      x_ = std::exchange(d.x_, nullptr);
      p_ = d.p_;
    }
    return *this;
  }
  void Run() {
    if (auto* x = std::exchange(x_, nullptr)) x(p_);
  }
  // Forgets the destructor: SQLite does not call it for this one.
  void Drop() { x_ = nullptr; }
  bool armed() const { return x_ != nullptr; }

 private:
  void (*x_)(void*) = nullptr;
  void* p_ = nullptr;
};

using FuncCallback = void (*)(sqlite3_context*, int, sqlite3_value**);
using FinalCallback = void (*)(sqlite3_context*);

// A registration of sqlite3_create_function and its kin. The driver's handle
// for it holds it, and the engine releases that handle when the function is
// replaced, removed, fails to register, or the connection closes: the
// destructor then runs, as SQLite's does.
struct Function {
  sqlite3* db = nullptr;
  uint64_t conn = 0;  // the connection's id, which its values name
  void* app = nullptr;
  FuncCallback func = nullptr;
  FuncCallback step = nullptr;
  FinalCallback final = nullptr;
  FinalCallback value = nullptr;
  FuncCallback inverse = nullptr;
  Destroy destroy;
};

// One group of an aggregate (or one partition of a window function): the
// driver keeps it from the group's first call to its last, so the buffer of
// sqlite3_aggregate_context is the same for the whole group and goes after
// xFinal.
struct Group final : public WindowFunction, public internal::AggregateFinisher {
  explicit Group(std::shared_ptr<const Function> f) : fn(std::move(f)) {}
  ~Group() override;
  void Step(Context& ctx, std::span<const orvak::Value> args) override;
  void Value(Context& ctx) override;
  void Inverse(Context& ctx, std::span<const orvak::Value> args) override;
  void Final(Context& ctx) override;

  std::shared_ptr<const Function> fn;
  void* buffer = nullptr;  // sqlite3_aggregate_context's, zeroed
};

struct Callbacks {
  // Hooks (hooks.cc).
  int (*commit)(void*) = nullptr;
  void* commit_arg = nullptr;
  void (*rollback)(void*) = nullptr;
  void* rollback_arg = nullptr;
  void (*update)(void*, int, const char*, const char*, sqlite3_int64) = nullptr;
  void* update_arg = nullptr;
  void (*preupdate)(void*, sqlite3*, int, const char*, const char*, sqlite3_int64,
                    sqlite3_int64) = nullptr;
  void* preupdate_arg = nullptr;
  // The values sqlite3_preupdate_old and _new gave the running hooks, kept
  // until the outermost one returns.
  std::vector<std::unique_ptr<sqlite3_value>> preupdate_values;
  int preupdate_depth = 0;
  int (*wal)(void*, sqlite3*, const char*, int) = nullptr;
  // SQLite's default hook is the automatic checkpoint, whose argument is
  // its page count: sqlite3_wal_hook answers it as the previous argument.
  void* wal_arg = reinterpret_cast<void*>(intptr_t{1000});
  int (*authorizer)(void*, int, const char*, const char*, const char*, const char*) = nullptr;
  void* authorizer_arg = nullptr;
  int (*progress)(void*) = nullptr;
  void* progress_arg = nullptr;
  // The destructor of a NULL auto-vacuum callback's argument, which SQLite
  // keeps until it is replaced or the connection closes.
  Destroy autovacuum_idle;

  // Tracing (trace.cc): sqlite3_trace_v2's or the legacy sqlite3_trace's
  // callback (they share SQLite's slot), and sqlite3_profile's.
  unsigned trace_mask = 0;
  int (*trace)(unsigned, void*, void*, void*) = nullptr;
  void (*trace_legacy)(void*, const char*) = nullptr;
  void* trace_arg = nullptr;
  void (*profile)(void*, const char*, sqlite3_uint64) = nullptr;
  void* profile_arg = nullptr;
  bool tracing = false;  // the driver's trace slot is filled

  // Functions by folded name and argument count (func.cc): those this
  // connection registered, and the destructors of removals. SQLite keeps a
  // removed function's entry, with the destructor given to the removal,
  // until the entry is registered again or the connection closes.
  std::set<std::pair<std::string, int>> functions;
  std::map<std::pair<std::string, int>, Destroy> removed_functions;

  // Collations (collation.cc): the collation-needed callbacks, and the
  // destructors of collations registered without a comparison, by folded
  // name: SQLite calls one as the connection closes, and forgets it when
  // the name is registered again.
  void (*needed)(void*, sqlite3*, int, const char*) = nullptr;
  void (*needed16)(void*, sqlite3*, int, const void*) = nullptr;
  void* needed_arg = nullptr;
  std::map<std::string, Destroy> idle_collations;

  // The engine's copies of the type names of sqlite3_result_pointer, which
  // must live as long as any value that holds one (func.cc).
  std::unordered_map<std::string, uint32_t> pointer_types;

  // Buffers handed to sqlite3_deserialize with FREEONCLOSE, by schema: the
  // engine has copies, and each is freed as SQLite frees it, when the
  // connection closes or the schema is deserialized again (serialize.cc).
  std::vector<std::pair<std::string, void*>> deserialized;
  ~Callbacks();
};

// db's callbacks, made at the first call.
Callbacks& CallbacksOf(sqlite3* db);

// A function or collation name as SQLite compares them: ASCII letters in
// lower case.
std::string Folded(std::string_view name);

// Runs x(ctx, n, argv) for the engine's call ctx of f with the driver's
// arguments, as SQLite's C API hands them (func.cc).
void Invoke(const Function& f, Group* group, uint32_t ctx, std::span<const orvak::Value> args,
            FuncCallback x);

// The engine's table index of a destructor that releases a host handle
// (the glue's host_destroy), for the engine's sqlite3_set_auxdata and
// sqlite3_result_pointer; found from the context of a running user function
// (the registration's own destructor), 0 when it cannot be (func.cc).
uint32_t HandleDestructor(sqlite3* db, uint32_t ctx);

}  // namespace orvak::capi

#endif  // ORVAK_SRC_CAPI_CALLBACKS_H_
