// Connections for tests.
#ifndef ORVAK_TESTS_UTIL_CONN_TESTING_H_
#define ORVAK_TESTS_UTIL_CONN_TESTING_H_

#include <gtest/gtest.h>

#include <memory>

#include "orvak/conn.h"

namespace orvak {

// A connection to a new in-memory database; null, with the test failed, when
// it cannot be opened.
inline std::unique_ptr<Conn> OpenMemory() {
  auto c = Conn::Open(":memory:");
  if (!c) {
    ADD_FAILURE() << c.error().Text();
    return nullptr;
  }
  return std::move(*c);
}

}  // namespace orvak

#endif  // ORVAK_TESTS_UTIL_CONN_TESTING_H_
