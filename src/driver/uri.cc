// Decoding of the query of a "file:" URI (uri.h).
#include "driver/uri.h"

#include <utility>

#include "engine/sqlite_abi.h"

namespace orvak::internal {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a key or value as written may be decoded: ";" (which some readers
// take for a separator) and control characters make a pair ambiguous.
bool Readable(std::string_view text) {
  for (const char c : text)
    if (c == ';' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// A "file:" URI as SQLite's own parser reads it: the path, then the query's
// pairs, both decoded as SQLite decodes them (%HH escapes only, "+" is a
// "+"; a %00 drops the rest of its path, key or value), with pairs of an
// empty key dropped. None for an authority other than "" or "localhost".
struct sqliteURI {
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;
};

std::optional<sqliteURI> ParseAsSQLite(std::string_view uri) {
  size_t i = 5;  // after "file:"
  if (uri.substr(i, 2) == "//") {
    i = uri.find('/', 7);
    if (i == std::string_view::npos) i = uri.size();
    const std::string_view authority = uri.substr(7, i - 7);
    if (!authority.empty() && authority != "localhost") return std::nullopt;
  }
  sqliteURI out;
  std::string* field = &out.path;
  int state = 0;  // 0 path, 1 key, 2 value
  const auto next_pair = [&] {
    if (state != 0 && out.params.back().first.empty()) out.params.pop_back();
    out.params.emplace_back();
    field = &out.params.back().first;
    state = 1;
  };
  for (; i < uri.size() && uri[i] != '#'; ++i) {
    char c = uri[i];
    if (c == '%' && i + 2 < uri.size() && HexDigit(uri[i + 1]) >= 0 && HexDigit(uri[i + 2]) >= 0) {
      c = static_cast<char>(HexDigit(uri[i + 1]) * 16 + HexDigit(uri[i + 2]));
      i += 2;
      if (c == '\0') {
        // The rest of this path, key or value is ignored.
        while (i + 1 < uri.size() && uri[i + 1] != '#' && (state != 0 || uri[i + 1] != '?') &&
               (state != 1 || (uri[i + 1] != '=' && uri[i + 1] != '&')) &&
               (state != 2 || uri[i + 1] != '&')) {
          ++i;
        }
        continue;
      }
    } else if ((state == 0 && c == '?') || (state != 0 && c == '&')) {
      next_pair();
      continue;
    } else if (state == 1 && c == '=') {
      field = &out.params.back().second;
      state = 2;
      continue;
    }
    field->push_back(c);
  }
  if (state != 0 && out.params.back().first.empty()) out.params.pop_back();
  return out;
}

// Escapes every byte of text but letters, digits and "-._~/" as %HH.
std::string PathEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

}  // namespace

std::optional<SharedMemoryOpen> SharedMemoryOpenOf(std::string_view filename, uint32_t flags,
                                                   std::string_view vfs) {
  if (!filename.starts_with("file:")) return std::nullopt;
  // Without the flag, only a "cache" parameter (perhaps escaped) can share:
  // the usual URI is turned down after two scans, not parsed.
  if ((flags & SQLITE_OPEN_SHAREDCACHE) == 0 && filename.find("cache") == std::string_view::npos &&
      filename.find('%') == std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<sqliteURI> uri = ParseAsSQLite(filename);
  if (!uri || uri->path.empty()) return std::nullopt;
  if ((flags & SQLITE_OPEN_PRIVATECACHE) != 0) flags &= ~SQLITE_OPEN_SHAREDCACHE;
  std::string query;
  for (const auto& [key, value] : uri->params) {
    if (key == "cache") {
      if (value != "shared" && value != "private") return std::nullopt;  // the engine's error
      flags = (flags & ~(SQLITE_OPEN_SHAREDCACHE | SQLITE_OPEN_PRIVATECACHE)) |
              (value == "shared" ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE);
    } else if (key == "mode") {
      uint32_t mode = 0;
      if (value == "ro") mode = SQLITE_OPEN_READONLY;
      if (value == "rw") mode = SQLITE_OPEN_READWRITE;
      if (value == "rwc") mode = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      if (value == "memory") mode = SQLITE_OPEN_MEMORY;
      const uint32_t mask =
          SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY;
      // An unknown mode, or one above the flags, is the engine's error.
      if (mode == 0 || (mode & ~SQLITE_OPEN_MEMORY) > (flags & mask)) return std::nullopt;
      flags = (flags & ~mask) | mode;
    } else if (key != "vfs") {
      query += PathEscape(key) + "=" + PathEscape(value) + "&";
    }
  }
  const bool in_memory = uri->path == ":memory:" || (flags & SQLITE_OPEN_MEMORY) != 0;
  if (!in_memory || (flags & SQLITE_OPEN_SHAREDCACHE) == 0) return std::nullopt;
  // "mode=memory" alone leaves no access bits: it opens read-write as well
  // as creating, as an in-memory database does.
  if ((flags & (SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE)) == 0)
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  flags &= ~(SQLITE_OPEN_MEMORY | SQLITE_OPEN_SHAREDCACHE | SQLITE_OPEN_PRIVATECACHE);
  // "file://" and a path of "/" + name: the authority is empty.
  return SharedMemoryOpen{
      uri->path,
      "file:///" + PathEscape(uri->path) + "?" + query + "vfs=" + PathEscape(vfs),
      flags,
  };
}

std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<URIParam> ParseURIQuery(std::string_view uri) {
  std::vector<URIParam> params;
  const size_t q = uri.find('?');
  if (q == std::string_view::npos) return params;
  std::string_view query = uri.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view raw_key = pair.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::optional<std::string> key = Readable(raw_key) ? QueryUnescape(raw_key) : std::nullopt;
    if (!key) continue;
    params.push_back(
        {std::move(*key), Readable(raw_value) ? QueryUnescape(raw_value) : std::nullopt, pair});
  }
  return params;
}

}  // namespace orvak::internal
