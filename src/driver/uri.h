// The query of a "file:" URI, decoded.
#ifndef ORVAK_SRC_DRIVER_URI_H_
#define ORVAK_SRC_DRIVER_URI_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvak::internal {

// One pair of a URI's query.
struct URIParam {
  std::string key;  // percent-decoded
  // Percent-decoded; none when the pair cannot be read: it holds ";" or a
  // control character, or its value a bad escape.
  std::optional<std::string> value;
  std::string_view pair;  // the pair as written, a view into the URI
};

// The query's pairs in order: the text after the first "?" up to any "#",
// split at "&", each pair at its first "=", keys and values percent-decoded
// with "+" read as a blank. Empty pairs are dropped, and so are pairs whose
// key cannot be read (a bad escape, ";" or a control character in it): they
// name no parameter. A pair whose value cannot be read is kept without a
// value, so that a caller looking for its key can refuse it.
std::vector<URIParam> ParseURIQuery(std::string_view uri);

// Percent-decodes text, "+" as a blank; no value for a bad escape.
std::optional<std::string> QueryUnescape(std::string_view text);

// How to open a shared in-memory database: a "file:" URI of the file
// "/" + name of the VFS given, and the open flags without MEMORY and the
// cache flags.
struct SharedMemoryOpen {
  std::string name;  // the database's name, as SQLite compares names
  std::string uri;
  uint32_t flags = 0;
};

// The open of a shared in-memory database when filename and flags name one,
// as SQLite decides it (with URIs on everywhere): filename is a "file:" URI
// with an acceptable authority and a non-empty name; it is in memory (the
// name is ":memory:", or the MEMORY flag or "mode=memory" is in force); and
// it is shared (the SHAREDCACHE flag without PRIVATECACHE, or the last
// "cache" parameter says "shared"). Parameters are read in order, each as
// SQLite reads it ("mode=rw" after "mode=memory" makes it a file again). The
// URI keeps every parameter but "mode", "cache" and "vfs". None otherwise.
std::optional<SharedMemoryOpen> SharedMemoryOpenOf(std::string_view filename, uint32_t flags,
                                                   std::string_view vfs);

}  // namespace orvak::internal

#endif  // ORVAK_SRC_DRIVER_URI_H_
