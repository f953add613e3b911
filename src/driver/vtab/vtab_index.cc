// The planning exchange: SQLite's sqlite3_index_info read into an IndexInfo
// for BestIndex, and its outputs written back.
//
// The engine is 32-bit, so the record has SQLite's layout with 4-byte
// pointers and ints (glue_vtab.c pins these offsets):
//
//   0 nConstraint        4 aConstraint        8 nOrderBy      12 aOrderBy
//  16 aConstraintUsage  20 idxNum            24 idxStr        28 needToFreeIdxStr
//  32 orderByConsumed   40 estimatedCost (8) 48 estimatedRows (8)
//  56 idxFlags          64 colUsed (8)
//
// aConstraint entries are 12 bytes (iColumn, op at 4, usable at 5),
// aOrderBy entries 8 (iColumn, desc at 4), aConstraintUsage entries 8
// (argvIndex, omit at 4). Only the outputs are written back; the engine has
// zeroed the usage array, so an Omit of false writes nothing.
#include "driver/vtab/vtab_internal.h"

namespace orvak::internal {
namespace {

constexpr Ptr_t kNConstraint = 0, kAConstraint = 4, kNOrderBy = 8, kAOrderBy = 12, kAUsage = 16;
constexpr Ptr_t kIdxNum = 20, kIdxStr = 24, kNeedToFree = 28, kOrderByConsumed = 32;
constexpr Ptr_t kEstimatedCost = 40, kEstimatedRows = 48, kIdxFlags = 56, kColUsed = 64;
constexpr Ptr_t kConstraintSize = 12, kOrderBySize = 8, kUsageSize = 8;

}  // namespace

void IndexInfoAccess::Load(IndexInfo& info, Conn& c, const Memory& mem, Ptr_t p) {
  info.c_ = &c;
  info.handle_ = p;
  const uint32_t nc = mem.Read32(p + kNConstraint);
  info.Constraint.resize(nc);
  info.ConstraintUsage.assign(nc, IndexConstraintUsage{});
  if (nc > 0) {
    const Ptr_t a = mem.Read32(p + kAConstraint);
    for (uint32_t i = 0; i < nc; i++) {
      const Ptr_t e = a + i * kConstraintSize;
      info.Constraint[i] = {static_cast<int>(static_cast<int32_t>(mem.Read32(e))),
                            static_cast<IndexConstraintOp>(mem.Read(e + 4)), mem.Read(e + 5) != 0};
    }
  }
  const uint32_t no = mem.Read32(p + kNOrderBy);
  info.OrderBy.resize(no);
  if (no > 0) {
    const Ptr_t a = mem.Read32(p + kAOrderBy);
    for (uint32_t i = 0; i < no; i++) {
      const Ptr_t e = a + i * kOrderBySize;
      info.OrderBy[i] = {static_cast<int>(static_cast<int32_t>(mem.Read32(e))),
                         mem.Read(e + 4) != 0};
    }
  }
  info.EstimatedCost = mem.ReadFloat64(p + kEstimatedCost);
  info.EstimatedRows = static_cast<int64_t>(mem.Read64(p + kEstimatedRows));
  info.ColumnsUsed = mem.Read64(p + kColUsed);
}

Error IndexInfoAccess::Save(const IndexInfo& info, Wrapper& w) {
  Memory& mem = w.memory();
  const Ptr_t p = info.handle_;
  Error err;
  const uint32_t nc = mem.Read32(p + kNConstraint);
  if (info.ConstraintUsage.size() != nc) {
    // Writing a list of another length would run past the engine's array or
    // leave entries of a plan the table did not describe.
    err = Error::String("sqlite3: BestIndex changed the length of ConstraintUsage");
  } else if (nc > 0) {
    const Ptr_t a = mem.Read32(p + kAUsage);
    for (uint32_t i = 0; i < nc; i++) {
      const Ptr_t e = a + i * kUsageSize;
      mem.Write32(e, static_cast<uint32_t>(info.ConstraintUsage[i].ArgvIndex));
      if (info.ConstraintUsage[i].Omit) mem.Write(e + 4, 1);
    }
  }
  mem.Write32(p + kIdxNum, static_cast<uint32_t>(info.IdxNum));
  if (!info.IdxStr.empty()) {
    // The engine frees the string when it is done with the plan.
    mem.Write32(p + kIdxStr, w.NewString(info.IdxStr));
    mem.Write32(p + kNeedToFree, 1);
  }
  if (info.OrderByConsumed) mem.Write32(p + kOrderByConsumed, 1);
  mem.WriteFloat64(p + kEstimatedCost, info.EstimatedCost);
  mem.Write64(p + kEstimatedRows, static_cast<uint64_t>(info.EstimatedRows));
  mem.Write32(p + kIdxFlags, static_cast<uint32_t>(info.IdxFlags));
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
