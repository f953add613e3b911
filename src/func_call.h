// The result record glue_func.c hands the host with a scalar call and with a
// group's value: a Context leaves an integer, real or NULL result there for
// the glue to set after the host returns, and sets any other result through
// the engine, clearing the record first, so that the last result set is the
// one the call returns.
#ifndef ORVAK_SRC_FUNC_CALL_H_
#define ORVAK_SRC_FUNC_CALL_H_

#include <cstddef>
#include <cstdint>

namespace orvak::internal {

// glue_func.c's call_result.
struct ResultRecord {
  enum Kind : int32_t { kNone = 0, kInt64 = 1, kDouble = 2, kNull = 3 };
  int32_t kind;
  int32_t pad;
  union {
    int64_t i;
    double r;
  } n;
};
static_assert(sizeof(ResultRecord) == 16 && offsetof(ResultRecord, n) == 8);

}  // namespace orvak::internal

#endif  // ORVAK_SRC_FUNC_CALL_H_
