// Waiting for an event a test can observe, rather than for a while.
#ifndef ORVAK_TESTS_UTIL_PROBE_H_
#define ORVAK_TESTS_UTIL_PROBE_H_

#include <chrono>
#include <functional>
#include <string>

namespace orvak::testing {

// Polls done until it answers true (then true), or until limit has passed
// (then false).
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(60));

// Whether some process or open file description holds the RESERVED lock of
// the database file at path, which a connection in rollback mode takes
// when its first write begins and keeps to the end of the transaction.
// Only looks: it takes no lock.
bool ReservedLockHeld(const std::string& path);

}  // namespace orvak::testing

#endif  // ORVAK_TESTS_UTIL_PROBE_H_
