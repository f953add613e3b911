// SQLite's record of a value (struct sqlite3_value, Mem, in sqlite3.c) as the
// engine lays it out in wasm32: the fields the driver reads or sets itself
// where SQLite's own accessor would only read or set them (value.cc,
// context.cc), and the flags that tell its representations apart. The
// values' and results' tests compare every such answer with the engine's.
#ifndef ORVAK_SRC_DRIVER_VALUE_RECORD_H_
#define ORVAK_SRC_DRIVER_VALUE_RECORD_H_

#include <cstdint>

namespace orvak::internal::mem {

constexpr uint32_t kU = 0;       // int64 or double
constexpr uint32_t kZ = 8;       // text or blob address
constexpr uint32_t kN = 12;      // its byte count
constexpr uint32_t kFlags = 16;  // u16
constexpr uint32_t kEnc = 18;    // u8
constexpr uint32_t kSize = 19;   // the bytes up to enc

constexpr uint16_t kNull = 0x0001;
constexpr uint16_t kStr = 0x0002;
constexpr uint16_t kInt = 0x0004;
constexpr uint16_t kReal = 0x0008;
constexpr uint16_t kBlob = 0x0010;
constexpr uint16_t kIntReal = 0x0020;
constexpr uint16_t kAffMask = 0x003f;
constexpr uint16_t kTerm = 0x0200;
constexpr uint16_t kZero = 0x0400;
constexpr uint16_t kDyn = 0x1000;
constexpr uint16_t kAgg = 0x8000;
constexpr uint8_t kUtf8 = 1;

// sqlite3_value_type's table, by flags & kAffMask.
constexpr uint8_t kType[64] = {
    4, 5, 3, 5, 1, 5, 1, 5, 2, 5, 2, 5, 1, 5, 1, 5, 4, 5, 3, 5, 1, 5, 1, 5, 2, 5, 2, 5, 1, 5, 1, 5,
    2, 5, 2, 5, 2, 5, 2, 5, 2, 5, 2, 5, 2, 5, 2, 5, 4, 5, 3, 5, 2, 5, 2, 5, 2, 5, 2, 5, 2, 5, 2, 5,
};

// A function call's context (struct sqlite3_context) begins with the
// address of the value its result goes to.
constexpr uint32_t kContextOut = 0;

}  // namespace orvak::internal::mem

#endif  // ORVAK_SRC_DRIVER_VALUE_RECORD_H_
