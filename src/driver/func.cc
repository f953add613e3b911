// User functions, aggregates, window functions and collations: their
// registration and the engine callbacks that run them.
//
// A registration puts a host object in the connection's handle table and
// gives the engine its handle as the registration's user data; the engine
// hands it back in every callback and releases it through host_destroy when
// the registration ends (replaced, removed, failed, or the connection
// closed).
//
// Aggregates keep one host instance per group. Its handle lives in the group
// slot, a 4-byte cell of the engine's per-group aggregate context, written by
// the first callback of the group (see glue_func.c). The group's final call
// releases the instance; a group with no rows has no slot, and its final call
// makes an instance for that call alone.
#include "orvak/func.h"

#include <atomic>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/fault.h"
#include "base/limits.h"
#include "driver/conn_state.h"
#include "driver/user_callback.h"
#include "orvak/conn.h"

namespace orvak {

using internal::ConnAccess;
using internal::ConnState;
using internal::Handle;
using internal::HandleObject;
using internal::Ptr_t;
using internal::Wrapper;

namespace internal {
namespace {

// Argument lists. The pool is kept per thread: callbacks run on the thread
// inside the engine call, so a thread's lists are never wanted elsewhere, and
// taking one needs no lock. Callbacks nest (a function may run SQL on its own
// connection), so the pool is a stack: a callback takes the list at the
// current depth and gives it back by leaving. Lists grow to the OR of every
// argument count seen in the process, so in the steady state one list fits
// every function and no call allocates. The stack grows with the nesting; a
// list's elements stay where they are when it does.
struct ArgPool {
  std::vector<std::vector<Value>> lists;
  size_t depth = 0;
};
thread_local ArgPool valueArgsPool;
std::atomic<uint32_t> valueArgsLen{0};

}  // namespace

Value* ArgList::Pooled(const ConnState& s, Wrapper& w, uint32_t args) {
  ArgPool& pool = valueArgsPool;
  const size_t depth = pool.depth++;
  if (depth >= pool.lists.size()) pool.lists.resize(depth + 1);
  std::vector<Value>* list = &pool.lists[depth];
  if (list->size() < n_) {
    const uint32_t prev = valueArgsLen.fetch_or(static_cast<uint32_t>(n_));
    *list = std::vector<Value>(static_cast<size_t>(static_cast<uint32_t>(n_) | prev));
  }
  Memory& mem = w.memory();
  // Pooled entries only ever borrow, and a borrowing Value owns nothing, so
  // each is simply made anew in place.
  Value* v = list->data();
  for (size_t i = 0; i < n_; i++)
    ValueAccess::BorrowAt(v + i, s, mem.Read32(args + static_cast<Ptr_t>(4 * i)));
  return v;
}

void ArgList::Release() { valueArgsPool.depth--; }

namespace {

class ScalarEntry final : public HandleObject {
 public:
  explicit ScalarEntry(ScalarFunction f) : fn(std::move(f)) {}
  ScalarFunction fn;
};

class ConstructorEntry final : public HandleObject {
 public:
  explicit ConstructorEntry(AggregateConstructor c) : ctor(std::move(c)) {}
  AggregateConstructor ctor;
};

// One group's instance; deleting its handle closes the instance when it can
// be closed.
class GroupEntry final : public HandleObject, public Closer {
 public:
  explicit GroupEntry(std::unique_ptr<AggregateFunction> f) : fn(std::move(f)) {}
  Error Close() override { return CloseInstance(fn.get()); }
  static Error CloseInstance(AggregateFunction* fn) {
    if (auto* closer = dynamic_cast<AggregateCloser*>(fn)) return closer->Close();
    return {};
  }
  std::unique_ptr<AggregateFunction> fn;
};

class CollationEntry final : public HandleObject {
 public:
  explicit CollationEntry(CollatingFunction f) : fn(std::move(f)) {}
  CollatingFunction fn;
};

// The object under h, which must be a T (see HandleAs).
template <typename T>
T& EntryOf(Wrapper& w, Handle h) {
  return HandleAs<T>(w.GetHandle(h));
}

// The connection state of a callback that must have one.
ConnState& MustState(Z_env_instance_t* env) {
  ConnState* s = StateOf(env);
  if (s == nullptr) Fault(AssertErr());
  return *s;
}

// The function or collation name check the engine would make, plus NUL, so
// that every refusal has a text of its own.
Error CheckName(std::string_view what, std::string_view name, size_t max) {
  if (name.empty() || name.size() > max || name.find('\0') != std::string_view::npos)
    return Error::Wrap(
        "sqlite3: invalid " + std::string(what) + " name: \"" + std::string(name) + "\"",
        ErrorCode::MISUSE);
  return {};
}

Error CheckFunction(std::string_view name, int nArg) {
  ORVAK_RETURN_IF_ERROR(CheckName("function", name, 255));
  if (nArg < -1 || nArg > 127)
    return Error::Wrap("sqlite3: invalid argument count " + std::to_string(nArg) +
                           " for function \"" + std::string(name) + "\" (-1 to 127)",
                       ErrorCode::MISUSE);
  return {};
}

// An aggregate call's group: its instance and its handle (0 when unstored).
// The owner holds an unstored instance for the one call that made it.
struct Group {
  AggregateFunction* fn = nullptr;
  Handle h = 0;
  std::unique_ptr<AggregateFunction> owner;
};

Group GroupOf(Wrapper& w, Ptr_t agg, Handle app) {
  Group g;
  if (app == 0) {
    g.h = w.memory().Read32(agg);
    g.fn = EntryOf<GroupEntry>(w, g.h).fn.get();
    return g;
  }
  std::unique_ptr<AggregateFunction> fn = EntryOf<ConstructorEntry>(w, app).ctor();
  if (fn == nullptr) Fault(kNilPointer);
  if (agg == 0) {
    g.owner = std::move(fn);
    g.fn = g.owner.get();
    return g;
  }
  g.fn = fn.get();
  g.h = w.AddHandle(std::make_unique<GroupEntry>(std::move(fn)));
  w.memory().Write32(agg, g.h);
  return g;
}

}  // namespace

uint32_t AddScalarFunction(Wrapper& w, ScalarFunction fn) {
  return w.AddHandle(std::make_unique<ScalarEntry>(std::move(fn)));
}

uint32_t AddAggregateConstructor(Wrapper& w, AggregateConstructor ctor) {
  return w.AddHandle(std::make_unique<ConstructorEntry>(std::move(ctor)));
}

uint32_t AddCollation(Wrapper& w, CollatingFunction fn) {
  return w.AddHandle(std::make_unique<CollationEntry>(std::move(fn)));
}

}  // namespace internal

Error Conn::CreateFunction(std::string_view name, int nArg, FunctionFlag flag, ScalarFunction fn) {
  if (s_->handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(*s_, internal::InUseError());
  ORVAK_RETURN_IF_ERROR(internal::CheckFunction(name, nArg));
  auto mark = s_->arena.Take();
  const Ptr_t text = s_->arena.String(name);
  const Handle h =
      fn ? s_->wrp->AddHandle(std::make_unique<internal::ScalarEntry>(std::move(fn))) : 0;
  const Res_t rc = ENGINE(sqlite3_create_function_host)(s_->wrp->Module(), s_->handle, text,
                                                        static_cast<uint32_t>(nArg), flag, h);
  return internal::ErrorOf(*this, rc);
}

namespace {

Error CreateAggregate(Conn& c, std::string_view name, int nArg, FunctionFlag flag,
                      AggregateConstructor ctor, bool window) {
  ConnState& s = ConnAccess::State(c);
  if (s.handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(s, internal::InUseError());
  ORVAK_RETURN_IF_ERROR(internal::CheckFunction(name, nArg));
  auto mark = s.arena.Take();
  const Ptr_t text = s.arena.String(name);
  const Handle h =
      ctor ? s.wrp->AddHandle(std::make_unique<internal::ConstructorEntry>(std::move(ctor))) : 0;
  const Res_t rc = ENGINE(sqlite3_create_aggregate_function_host)(
      s.wrp->Module(), s.handle, text, static_cast<uint32_t>(nArg), flag, h, window ? 1 : 0);
  return internal::ErrorOf(c, rc);
}

}  // namespace

Error Conn::CreateAggregateFunction(std::string_view name, int nArg, FunctionFlag flag,
                                    AggregateConstructor ctor) {
  return CreateAggregate(*this, name, nArg, flag, std::move(ctor), false);
}

Error Conn::CreateWindowFunction(std::string_view name, int nArg, FunctionFlag flag,
                                 AggregateConstructor ctor) {
  return CreateAggregate(*this, name, nArg, flag, std::move(ctor), true);
}

Error Conn::CreateCollation(std::string_view name, CollatingFunction fn) {
  if (s_->handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(*s_, internal::InUseError());
  ORVAK_RETURN_IF_ERROR(internal::CheckName("collation", name, internal::kMaxName));
  auto mark = s_->arena.Take();
  const Ptr_t text = s_->arena.String(name);
  const Handle h =
      fn ? s_->wrp->AddHandle(std::make_unique<internal::CollationEntry>(std::move(fn))) : 0;
  const Res_t rc = ENGINE(sqlite3_create_collation_host)(s_->wrp->Module(), s_->handle, text, h);
  return internal::ErrorOf(*this, rc);
}

Error Conn::CollationNeeded(CollationNeededFunction fn) {
  if (s_->handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(*s_, internal::InUseError());
  const bool enable = static_cast<bool>(fn);
  if (enable) s_->collation = std::move(fn);
  const Res_t rc =
      ENGINE(sqlite3_collation_needed_host)(s_->wrp->Module(), s_->handle, enable ? 1 : 0);
  if (!enable) s_->collation = nullptr;
  return internal::ErrorOf(*this, rc);
}

}  // namespace orvak

using orvak::Context;
using orvak::internal::AtEdge;
using orvak::internal::WrapperOf;
using Env = Z_env_instance_t;

extern "C" {

void Z_envZ_host_func(Env* env, u32 ctx, u32 app, u32 n, u32 args) {
  AtEdge([&] {
    namespace in = orvak::internal;
    in::ConnState& s = in::MustState(env);
    in::Wrapper& w = WrapperOf(env);
    const in::ArgList list(s, w, static_cast<int32_t>(n), args);
    const orvak::ScalarFunction& fn = in::EntryOf<in::ScalarEntry>(w, app).fn;
    Context cx = in::ContextAccess::Make(s.self, ctx);
    in::CallUser(cx, [&] { fn(cx, list.span()); });
  });
}

void Z_envZ_host_step(Env* env, u32 ctx, u32 agg, u32 app, u32 n, u32 args) {
  AtEdge([&] {
    namespace in = orvak::internal;
    in::ConnState& s = in::MustState(env);
    in::Wrapper& w = WrapperOf(env);
    const in::ArgList list(s, w, static_cast<int32_t>(n), args);
    Context cx = in::ContextAccess::Make(s.self, ctx);
    in::CallUser(cx, [&] {
      // A group's later rows, the common case, need no Group.
      if (app == 0) {
        in::EntryOf<in::GroupEntry>(w, w.memory().Read32(agg)).fn->Step(cx, list.span());
        return;
      }
      in::Group g = in::GroupOf(w, agg, app);
      g.fn->Step(cx, list.span());
    });
  });
}

void Z_envZ_host_value(Env* env, u32 ctx, u32 agg, u32 app, u32 final) {
  AtEdge([&] {
    namespace in = orvak::internal;
    in::ConnState& s = in::MustState(env);
    in::Wrapper& w = WrapperOf(env);
    Context cx = in::ContextAccess::Make(s.self, ctx);
    in::CallUser(cx, [&] {
      in::Group g = in::GroupOf(w, agg, app);
      // The instance is released even when Value fails, or it would stay in
      // the table until the connection closes.
      in::CallUser(cx, [&] {
        auto* finisher = final != 0 ? dynamic_cast<in::AggregateFinisher*>(g.fn) : nullptr;
        if (finisher != nullptr) {
          finisher->Final(cx);
        } else {
          g.fn->Value(cx);
        }
      });
      if (final == 0) return;
      if (g.h != 0) {
        w.memory().Write32(agg, 0);
        if (orvak::Error err = w.DelHandle(g.h)) cx.ResultError(err);
      } else if (orvak::Error err = in::GroupEntry::CloseInstance(g.fn)) {
        cx.ResultError(err);
      }
    });
  });
}

void Z_envZ_host_inverse(Env* env, u32 ctx, u32 agg, u32 n, u32 args) {
  AtEdge([&] {
    namespace in = orvak::internal;
    in::ConnState& s = in::MustState(env);
    in::Wrapper& w = WrapperOf(env);
    const in::ArgList list(s, w, static_cast<int32_t>(n), args);
    if (agg == 0) return;
    Context cx = in::ContextAccess::Make(s.self, ctx);
    auto* fn = dynamic_cast<orvak::WindowFunction*>(in::EntryOf<in::GroupEntry>(w, agg).fn.get());
    if (fn == nullptr) {
      cx.ResultError(orvak::Error::String("may not be used as a window function"));
      return;
    }
    in::CallUser(cx, [&] { fn->Inverse(cx, list.span()); });
  });
}

void Z_envZ_host_destroy(Env* env, u32 app) {
  AtEdge([&] {
    if (app != 0) (void)WrapperOf(env).DelHandle(app);
  });
}

u32 Z_envZ_host_compare(Env* env, u32 app, u32 n1, u32 k1, u32 n2, u32 k2) {
  return AtEdge([&]() -> u32 {
    namespace in = orvak::internal;
    in::Wrapper& w = WrapperOf(env);
    const orvak::CollatingFunction& fn = in::EntryOf<in::CollationEntry>(w, app).fn;
    // An empty key needs no address; any other key must have one.
    auto key = [&](u32 p, u32 n) -> std::span<const uint8_t> {
      if (n == 0 && p == 0) return {};
      if (p == 0) orvak::internal::Fault(orvak::kNilPointer);
      return w.memory().Bytes(p, n);
    };
    const auto a = key(k1, n1);
    const auto b = key(k2, n2);
    // A comparison cannot fail; one that throws compares equal.
    return static_cast<u32>(in::CallHook(0, [&] { return fn(a, b); }));
  });
}

void Z_envZ_host_collation_needed(Env* env, u32, u32 db, u32 enc, u32 name) {
  AtEdge([&] {
    namespace in = orvak::internal;
    in::ConnState* state = in::StateOf(env);
    if (state == nullptr) return;
    in::ConnState& s = *state;
    if (db != s.handle || !s.collation) return;
    const std::string_view text =
        WrapperOf(env).memory().StringView(name, orvak::internal::kMaxName);
    s.collation_enc = static_cast<uint8_t>(enc);
    in::CallHook(0, [&] {
      s.collation(*s.self, text);
      return 0;
    });
  });
}

}  // extern "C"
