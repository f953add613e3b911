// Filename: the engine's name record, read in place.
//
// The engine lays a database's name out as the NUL-terminated name, then each
// URI parameter as a NUL-terminated key and a NUL-terminated value, then an
// empty key; the journal and WAL names follow the same record. The engine's
// sqlite3_uri_key finds the first key from any of these names, and the
// sqlite3_filename_* entry points find the derived names, so the layout is
// only walked here, never rebuilt.
#include <string>

#include "base/limits.h"
#include "engine/wrap.h"
#include "orvak/vfs/vfs.h"
#include "vfs/file_internal.h"

namespace orvak::vfs {
namespace {

constexpr int64_t kNameLimit = 1024;

orvak::internal::Wrapper* WrapperOf(const Filename& name) {
  return internal::filenameAccess::WrapperOf(name);
}

}  // namespace

std::string Filename::String() const {
  if (path_ == 0) return {};
  return WrapperOf(*this)->memory().ReadString(path_, kNameLimit);
}

std::string Filename::URIParameter(std::string_view key) const {
  if (path_ == 0) return {};
  orvak::internal::Wrapper* w = WrapperOf(*this);
  const auto& mem = w->memory();
  orvak::internal::Ptr_t p = ENGINE(sqlite3_uri_key)(w->Module(), path_, 0);
  if (p == 0) return {};
  for (;;) {
    const std::string_view k = mem.StringView(p, orvak::internal::kMaxName);
    if (k.empty()) return {};
    const auto vp = static_cast<orvak::internal::Ptr_t>(p + k.size() + 1);
    const std::string_view v = mem.StringView(vp, orvak::internal::kMaxName);
    if (k == key) return std::string(v);
    p = static_cast<orvak::internal::Ptr_t>(vp + v.size() + 1);
  }
}

namespace {

// The derived names are only defined for the files whose names the engine
// lays out with the parameter record: the main database, its journal and
// its WAL. For any other file the entry points would read past the name.
bool HasNameRecord(OpenFlag flags) {
  return Has(flags, OpenFlag::MAIN_DB) || Has(flags, OpenFlag::MAIN_JOURNAL) ||
         Has(flags, OpenFlag::WAL);
}

std::string ReadName(orvak::internal::Wrapper* w, orvak::internal::Ptr_t p) {
  return p == 0 ? std::string() : w->memory().ReadString(p, orvak::internal::kMaxName);
}

}  // namespace

std::string Filename::Database() const {
  if (path_ == 0 || !HasNameRecord(flags_)) return {};
  orvak::internal::Wrapper* w = WrapperOf(*this);
  return ReadName(w, ENGINE(sqlite3_filename_database)(w->Module(), path_));
}

std::string Filename::Journal() const {
  if (path_ == 0 || !HasNameRecord(flags_)) return {};
  orvak::internal::Wrapper* w = WrapperOf(*this);
  return ReadName(w, ENGINE(sqlite3_filename_journal)(w->Module(), path_));
}

std::string Filename::WAL() const {
  if (path_ == 0 || !HasNameRecord(flags_)) return {};
  orvak::internal::Wrapper* w = WrapperOf(*this);
  return ReadName(w, ENGINE(sqlite3_filename_wal)(w->Module(), path_));
}

}  // namespace orvak::vfs
