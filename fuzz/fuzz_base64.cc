// Fuzz target: the base64 SQL function. The input goes in as a blob, which
// must encode and decode back to itself, and as text, which must decode to
// a blob or give an error value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "fuzz_util.h"
#include "orvak/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvak;
  static std::unique_ptr<Conn> conn = [] {
    auto c = Conn::Open(":memory:", fuzz::SmallOptions());
    if (!c) std::abort();
    return std::move(*c);
  }();
  const std::span<const uint8_t> in(data, size);
  {
    auto p = conn->Prepare("SELECT base64(base64(?1)), base64(?1)");
    if (!p) std::abort();
    Stmt& s = *p->stmt;
    if (!s.BindBlob(1, in).ok()) std::abort();
    if (!s.Step()) std::abort();  // encoding a blob never fails
    std::span<const uint8_t> back = s.ColumnRawBlob(0);
    if (back.size() != size || (size > 0 && std::memcmp(back.data(), data, size) != 0)) {
      std::abort();  // the round trip lost or changed bytes
    }
    if (s.ColumnRawText(1).size() != (size + 2) / 3 * 4) std::abort();
    (void)s.Close();
  }
  {
    auto p = conn->Prepare("SELECT base64(?1), length(base64(?1))");
    if (!p) std::abort();
    Stmt& s = *p->stmt;
    if (!s.BindText(1, std::string_view(reinterpret_cast<const char*>(data), size)).ok()) {
      std::abort();
    }
    if (s.Step()) {
      volatile size_t n = s.ColumnRawBlob(0).size();
      (void)n;
    }
    (void)s.Close();
  }
  return 0;
}
