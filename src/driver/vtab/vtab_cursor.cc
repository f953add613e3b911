// The engine callbacks for virtual-table cursors. A cursor's errors go to
// the zErrMsg of its table, which the cursor record's pVtab names (SQLite
// sets it once Open has succeeded).
#include <string_view>

#include "driver/vtab/vtab_internal.h"

namespace in = orvak::internal;
using Env = Z_env_instance_t;
using orvak::Error;

namespace {

in::CursorEntry& CursorOf(in::Wrapper& w, u32 cur) {
  return in::vtabEntry<in::CursorEntry>(w, cur);
}

// The cursor is looked up before vtabCall, so only the errors and exceptions of op itself become
// the message stored on the owning table.
template <typename F>
u32 CursorCall(Env* env, u32 cur, F&& op) {
  return in::AtEdge([&]() -> u32 {
    in::Wrapper& w = in::WrapperOf(env);
    orvak::VTabCursor& c = *CursorOf(w, cur).cursor;
    const Error err = in::vtabCall([&] { return op(w, c); });
    return static_cast<u32>(
        in::vtabError(w, cur, in::ErrorPlace::kCursor, err, orvak::ErrorCode::ERROR));
  });
}

}  // namespace

extern "C" {

u32 Z_envZ_host_cur_open(Env* env, u32 vtab, u32 cell) {
  return in::AtEdge([&]() -> u32 {
    in::Wrapper& w = in::WrapperOf(env);
    orvak::VTab& t = *in::vtabEntry<in::TableEntry>(w, vtab).table;
    std::unique_ptr<orvak::VTabCursor> cursor;
    const Error err = in::vtabCall([&]() -> Error {
      auto r = t.Open();
      if (!r) return r.error();
      // Success with a null cursor is stopped here, because the later callbacks dereference the
      // entry's cursor without a check.
      if (*r == nullptr) in::Fault(orvak::kNilPointer);
      cursor = std::move(*r);
      return {};
    });
    // The handle is made only after a successful Open; cell holds the address of the engine's
    // cursor record, and the handle goes in front of that record.
    if (!err) in::vtabPutHandle(w, cell, std::make_unique<in::CursorEntry>(std::move(cursor)));
    return static_cast<u32>(
        in::vtabError(w, vtab, in::ErrorPlace::kVTab, err, orvak::ErrorCode::ERROR));
  });
}

u32 Z_envZ_host_cur_close(Env* env, u32 cur) {
  return in::AtEdge([&] {
    in::Wrapper& w = in::WrapperOf(env);
    // Address 0 makes vtabError return the code alone.
    return static_cast<u32>(in::vtabError(w, 0, in::ErrorPlace::kPtr, in::vtabDelHandle(w, cur),
                                          orvak::ErrorCode::ERROR));
  });
}

u32 Z_envZ_host_cur_filter(Env* env, u32 cur, u32 idx_num, u32 idx_str, u32 n, u32 args) {
  return CursorCall(env, cur, [&](in::Wrapper& w, orvak::VTabCursor& c) {
    const in::ArgList list(in::vtabState(env), w, static_cast<int32_t>(n), args);
    // IndexInfoAccess::Save stores no string for an empty IdxStr, so idx_str can be 0 here; Filter
    // then gets an empty view instead of a read at address 0.
    const std::string_view s =
        idx_str == 0 ? std::string_view() : w.memory().StringView(idx_str, in::kMaxLength);
    return c.Filter(static_cast<int32_t>(idx_num), s, list.span());
  });
}

u32 Z_envZ_host_cur_next(Env* env, u32 cur) {
  return CursorCall(env, cur, [](in::Wrapper&, orvak::VTabCursor& c) { return c.Next(); });
}

u32 Z_envZ_host_cur_eof(Env* env, u32 cur) {
  return in::AtEdge([&]() -> u32 {
    orvak::VTabCursor& c = *CursorOf(in::WrapperOf(env), cur).cursor;
    // Eof cannot fail; one that throws ends the scan.
    return in::CallHook(true, [&] { return c.Eof(); }) ? 1 : 0;
  });
}

u32 Z_envZ_host_cur_column(Env* env, u32 cur, u32 ctx, u32 n) {
  return CursorCall(env, cur, [&](in::Wrapper&, orvak::VTabCursor& c) {
    // The Context wraps the engine's ctx for this one call, and Column delivers its value through
    // it; the return value carries only the error.
    orvak::Context cx = in::ContextAccess::Make(&in::vtabConn(env), ctx);
    return c.Column(cx, static_cast<int32_t>(n));
  });
}

u32 Z_envZ_host_cur_rowid(Env* env, u32 cur, u32 rowid) {
  return CursorCall(env, cur, [&](in::Wrapper& w, orvak::VTabCursor& c) -> Error {
    auto r = c.RowID();
    if (!r) return r.error();
    // The rowid cell is written only on success. The cast keeps the bits of a negative rowid.
    w.memory().Write64(rowid, static_cast<uint64_t>(*r));
    return {};
  });
}

}  // extern "C"
