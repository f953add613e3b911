// A virtual table in about a hundred lines: "wordlist" makes a read-only
// table of the words given as its module arguments,
//
//   CREATE VIRTUAL TABLE fruit USING wordlist(apple, banana, cherry);
//   SELECT rowid, word, length FROM fruit WHERE rowid = 2;
//
// and answers a rowid lookup without scanning. Exits with status 1 on any
// error.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "orvak/conn.h"
#include "orvak/vtab.h"

namespace {

using orvak::Context;
using orvak::Error;
using orvak::Value;

// The words belong to the table; each cursor walks them by position, and
// the rowid of a word is its position counted from 1.
class WordCursor final : public orvak::VTabCursor {
 public:
  explicit WordCursor(const std::vector<std::string>& words) : words_(words) {}

  // idxNum 1 means BestIndex asked for the rowid constraint's value as the
  // first argument: visit that one row.
  Error Filter(int idxNum, std::string_view, std::span<const Value> args) override {
    pos_ = 0;
    end_ = words_.size();
    if (idxNum == 1) {
      const int64_t rowid = args[0].Int64();
      const bool inside = rowid >= 1 && static_cast<size_t>(rowid) <= words_.size();
      pos_ = inside ? static_cast<size_t>(rowid - 1) : words_.size();
      end_ = inside ? pos_ + 1 : pos_;
    }
    return {};
  }
  Error Next() override {
    pos_++;
    return {};
  }
  bool Eof() override { return pos_ >= end_; }
  Error Column(Context& ctx, int n) override {
    if (n == 0) ctx.ResultText(words_[pos_]);
    if (n == 1) ctx.ResultInt64(static_cast<int64_t>(words_[pos_].size()));
    return {};
  }
  std::expected<int64_t, Error> RowID() override { return static_cast<int64_t>(pos_ + 1); }

 private:
  const std::vector<std::string>& words_;
  size_t pos_ = 0, end_ = 0;
};

// Read-only: it derives from VTab alone, so the engine refuses INSERT,
// UPDATE and DELETE on it by itself.
class WordList final : public orvak::VTab {
 public:
  explicit WordList(std::vector<std::string> words) : words_(std::move(words)) {}

  Error BestIndex(orvak::IndexInfo& info) override {
    for (size_t i = 0; i < info.Constraint.size(); i++) {
      const orvak::IndexConstraint& c = info.Constraint[i];
      if (c.Column == -1 && c.Op == orvak::INDEX_CONSTRAINT_EQ && c.Usable) {
        info.ConstraintUsage[i].ArgvIndex = 1;  // pass the value to Filter
        info.ConstraintUsage[i].Omit = true;    // and trust Filter with it
        info.IdxNum = 1;
        info.IdxFlags = orvak::INDEX_SCAN_UNIQUE;
        info.EstimatedCost = 1;
        info.EstimatedRows = 1;
        return {};
      }
    }
    info.EstimatedCost = static_cast<double>(words_.size());
    info.EstimatedRows = static_cast<int64_t>(words_.size());
    return {};
  }

  std::expected<std::unique_ptr<orvak::VTabCursor>, Error> Open() override {
    return std::make_unique<WordCursor>(words_);
  }

 private:
  std::vector<std::string> words_;
};

// Serves both CREATE VIRTUAL TABLE and reopening: the words come from the
// module arguments, which the engine keeps in the schema.
std::expected<std::unique_ptr<WordList>, Error> MakeWordList(
    orvak::Conn& conn, std::string_view, std::string_view, std::string_view,
    std::span<const std::string_view> args) {
  if (Error err = conn.DeclareVTab("CREATE TABLE x(word TEXT, length INTEGER)"))
    return std::unexpected(err);
  return std::make_unique<WordList>(std::vector<std::string>(args.begin(), args.end()));
}

int Fail(const Error& err) {
  std::fprintf(stderr, "vtab_example: %s\n", err.Text().c_str());
  return 1;
}

}  // namespace

int main() {
  auto conn = orvak::Conn::Open(":memory:");
  if (!conn) return Fail(conn.error());
  orvak::Conn& c = **conn;

  if (Error err = c.CreateModule<WordList>("wordlist", MakeWordList, MakeWordList))
    return Fail(err);
  if (Error err = c.Exec("CREATE VIRTUAL TABLE fruit USING wordlist(apple, banana, cherry)"))
    return Fail(err);

  for (const char* sql : {"SELECT rowid, word, length FROM fruit",
                          "SELECT rowid, word, length FROM fruit WHERE rowid = 2"}) {
    auto p = c.Prepare(sql);
    if (!p) return Fail(p.error());
    std::printf("%s\n", sql);
    while (p->stmt->Step())
      std::printf("  %lld %.*s %lld\n", static_cast<long long>(p->stmt->ColumnInt64(0)),
                  static_cast<int>(p->stmt->ColumnRawText(1).size()),
                  p->stmt->ColumnRawText(1).data(),
                  static_cast<long long>(p->stmt->ColumnInt64(2)));
    if (p->stmt->Err()) return Fail(p->stmt->Err());
  }

  // Writing is not offered: the engine answers with its own error.
  const Error refused = c.Exec("INSERT INTO fruit VALUES ('date', 4)");
  std::printf("INSERT: %s\n", refused.Text().c_str());
  if (!refused) return 1;

  if (Error err = c.Close()) return Fail(err);
  return 0;
}
