// The planning exchange: SQLite's sqlite3_index_info read into an IndexInfo
// for BestIndex, and its outputs written back, at the offsets of the
// engine's 32-bit layout (engine/glue/abi.h). Each entry of aConstraint,
// aOrderBy and aConstraintUsage begins with a 32-bit iColumn or argvIndex.
// Only the outputs are written back; the engine has zeroed the usage array,
// so an Omit of false writes nothing.
#include "driver/vtab/vtab_internal.h"
#include "engine/sqlite_abi.h"

namespace orvak::internal {

void IndexInfoAccess::Load(IndexInfo& info, Conn& c, const Memory& mem, Ptr_t p) {
  info.c_ = &c;
  info.handle_ = p;
  const uint32_t nc = mem.Read32(p + ORVAK_INDEX_N_CONSTRAINT);
  info.Constraint.resize(nc);
  info.ConstraintUsage.assign(nc, IndexConstraintUsage{});
  if (nc > 0) {
    const Ptr_t a = mem.Read32(p + ORVAK_INDEX_CONSTRAINTS);
    for (uint32_t i = 0; i < nc; i++) {
      const Ptr_t e = a + i * ORVAK_CONSTRAINT_SIZE;
      info.Constraint[i] = {static_cast<int>(static_cast<int32_t>(mem.Read32(e))),
                            static_cast<IndexConstraintOp>(mem.Read(e + ORVAK_CONSTRAINT_OP)),
                            mem.Read(e + ORVAK_CONSTRAINT_USABLE) != 0};
    }
  }
  const uint32_t no = mem.Read32(p + ORVAK_INDEX_N_ORDER_BY);
  info.OrderBy.resize(no);
  if (no > 0) {
    const Ptr_t a = mem.Read32(p + ORVAK_INDEX_ORDER_BY);
    for (uint32_t i = 0; i < no; i++) {
      const Ptr_t e = a + i * ORVAK_ORDER_BY_SIZE;
      info.OrderBy[i] = {static_cast<int>(static_cast<int32_t>(mem.Read32(e))),
                         mem.Read(e + ORVAK_ORDER_BY_DESC) != 0};
    }
  }
  info.EstimatedCost = mem.ReadFloat64(p + ORVAK_INDEX_ESTIMATED_COST);
  info.EstimatedRows = static_cast<int64_t>(mem.Read64(p + ORVAK_INDEX_ESTIMATED_ROWS));
  info.ColumnsUsed = mem.Read64(p + ORVAK_INDEX_COL_USED);
}

Error IndexInfoAccess::Save(const IndexInfo& info, Wrapper& w) {
  Memory& mem = w.memory();
  const Ptr_t p = info.handle_;
  Error err;
  const uint32_t nc = mem.Read32(p + ORVAK_INDEX_N_CONSTRAINT);
  if (info.ConstraintUsage.size() != nc) {
    // Writing a list of another length would run past the engine's array or
    // leave entries of a plan the table did not describe.
    err = Error::String("sqlite3: BestIndex changed the length of ConstraintUsage");
  } else if (nc > 0) {
    const Ptr_t a = mem.Read32(p + ORVAK_INDEX_USAGE);
    for (uint32_t i = 0; i < nc; i++) {
      const Ptr_t e = a + i * ORVAK_USAGE_SIZE;
      mem.Write32(e, static_cast<uint32_t>(info.ConstraintUsage[i].ArgvIndex));
      if (info.ConstraintUsage[i].Omit) mem.Write(e + ORVAK_USAGE_OMIT, 1);
    }
  }
  mem.Write32(p + ORVAK_INDEX_IDX_NUM, static_cast<uint32_t>(info.IdxNum));
  if (!info.IdxStr.empty()) {
    // The engine frees the string when it is done with the plan.
    mem.Write32(p + ORVAK_INDEX_IDX_STR, w.NewString(info.IdxStr));
    mem.Write32(p + ORVAK_INDEX_NEED_TO_FREE, 1);
  }
  if (info.OrderByConsumed) mem.Write32(p + ORVAK_INDEX_ORDER_BY_CONSUMED, 1);
  mem.WriteFloat64(p + ORVAK_INDEX_ESTIMATED_COST, info.EstimatedCost);
  mem.Write64(p + ORVAK_INDEX_ESTIMATED_ROWS, static_cast<uint64_t>(info.EstimatedRows));
  mem.Write32(p + ORVAK_INDEX_IDX_FLAGS, static_cast<uint32_t>(info.IdxFlags));
  return err;
}

}  // namespace orvak::internal

extern "C" u32 Z_envZ_host_vtab_best_index(Z_env_instance_t* env, u32 vtab, u32 p) {
  namespace in = orvak::internal;
  return in::AtEdge([&]() -> u32 {
    orvak::Conn& c = in::vtabConn(env);
    in::Wrapper& w = in::WrapperOf(env);
    orvak::IndexInfo info;
    in::IndexInfoAccess::Load(info, c, w.memory(), p);
    in::TableEntry& t = in::vtabEntry<in::TableEntry>(w, vtab);
    orvak::Error err = in::vtabCall([&] { return t.table->BestIndex(info); });
    // The outputs are saved even when BestIndex failed.
    orvak::Error saved = in::IndexInfoAccess::Save(info, w);
    return static_cast<u32>(in::vtabError(
        w, vtab, in::ErrorPlace::kVTab, orvak::Error::Join({err, saved}), orvak::ErrorCode::ERROR));
  });
}
