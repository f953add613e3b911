// User functions, aggregates and window functions: registration, the
// contexts their callbacks get, aggregate buffers, auxiliary data and
// pointer results.
//
// A registration is the driver's own handle (a scalar function, or an
// aggregate's constructor) that holds the C callbacks; the engine releases
// it when SQLite would call xDestroy, and releasing it calls xDestroy. The
// checks SQLite makes before it reaches the function table are made here,
// with SQLite's answers: MISUSE, with xDestroy called for a registration
// that fails, but not for a connection that is not open. Every function is
// registered for UTF-8, the only encoding of the engine's callbacks; the
// values' accessors convert for a function that reads UTF-16.
//
// Auxiliary data and pointers live in the connection's handle table too:
// the engine holds the handle as its pointer and releases it through the
// destructor that releases a host handle, so SQLite decides, as it does
// natively, when the user's destructor runs.
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "capi/callbacks.h"
#include "capi/capi.h"
#include "capi/text.h"
#include "driver/user_callback.h"

namespace orvak::capi {

void CallbacksDeleter::operator()(Callbacks* c) const { delete c; }

Callbacks& CallbacksOf(sqlite3* db) {
  if (db->callbacks == nullptr) [[unlikely]]
    db->callbacks.reset(new Callbacks());
  return *db->callbacks;
}

std::string Folded(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Callbacks::~Callbacks() {
  for (auto& [schema, buffer] : deserialized) Free(buffer);
}

namespace {

constexpr size_t kInlineArgs = 8;

// Invoke's arguments in a list of their own, for many.
[[gnu::noinline]] void InvokeMany(const Function& f, Group* group, uint32_t ctx,
                                  std::span<const orvak::Value> args, FuncCallback x) {
  std::vector<sqlite3_value> values(args.size());
  std::vector<sqlite3_value*> argv(args.size());
  const uint64_t id = f.conn;
  for (size_t i = 0; i < args.size(); i++) {
    values[i].conn = id;
    values[i].addr = args[i].handle();
    argv[i] = &values[i];
  }
  sqlite3_context c{f.db, ctx, &f, group};
  x(&c, static_cast<int>(args.size()), argv.data());
}

}  // namespace

void Invoke(const Function& f, Group* group, uint32_t ctx, std::span<const orvak::Value> args,
            FuncCallback x) {
  const size_t n = args.size();
  if (n > kInlineArgs) [[unlikely]]
    return InvokeMany(f, group, ctx, args, x);
  // Held in place and made only as many as there are: the path of nearly
  // every call.
  alignas(sqlite3_value) unsigned char storage[kInlineArgs * sizeof(sqlite3_value)];
  sqlite3_value* argv[kInlineArgs];
  const uint64_t id = f.conn;
  for (size_t i = 0; i < n; i++) {
    auto* v = ::new (storage + i * sizeof(sqlite3_value)) sqlite3_value;
    v->conn = id;
    v->addr = args[i].handle();
    argv[i] = v;
  }
  sqlite3_context c{f.db, ctx, &f, group};
  x(&c, static_cast<int>(n), argv);
}

namespace {

void InvokeFinal(const Function& f, Group* group, uint32_t ctx, FinalCallback x) {
  sqlite3_context c{f.db, ctx, &f, group};
  x(&c);
}

// SQLite's limits on a registration (sqlite3CreateFunc).
constexpr int kMaxFunctionArg = 1000;
constexpr size_t kMaxFunctionName = 255;

int CreateFunction(sqlite3* db, const char* name, int nArg, int eTextRep, void* app,
                   FuncCallback func, FuncCallback step, FinalCallback final, FinalCallback value,
                   FuncCallback inverse, void (*xDestroy)(void*)) {
  if (!Usable(db)) return SQLITE_MISUSE;
  return Call(db, [&] {
    // Called when the registration goes, and at once when it is refused.
    Destroy destroy(xDestroy, app);
    if (name == nullptr || (func != nullptr && final != nullptr) ||
        ((final == nullptr) != (step == nullptr)) || ((value == nullptr) != (inverse == nullptr)) ||
        nArg < -1 || nArg > kMaxFunctionArg || (std::strlen(name) & 0x3fffffff) > kMaxFunctionName)
      return SQLITE_MISUSE;
    const internal::InUse use(db->s->use);
    if (use.refused()) return CodeOf(db, internal::InUseError());
    internal::Wrapper& w = *db->s->wrp;
    internal::Handle h = 0;
    if (func != nullptr || step != nullptr) {
      auto f = std::make_shared<Function>();
      f->db = db;
      f->conn = db->s->id;
      f->app = app;
      f->func = func;
      f->step = step;
      f->final = final;
      f->value = value;
      f->inverse = inverse;
      f->destroy = std::move(destroy);
      if (func != nullptr) {
        h = internal::AddScalarFunction(w, [f](Context& cx, std::span<const orvak::Value> args) {
          Invoke(*f, nullptr, cx.handle(), args, f->func);
        });
      } else {
        h = internal::AddAggregateConstructor(
            w, [f]() -> std::unique_ptr<AggregateFunction> { return std::make_unique<Group>(f); });
      }
    }
    // The encoding bits go: the engine's callbacks take UTF-8. SQLite keeps
    // the flags it knows of the rest.
    const u32 flags = static_cast<u32>(eTextRep) & ~u32{7};
    auto mark = db->s->arena.Take();
    const Ptr_t text = db->s->arena.String(name);
    Res_t rc;
    if (step == nullptr) {
      rc = ENGINE(sqlite3_create_function_host)(w.Module(), HandleOf(db), text,
                                                static_cast<u32>(nArg), flags, h);
    } else {
      rc = ENGINE(sqlite3_create_aggregate_function_host)(
          w.Module(), HandleOf(db), text, static_cast<u32>(nArg), flags, h, value != nullptr);
    }
    if (rc == 0) {
      // SQLite's entry for the name and count: replaced (the destructor of
      // an earlier removal runs), or emptied, keeping this destructor.
      Callbacks& cb = CallbacksOf(db);
      auto key = std::make_pair(Folded(name), nArg);
      auto removed = cb.removed_functions.find(key);
      const bool existed = cb.functions.contains(key) || removed != cb.removed_functions.end();
      if (removed != cb.removed_functions.end()) {
        Destroy earlier = std::move(removed->second);
        cb.removed_functions.erase(removed);
      }
      if (h != 0) {
        cb.functions.insert(std::move(key));
      } else if (existed) {
        cb.functions.erase(key);
        cb.removed_functions.emplace(std::move(key), std::move(destroy));
      }
    }
    return Masked(db, static_cast<int>(rc));
  });
}

// The engine's table index of the glue's destructor of host handles, once
// found: the same for every instance of the engine.
std::atomic<uint32_t> handleDestructor{0};

// The layout of SQLite's records on wasm32 that HandleDestructor reads:
// sqlite3_context.pFunc, FuncDef.pUserData and FuncDef.u.pDestructor, and
// FuncDestructor's fields.
constexpr uint32_t kContextFunc = 4;
constexpr uint32_t kFuncUserData = 8;
constexpr uint32_t kFuncDestructor = 36;
constexpr uint32_t kDestructorRefs = 0;
constexpr uint32_t kDestructorCall = 4;
constexpr uint32_t kDestructorUserData = 8;

// A host pointer the engine holds by handle: auxiliary data, or the
// pointer of a pointer result.
class HostPointer final : public internal::HandleObject {
 public:
  HostPointer(void* p, Destroy d) : ptr(p), destroy(std::move(d)) {}
  void* ptr;
  Destroy destroy;
};

void* PointerOf(internal::Wrapper& w, u32 h) {
  if (h == 0) return nullptr;
  auto* obj = dynamic_cast<HostPointer*>(w.GetHandle(h));
  return obj == nullptr ? nullptr : obj->ptr;
}

// The engine's copy of a pointer type's name, made once per connection.
Ptr_t PointerType(sqlite3* db, const char* type) {
  auto& types = CallbacksOf(db).pointer_types;
  const std::string name = type != nullptr ? type : "";
  auto it = types.find(name);
  if (it != types.end()) return it->second;
  const Ptr_t p = db->s->wrp->NewString(name);
  types.emplace(name, p);
  return p;
}

}  // namespace

uint32_t HandleDestructor(sqlite3* db, uint32_t ctx) {
  if (const uint32_t x = handleDestructor.load(std::memory_order_relaxed)) return x;
  internal::Memory& mem = MemoryOf(db);
  const Ptr_t func = mem.Read32(ctx + kContextFunc);
  if (func == 0) return 0;
  const Ptr_t user = mem.Read32(func + kFuncUserData);
  const Ptr_t d = mem.Read32(func + kFuncDestructor);
  if (user == 0 || d == 0) return 0;
  // The registration's handle, in both records, and a live reference.
  if (mem.Read32(d + kDestructorUserData) != user ||
      static_cast<int32_t>(mem.Read32(d + kDestructorRefs)) < 1)
    return 0;
  const uint32_t x = mem.Read32(d + kDestructorCall);
  if (x != 0) handleDestructor.store(x, std::memory_order_relaxed);
  return x;
}

Group::~Group() { Free(buffer); }

void Group::Step(Context& ctx, std::span<const orvak::Value> args) {
  Invoke(*fn, this, ctx.handle(), args, fn->step);
}

void Group::Value(Context& ctx) {
  InvokeFinal(*fn, this, ctx.handle(), fn->value != nullptr ? fn->value : fn->final);
}

void Group::Inverse(Context& ctx, std::span<const orvak::Value> args) {
  Invoke(*fn, this, ctx.handle(), args, fn->inverse);
}

void Group::Final(Context& ctx) { InvokeFinal(*fn, this, ctx.handle(), fn->final); }

}  // namespace orvak::capi

using orvak::capi::ContextEngineCall;
using orvak::capi::FinalCallback;
using orvak::capi::FuncCallback;
using orvak::capi::OnFault;
using orvak::capi::Ptr_t;

extern "C" {

int sqlite3_create_function(sqlite3* db, const char* zFunctionName, int nArg, int eTextRep,
                            void* pApp, FuncCallback xFunc, FuncCallback xStep,
                            FinalCallback xFinal) {
  return orvak::capi::CreateFunction(db, zFunctionName, nArg, eTextRep, pApp, xFunc, xStep, xFinal,
                                     nullptr, nullptr, nullptr);
}

int sqlite3_create_function_v2(sqlite3* db, const char* zFunctionName, int nArg, int eTextRep,
                               void* pApp, FuncCallback xFunc, FuncCallback xStep,
                               FinalCallback xFinal, void (*xDestroy)(void*)) {
  return orvak::capi::CreateFunction(db, zFunctionName, nArg, eTextRep, pApp, xFunc, xStep, xFinal,
                                     nullptr, nullptr, xDestroy);
}

int sqlite3_create_function16(sqlite3* db, const void* zFunctionName, int nArg, int eTextRep,
                              void* pApp, FuncCallback xFunc, FuncCallback xStep,
                              FinalCallback xFinal) {
  if (!orvak::capi::Usable(db) || zFunctionName == nullptr) return SQLITE_MISUSE;
  const std::string name =
      orvak::capi::Utf16ToUtf8(static_cast<const char16_t*>(zFunctionName), -1);
  return orvak::capi::CreateFunction(db, name.c_str(), nArg, eTextRep, pApp, xFunc, xStep, xFinal,
                                     nullptr, nullptr, nullptr);
}

int sqlite3_create_window_function(sqlite3* db, const char* zFunctionName, int nArg, int eTextRep,
                                   void* pApp, FuncCallback xStep, FinalCallback xFinal,
                                   FinalCallback xValue, FuncCallback xInverse,
                                   void (*xDestroy)(void*)) {
  return orvak::capi::CreateFunction(db, zFunctionName, nArg, eTextRep, pApp, nullptr, xStep,
                                     xFinal, xValue, xInverse, xDestroy);
}

// The engine's own: it registers its function that fails with SQLite's
// message, unless the name is taken.
int sqlite3_overload_function(sqlite3* db, const char* zFuncName, int nArg) {
  if (!orvak::capi::Usable(db) || zFuncName == nullptr || nArg < -2) return SQLITE_MISUSE;
  return orvak::capi::Call(db, [&] {
    const orvak::internal::InUse use(db->s->use);
    if (use.refused()) return orvak::capi::CodeOf(db, orvak::internal::InUseError());
    auto mark = db->s->arena.Take();
    return orvak::capi::Masked(db, static_cast<int>(ENGINE(sqlite3_overload_function)(
                                       orvak::capi::ModuleOf(db), orvak::capi::HandleOf(db),
                                       db->s->arena.String(zFuncName), static_cast<u32>(nArg))));
  });
}

void* sqlite3_user_data(sqlite3_context* ctx) {
  return ctx == nullptr || ctx->func == nullptr ? nullptr : ctx->func->app;
}

void* sqlite3_aggregate_context(sqlite3_context* ctx, int nBytes) {
  if (ctx == nullptr || ctx->group == nullptr) return nullptr;
  orvak::capi::Group& g = *ctx->group;
  if (g.buffer == nullptr && nBytes > 0) {
    g.buffer = orvak::capi::Malloc(static_cast<uint64_t>(nBytes));
    if (g.buffer == nullptr) {
      sqlite3_result_error_nomem(ctx);
      return nullptr;
    }
    std::memset(g.buffer, 0, static_cast<size_t>(nBytes));
  }
  return g.buffer;
}

void* sqlite3_get_auxdata(sqlite3_context* ctx, int N) {
  void* out = nullptr;
  ContextEngineCall<OnFault::kNothing>(ctx, [&](sqlite3* db, Z_engine_instance_t* m, u32 c) {
    out =
        orvak::capi::PointerOf(*db->s->wrp, ENGINE(sqlite3_get_auxdata)(m, c, static_cast<u32>(N)));
  });
  return out;
}

void sqlite3_set_auxdata(sqlite3_context* ctx, int N, void* p, void (*xDelete)(void*)) {
  // Called now unless the engine takes the data: SQLite may drop it at any
  // time, which is also what a context without a function gets.
  orvak::capi::Destroy destroy(xDelete, p);
  ContextEngineCall<OnFault::kNothing>(ctx, [&](sqlite3* db, Z_engine_instance_t* m, u32 c) {
    const u32 x = orvak::capi::HandleDestructor(db, c);
    if (x == 0) return;
    const orvak::internal::Handle h =
        db->s->wrp->AddHandle(std::make_unique<orvak::capi::HostPointer>(p, std::move(destroy)));
    ENGINE(sqlite3_set_auxdata)(m, c, static_cast<u32>(N), h, x);
  });
}

void sqlite3_result_pointer(sqlite3_context* ctx, void* p, const char* type, void (*xDel)(void*)) {
  orvak::capi::Destroy destroy(xDel, p);
  ContextEngineCall<OnFault::kNothing>(ctx, [&](sqlite3* db, Z_engine_instance_t* m, u32 c) {
    const u32 x = orvak::capi::HandleDestructor(db, c);
    if (x == 0) {
      ENGINE(sqlite3_result_null)(m, c);
      return;
    }
    const Ptr_t t = orvak::capi::PointerType(db, type);
    const orvak::internal::Handle h =
        db->s->wrp->AddHandle(std::make_unique<orvak::capi::HostPointer>(p, std::move(destroy)));
    ENGINE(sqlite3_result_pointer)(m, c, h, t, x);
  });
}

void* sqlite3_value_pointer(sqlite3_value* v, const char* type) {
  if (v == nullptr || v->addr == 0 || type == nullptr) return nullptr;
  orvak::internal::ConnState* s = orvak::internal::LiveConn(v->conn);
  if (s == nullptr || s->wrp == nullptr || s->wrp->Module() == nullptr) return nullptr;
  const orvak::internal::InUse use(s->use);
  if (use.refused()) return nullptr;
  try {
    auto mark = s->arena.Take();
    return orvak::capi::PointerOf(
        *s->wrp, ENGINE(sqlite3_value_pointer)(s->wrp->Module(), v->addr, s->arena.String(type)));
  } catch (const orvak::InternalError&) {
    return nullptr;
  }
}

}  // extern "C"
