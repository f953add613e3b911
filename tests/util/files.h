// Whole files as text, for tests that look at what is on disk.
#ifndef ORVAK_TESTS_UTIL_FILES_H_
#define ORVAK_TESTS_UTIL_FILES_H_

#include <string>

namespace orvak::testing {

// Every byte of the file at path; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Makes the file at path hold text, replacing what it held.
void WriteFile(const std::string& path, const std::string& text);

}  // namespace orvak::testing

#endif  // ORVAK_TESTS_UTIL_FILES_H_
