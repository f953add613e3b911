/*
 * The tests run SQL against two virtual tables on an in-memory connection and compare result rows,
 * error texts, call logs and the number of live host handles. The first table generates integers:
 * its BestIndex packs the chosen constraints into IdxNum, and its cursor's Filter unpacks them.
 * The second stores rows in a struct outside the table object, so a test can switch on failures
 * beforehand and inspect rows, log and object counts after the object is gone. Handle counts are
 * compared with a baseline taken in the same test or its fixture, which is how leaks show.
 */
#include "orvak/vtab.h"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/conn_state.h"
#include "orvak/conn.h"
#include "util/conn_testing.h"

namespace orvak {
namespace {

// Every row as its columns joined by "|" ("NULL" for NULL), or the error.
std::expected<std::vector<std::string>, Error> Rows(Conn& c, std::string_view sql) {
  // Planning happens here, so a failing BestIndex or constructor is returned from this step,
  // before a row is read.
  auto p = c.Prepare(sql);
  if (!p) return std::unexpected(p.error());
  std::vector<std::string> rows;
  while (p->stmt->Step()) {
    std::string row;
    for (int i = 0; i < p->stmt->ColumnCount(); i++) {
      if (i > 0) row += "|";
      row += p->stmt->ColumnNull(i) ? "NULL" : std::string(p->stmt->ColumnRawText(i));
    }
    rows.push_back(row);
  }
  // Step returns false at the end of the rows and also on an error, so only Err tells a complete
  // result from one cut short. Rows already collected are dropped on an error.
  if (p->stmt->Err()) return std::unexpected(p->stmt->Err());
  return rows;
}

// The rows joined by ",", or "error: " and the error's text.
std::string Query(Conn& c, std::string_view sql) {
  auto rows = Rows(c, sql);
  if (!rows) return "error: " + rows.error().Text();
  std::string out;
  for (const std::string& r : *rows) out += (out.empty() ? "" : ",") + r;
  return out;
}

// Deleted slots still count in the table's size and are subtracted. The result includes handles
// that have nothing to do with virtual tables, so it means something only as a difference from an
// earlier call.
size_t LiveHandles(Conn& c) {
  const auto& t = internal::ConnAccess::State(c).wrp->handles();
  return t.size() - t.deleted();
}

bool Contains(const std::vector<std::string>& log, const std::string& entry) {
  return std::find(log.begin(), log.end(), entry) != log.end();
}

// ---- A read-only generator: series(start, stop, step) ----
//
// Column 0 is the value; start, stop and step are hidden columns that read
// as NULL, so a constraint on them that the engine checked again (one that
// BestIndex did not omit) would drop every row.
struct SeriesLog {
  std::vector<std::string> filters;          // "idxNum:idxStr:args" of each Filter
  std::vector<IndexConstraint> constraints;  // of the last BestIndex
  double cost_in = 0;
  int64_t rows_in = 0;
  bool fail_filter = false;
  bool fail_best_index = false;
  bool grow_usage = false;  // BestIndex breaks its contract
};

// One scan over the series. Filter settles the bounds, direction and start, Next moves one step
// and Eof compares with the bound that lies in the direction of travel. The log is borrowed and
// must outlive the cursor.
class SeriesCursor final : public VTabCursor {
 public:
  explicit SeriesCursor(SeriesLog* log) : log_(log) {}
  Error Filter(int idxNum, std::string_view idxStr, std::span<const Value> args) override {
    std::string entry = std::to_string(idxNum) + ":" + std::string(idxStr) + ":";
    for (const Value& v : args) entry += std::to_string(v.Int64()) + ";";
    // The call is logged before the failure switch is tested, so a refused Filter leaves an entry
    // too.
    log_->filters.push_back(entry);
    if (log_->fail_filter) return Error::String("series: filter refused");
    size_t i = 0;
    // These defaults hold for each argument the plan did not supply; with none supplied the series
    // is 1 to 10, ten rows.
    int64_t start = 1, stop = 10, step = 1;
    // Bits 1, 2 and 4 tell which arguments are present, and args holds just those, packed in this
    // order. With idxNum 3 and args 5 and 7, start is 5, stop is 7 and step keeps its default of
    // 1. The order must match the one in which BestIndex numbers its arguments.
    if (idxNum & 1) start = args[i++].Int64();
    if (idxNum & 2) stop = args[i++].Int64();
    if (idxNum & 4) step = args[i++].Int64();
    if (step < 0) return ErrorCode::PERM;  // a code without a text
    if (step == 0) return Error::Wrap("series: step must be positive", ErrorCode::RANGE);
    desc_ = (idxNum & 8) != 0;
    first_ = start;
    // The last value is one the steps really reach, so that a descending scan starts on the same
    // values as an ascending one. For start 1, stop 9, step 3 it is 1 + 8 / 3 * 3 = 7, with
    // integer division.
    last_ = start + (stop - start) / step * step;
    step_ = step;
    cur_ = desc_ ? last_ : first_;
    return {};
  }
  Error Next() override {
    cur_ += desc_ ? -step_ : step_;
    return {};
  }
  // A descending series(1, 5) yields 5 down to 1, and the next step to 0 falls below first_ and
  // ends it.
  bool Eof() override { return desc_ ? cur_ < first_ : cur_ > last_; }
  Error Column(Context& ctx, int n) override {
    // The value 13 stands in for a table whose code throws in the middle of a scan; rows before it
    // are delivered normally.
    if (cur_ == 13) throw std::runtime_error("series: unlucky");
    if (n == 0) ctx.ResultInt64(cur_);
    return {};
  }
  // The rowid equals the value, so a test can filter on rowid and know which row to expect.
  std::expected<int64_t, Error> RowID() override { return cur_; }

 private:
  SeriesLog* log_;
  bool desc_ = false;
  int64_t first_ = 0, last_ = 0, step_ = 1, cur_ = 0;
};

class Series final : public VTab {
 public:
  explicit Series(SeriesLog* log) : log_(log) {}
  Error BestIndex(IndexInfo& info) override {
    // The inputs are recorded before the failure switch and before any output is set, so the log
    // shows what the engine passed in.
    log_->constraints = info.Constraint;
    log_->cost_in = info.EstimatedCost;
    log_->rows_in = info.EstimatedRows;
    if (log_->fail_best_index) return Error::String("series: no plan");
    // Hidden columns 1..3 taken by EQ in this order: start, stop, step.
    int argv = 0;
    std::string str;
    // The outer loop runs over columns, not constraints, so arguments are numbered start, stop,
    // step whatever order the SQL uses. For "stop = 4 AND start = 2", start gets ArgvIndex 1 and
    // stop gets 2, and Filter receives 2;4.
    for (int col = 1; col <= 3; col++) {
      for (size_t i = 0; i < info.Constraint.size(); i++) {
        const IndexConstraint& ct = info.Constraint[i];
        if (ct.Column != col || ct.Op != INDEX_CONSTRAINT_EQ || !ct.Usable) continue;
        // ArgvIndex counts from 1, hence the increment before use; 0 means the constraint is not
        // passed to Filter. Omit is true because the engine's own check would read NULL from the
        // hidden column.
        info.ConstraintUsage[i] = {++argv, true};
        // Column 1 sets bit 1, column 2 bit 2 and column 3 bit 4, so all three together give 7.
        info.IdxNum |= 1 << (col - 1);
        str += (str.empty() ? "" : ",") + std::string(col == 1   ? "start"
                                                      : col == 2 ? "stop"
                                                                 : "step");
        // Only the first usable equality of a column is taken, since Filter expects at most one
        // argument for each.
        break;
      }
    }
    // Just a single term on the value column matches the order the cursor can produce. With any
    // other ORDER BY the flag stays false and the engine sorts.
    if (info.OrderBy.size() == 1 && info.OrderBy[0].Column == 0) {
      info.OrderByConsumed = true;
      if (info.OrderBy[0].Desc) info.IdxNum |= 8;
    }
    info.IdxStr = str;
    // The extra entry makes the list longer than the engine's array, which Save must refuse rather
    // than write.
    if (log_->grow_usage) info.ConstraintUsage.emplace_back();
    // Each argument taken lowers the cost by one, from 10 with none to 7 with all three, so the
    // planner favours plans in which the hidden columns are usable.
    info.EstimatedCost = 10.0 - argv;
    info.EstimatedRows = 10;
    return {};
  }
  std::expected<std::unique_ptr<VTabCursor>, Error> Open() override {
    return std::make_unique<SeriesCursor>(log_);
  }

 private:
  SeriesLog* log_;
};

Error RegisterSeries(Conn& c, SeriesLog* log) {
  // The null create constructor makes the module usable by its name in a query but not in CREATE
  // VIRTUAL TABLE. The lambda keeps the bare log pointer, so the log must live as long as the
  // connection.
  return c.CreateModule<Series>(
      "series", nullptr,
      [log](Conn& conn, std::string_view, std::string_view, std::string_view,
            std::span<const std::string_view>) -> std::expected<std::unique_ptr<Series>, Error> {
        // The schema has to be declared before the constructor returns. HIDDEN columns stay out of
        // SELECT * and take the arguments of series(...) in their declared order.
        if (Error err =
                conn.DeclareVTab("CREATE TABLE x(value, start HIDDEN, stop HIDDEN, step HIDDEN)"))
          return std::unexpected(err);
        return std::make_unique<Series>(log);
      });
}

class SeriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = OpenMemory();
    ASSERT_NE(c_, nullptr);
    ASSERT_FALSE(RegisterSeries(*c_, &log_));
  }
  // Declared before c_ and therefore destroyed after it: tables and cursors released with the
  // connection still hold pointers to this log.
  SeriesLog log_;
  std::unique_ptr<Conn> c_;
};

TEST_F(SeriesTest, ConstraintsReachFilter) {
  struct Case {
    const char* sql;
    const char* want;
    const char* filter;  // idxNum:idxStr:args
  };
  const Case cases[] = {
      {"SELECT value FROM series(1, 10, 3)", "1,4,7,10", "7:start,stop,step:1;10;3;"},
      {"SELECT value FROM series WHERE stop = 4 AND start = 2", "2,3,4", "3:start,stop:2;4;"},
      {"SELECT value FROM series(5, 7) WHERE value > 5", "6,7", "3:start,stop:5;7;"},
      // No usable constraint: the defaults, and Filter gets the empty string.
      {"SELECT count(*) FROM series", "10", "0::"},
  };
  for (const Case& tc : cases) {
    // Each case starts with an empty log, so the check for exactly one entry also shows that the
    // scan ran once. In the third case Series ignores "value > 5"; it scans 5 to 7 and the engine
    // drops the 5.
    log_.filters.clear();
    EXPECT_EQ(Query(*c_, tc.sql), tc.want) << tc.sql;
    ASSERT_EQ(log_.filters.size(), 1u) << tc.sql;
    EXPECT_EQ(log_.filters[0], tc.filter) << tc.sql;
  }
}

TEST_F(SeriesTest, PlanInputsAndConsumedOrder) {
  // Series takes only start and stop here. The rowid condition is not omitted, so the engine tests
  // it on the three rows through RowID.
  EXPECT_EQ(Query(*c_, "SELECT value FROM series(1, 3) WHERE rowid = 2"), "2");
  // The rowid's constraint arrives with column -1.
  EXPECT_TRUE(std::ranges::any_of(log_.constraints, [](const IndexConstraint& ct) {
    return ct.Column == -1 && ct.Op == INDEX_CONSTRAINT_EQ;
  }));
  // The engine's own estimates are what load read.
  EXPECT_GT(log_.cost_in, 1e90);
  EXPECT_EQ(log_.rows_in, 25);

  // A consumed ORDER BY: the rows come in the table's order and the engine
  // adds no sort of its own.
  EXPECT_EQ(Query(*c_, "SELECT value FROM series(1, 5) ORDER BY value DESC"), "5,4,3,2,1");
  const std::string plan =
      Query(*c_, "EXPLAIN QUERY PLAN SELECT value FROM series(1, 5) ORDER BY value DESC");
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  // Index number 11 is 1 for start, 2 for stop and 8 for descending order.
  EXPECT_NE(plan.find("VIRTUAL TABLE INDEX 11:start,stop"), std::string::npos) << plan;
  // A second ORDER BY term is not consumed, and the engine sorts.
  EXPECT_EQ(Query(*c_, "SELECT value FROM series(1, 4) ORDER BY value % 2, value"), "2,4,1,3");
}

TEST_F(SeriesTest, JoinsWithOrdinaryTables) {
  ASSERT_FALSE(c_->Exec("CREATE TABLE t(n INTEGER); INSERT INTO t VALUES (2), (3)"));
  // The stop argument comes from t, so the series is filtered anew for each row of t: two values
  // for n = 2 and three for n = 3.
  EXPECT_EQ(Query(*c_, "SELECT t.n, s.value FROM t, series(1, t.n) AS s ORDER BY 1, 2"),
            "2|1,2|2,3|1,3|2,3|3");
  EXPECT_EQ(Query(*c_, "SELECT n FROM t WHERE n IN (SELECT value FROM series(3, 9, 3))"), "3");
}

TEST_F(SeriesTest, EponymousOnly) {
  // The module exists and answers queries, but having no create constructor it is reported here as
  // unknown.
  const Error err = c_->Exec("CREATE VIRTUAL TABLE s2 USING series");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("no such module: series"), std::string::npos) << err.Text();
}

// A failing Filter, BestIndex or constructor fails the statement with its
// text, leaves no host object behind and the connection usable.
TEST_F(SeriesTest, FailuresReportTheirTextsAndLeaveNothing) {
  EXPECT_EQ(Query(*c_, "SELECT value FROM series(1, 2)"), "1,2");
  // The baseline is taken after a successful query, so handles that the first use of the table
  // creates and keeps are already counted.
  const size_t base = LiveHandles(*c_);

  log_.fail_filter = true;
  EXPECT_EQ(Query(*c_, "SELECT value FROM series(1, 2)"),
            "error: sqlite3: SQL logic error: series: filter refused");
  log_.fail_filter = false;
  // Step 0 fails with both a code and a text: the engine's wording for RANGE comes first and the
  // table's own message follows it.
  auto rows = Rows(*c_, "SELECT value FROM series(1, 2, 0)");
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().Is(ErrorCode::RANGE)) << rows.error().Text();
  EXPECT_EQ(rows.error().Text(),
            "sqlite3: column index out of range: series: step must be positive");
  // Step -1 fails with a bare code. vtabError then stores no message, and the statement shows only
  // the engine's wording for that code.
  rows = Rows(*c_, "SELECT value FROM series(1, 2, -1)");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Text(), "sqlite3: access permission denied");

  log_.fail_best_index = true;
  // BestIndex runs while the statement is prepared, so its failure appears at Prepare and no
  // cursor is ever opened.
  auto planned = c_->Prepare("SELECT value FROM series(1, 2)");
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().Text(), "sqlite3: SQL logic error: series: no plan");
  log_.fail_best_index = false;
  log_.grow_usage = true;
  planned = c_->Prepare("SELECT value FROM series(1, 2)");
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().Text(),
            "sqlite3: SQL logic error: BestIndex changed the length of ConstraintUsage");
  log_.grow_usage = false;

  // An exception from the table is its error.
  EXPECT_EQ(Query(*c_, "SELECT value FROM series(12, 14)"),
            "error: sqlite3: SQL logic error: series: unlucky");

  // The count is back at the baseline after failures in Filter, BestIndex and Column, so none of
  // them left a cursor entry behind.
  EXPECT_EQ(LiveHandles(*c_), base);
  EXPECT_EQ(Query(*c_, "SELECT value FROM series(1, 2)"), "1,2");
}

// ---- A writable key-value table ----

struct KVStore {
  // Ordered by rowid, which gives the cursor its scan order and lets Update find the largest rowid
  // at the end.
  std::map<int64_t, std::pair<std::string, std::string>> rows;  // rowid -> (k, v)
  // Copies of rows at Begin and at each savepoint level.
  std::vector<std::map<int64_t, std::pair<std::string, std::string>>> saved;
  std::vector<std::string> log;
  std::string name;
  std::string bad;       // Integrity reports this as a problem when set
  bool corrupt = false;  // Integrity fails with CORRUPT_VTAB
  bool fail_destroy = false;
  bool fail_sync = false;
  // Raised by the KV constructor and lowered by Close, so it returns to 0 only if each object was
  // closed exactly once.
  int live = 0;  // table objects not yet closed
  int cursors = 0;
};

// Walks the rows by rowid, so rows changed during the scan do not upset it.
class KVCursor final : public VTabCursor, public VTabCloser {
 public:
  explicit KVCursor(KVStore* s) : s_(s) { s_->cursors++; }
  Error Close() override {
    s_->cursors--;
    return {};
  }
  Error Filter(int idxNum, std::string_view idxStr, std::span<const Value> args) override {
    // A cursor can be filtered more than once, so the search text of an earlier scan must not
    // carry over into a full scan.
    key_.clear();
    if (idxNum == 1) {
      key_ = std::string(args[0].RawText());
      s_->log.push_back("filter " + std::string(idxStr) + " " + key_);
    }
    Seek(s_->rows.begin());
    return {};
  }
  Error Next() override {
    // The scan continues from the rowid, not from a kept iterator. If the current row 2 has been
    // deleted meanwhile, upper_bound(2) still finds row 3, where an iterator to row 2 would be
    // invalid.
    Seek(s_->rows.upper_bound(id_));
    return {};
  }
  bool Eof() override { return eof_; }
  Error Column(Context& ctx, int n) override {
    // at throws when the row is gone, and the guard around the callback turns that into the
    // statement's error.
    const auto& row = s_->rows.at(id_);
    if (n == 0) ctx.ResultText(row.first);
    if (n == 1) ctx.ResultText(row.second);
    return {};
  }
  std::expected<int64_t, Error> RowID() override { return id_; }

 private:
  // Moves from it to the first row whose v contains key_, or to the end; an empty key_ accepts
  // every row. Only the rowid is remembered, and at the end id_ keeps its old value, which is not
  // to be read once eof_ is set.
  void Seek(std::map<int64_t, std::pair<std::string, std::string>>::iterator it) {
    while (!key_.empty() && it != s_->rows.end() &&
           it->second.second.find(key_) == std::string::npos)
      ++it;
    eof_ = it == s_->rows.end();
    if (!eof_) id_ = it->first;
  }
  KVStore* s_;
  int64_t id_ = 0;
  bool eof_ = true;
  std::string key_;
};

// A table offering the optional capabilities, with its data held entirely in the KVStore. The
// object can thus be closed and constructed again for the same store without losing rows. Both
// pointers are borrowed.
class KV final : public VTab,
                 public VTabUpdater,
                 public VTabDestroyer,
                 public VTabRenamer,
                 public VTabOverloader,
                 public VTabChecker,
                 public VTabSavepointer,
                 public VTabCloser {
 public:
  KV(KVStore* s, Conn* c) : s_(s), c_(c) { s_->live++; }
  Error Close() override {
    s_->live--;
    return {};
  }

  Error BestIndex(IndexInfo& info) override {
    // kvhas(v, 'x') arrives as a constraint of the overload's operator: the
    // scan filters on it, so the function need not run.
    for (size_t i = 0; i < info.Constraint.size(); i++) {
      const IndexConstraint& ct = info.Constraint[i];
      // Column 1 is v. Constraints that do not match are left untouched, so the engine checks them
      // itself on each row.
      if (ct.Op == kHasOp && ct.Column == 1 && ct.Usable) {
        info.ConstraintUsage[i] = {1, true};
        info.IdxNum = 1;
        info.IdxStr = "has";
        // The low cost makes this plan win over a full scan, for which the engine's own high
        // estimate is left in place.
        info.EstimatedCost = 1;
        s_->log.push_back("plan has");
      }
    }
    return {};
  }
  std::expected<std::unique_ptr<VTabCursor>, Error> Open() override {
    return std::make_unique<KVCursor>(s_);
  }

  std::expected<int64_t, Error> Update(std::span<const Value> args) override {
    // A single argument is a delete of that rowid. Otherwise args holds the old rowid (NULL for an
    // insert), the new rowid, then k and v.
    if (args.size() == 1) {
      s_->rows.erase(args[0].Int64());
      return 0;
    }
    if (args[0].Type() == Datatype::NULL_)
      s_->log.push_back("conflict " + std::to_string(c_->VTabOnConflict()));
    const std::string k(args[2].RawText()), v(args[3].RawText());
    // This check and the duplicate check come before any change to the rows, so a refused
    // statement leaves the store as it was.
    if (k == "bad") return std::unexpected(Error::String("kv: bad key"));
    for (const auto& [id, row] : s_->rows) {
      // An update may keep its own key: a row with the same k counts as a duplicate only if this
      // is an insert or the row's id differs from the old rowid.
      if (row.first == k && (args[0].Type() == Datatype::NULL_ || id != args[0].Int64()))
        return std::unexpected(
            Error::Wrap("kv: duplicate key " + k, ExtendedErrorCode::CONSTRAINT_VTAB));
    }
    int64_t id;
    if (args[0].Type() == Datatype::NULL_) {
      // An insert without a rowid gets the largest one plus 1, or 1 in an empty store; after
      // rowids 1 and 2 it is 3.
      id = args[1].Type() == Datatype::NULL_ ? (s_->rows.empty() ? 1 : s_->rows.rbegin()->first + 1)
                                             : args[1].Int64();
    } else {
      // The old entry goes first, because the update may change the rowid; otherwise moving row 2
      // to 20 would leave both.
      s_->rows.erase(args[0].Int64());
      id = args[1].Int64();
    }
    s_->rows[id] = {k, v};
    // The callback passes this value to the engine as the rowid, which is how LastInsertRowID
    // learns of one chosen here.
    return id;
  }

  Error Destroy() override {
    s_->log.push_back("destroy");
    // The failure comes before the rows are cleared, so a refused DROP leaves the data readable.
    if (s_->fail_destroy) return Error::Wrap("kv: cannot destroy", ErrorCode::BUSY);
    s_->rows.clear();
    return {};
  }

  Error Rename(std::string_view newName) override {
    s_->log.push_back("rename " + std::string(newName));
    // The attempt is logged but the stored name stays the old one when the rename is refused.
    if (newName == "forbidden") return Error::String("kv: name refused");
    s_->name = std::string(newName);
    return {};
  }

  // Distinct from INDEX_CONSTRAINT_FUNCTION itself, so BestIndex can recognize the constraints
  // that come from kvhas.
  static constexpr IndexConstraintOp kHasOp =
      static_cast<IndexConstraintOp>(INDEX_CONSTRAINT_FUNCTION + 1);
  // The operator in the result decides what the engine does: 0 keeps the ordinary function, 1 only
  // replaces it, and kHasOp also offers the call to BestIndex as a constraint.
  std::pair<ScalarFunction, IndexConstraintOp> FindFunction(int nArg,
                                                            std::string_view name) override {
    s_->log.push_back("find " + std::string(name) + "/" + std::to_string(nArg));
    if (name == "upper" && nArg == 1)
      return {[](Context& ctx, std::span<const Value> args) {
                // The prefix shows in a result that this version ran and not the built-in upper.
                ctx.ResultText("kv:" + std::string(args[0].RawText()));
              },
              static_cast<IndexConstraintOp>(1)};
    if (name == "kvhas" && nArg == 2)
      return {[](Context& ctx, std::span<const Value> args) {
                ctx.ResultInt(args[0].RawText().find(args[1].RawText()) != std::string_view::npos);
              },
              kHasOp};
    return {};
  }

  Error Integrity(std::string_view schema, std::string_view table, int flags) override {
    s_->log.push_back("integrity " + std::string(schema) + "." + std::string(table) + " " +
                      std::to_string(flags));
    // Tested before bad, so a coded failure wins when both are set.
    if (s_->corrupt) return Error::Wrap("kv: store unreadable", ExtendedErrorCode::CORRUPT_VTAB);
    if (!s_->bad.empty()) return Error::String(s_->bad);
    return {};
  }

  // The copy goes on top of whatever is saved; with nothing saved it becomes entry 0, the one
  // Rollback restores.
  Error Begin() override { return Note("begin", s_->saved.size() + 1); }
  Error Sync() override {
    s_->log.push_back("sync");
    if (s_->fail_sync) return Error::String("kv: sync failed");
    return {};
  }
  Error Commit() override {
    s_->log.push_back("commit");
    s_->saved.clear();
    return {};
  }
  Error Rollback() override {
    s_->log.push_back("rollback");
    // The front entry is the copy made at Begin, so a rollback undoes the savepoints' changes as
    // well.
    if (!s_->saved.empty()) s_->rows = s_->saved.front();
    s_->saved.clear();
    return {};
  }
  // Savepoint i keeps the rows as they were at level i + 1 of saved.
  Error Savepoint(int id) override {
    // Savepoint 0 asks for a list of two: entry 0 stays the copy from Begin and the current rows
    // become entry 1.
    return Note("savepoint " + std::to_string(id), static_cast<size_t>(id) + 2);
  }
  Error Release(int id) override {
    s_->log.push_back("release " + std::to_string(id));
    // Drops the copies of savepoint id and of those nested in it; for id 0 just the copy from
    // Begin remains. The min matters because resize would otherwise lengthen a shorter list with
    // empty maps.
    s_->saved.resize(std::min(s_->saved.size(), static_cast<size_t>(id) + 1));
    return {};
  }
  Error RollbackTo(int id) override {
    s_->log.push_back("rollback_to " + std::to_string(id));
    const size_t level = static_cast<size_t>(id) + 1;
    // A savepoint without a saved copy leaves the rows alone. Otherwise its own copy is kept and
    // only deeper ones are dropped, because the savepoint stays open and can be rolled back to
    // again.
    if (level < s_->saved.size()) {
      s_->rows = s_->saved[level];
      s_->saved.resize(level + 1);
    }
    return {};
  }

 private:
  // Records a new level of saved rows, making the list levels long.
  Error Note(const std::string& what, size_t levels) {
    s_->log.push_back(what);
    // Cuts off copies left from deeper or equal levels before the new one is added, so that its
    // index is levels - 1.
    s_->saved.resize(levels - 1);
    s_->saved.push_back(s_->rows);
    return {};
  }
  KVStore* s_;
  Conn* c_;
};

struct KVArgs {
  std::string module, schema, table;
  std::vector<std::string> args;
  int constructed = 0;
};

Error RegisterKV(Conn& c, KVStore* store, KVArgs* seen) {
  auto ctor =
      [store, seen](
          Conn& conn, std::string_view module, std::string_view schema, std::string_view table,
          std::span<const std::string_view> args) -> std::expected<std::unique_ptr<KV>, Error> {
    seen->module = module;
    seen->schema = schema;
    seen->table = table;
    // The views point into the engine's strings and hold only during the constructor call, so they
    // are copied for the checks that follow it.
    seen->args.assign(args.begin(), args.end());
    seen->constructed++;
    // The first module argument selects a way to fail, which lets plain SQL reach each error path
    // of a constructor.
    if (!args.empty() && args[0] == "fail")
      return std::unexpected(Error::String("kv: cannot open the store"));
    if (!args.empty() && args[0] == "throw") throw std::runtime_error("kv: constructor threw");
    // The constructor succeeds here without declaring a schema. The engine must then reject a
    // table object that already exists, and that object has to be released again.
    if (!args.empty() && args[0] == "undeclared") return std::make_unique<KV>(store, &conn);
    const bool broken = !args.empty() && args[0] == "badschema";
    if (Error err =
            conn.DeclareVTab(broken ? "CREATE TABLE x(k" : "CREATE TABLE x(k TEXT, v TEXT)"))
      return std::unexpected(err);
    // Like the schema, this can be set only while the constructor runs. It tells SQLite that
    // Update takes account of the statement's conflict mode.
    if (Error err = conn.VTabConfig(VTAB_CONSTRAINT_SUPPORT, 1)) return std::unexpected(err);
    store->name = table;
    return std::make_unique<KV>(store, &conn);
  };
  // The same constructor serves as create and as connect, so the arguments seen and the
  // constructed count cover both.
  return c.CreateModule<KV>("kv", ctor, ctor);
}

class KVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = OpenMemory();
    ASSERT_NE(c_, nullptr);
    // An ordinary kvhas must exist for SQL that names it to be accepted. Its answer, -1, counts as
    // true, so a filter that used it would let all rows through.
    ASSERT_FALSE(
        c_->CreateFunction("kvhas", 2, DETERMINISTIC,
                           [](Context& ctx, std::span<const Value>) { ctx.ResultInt(-1); }));
    ASSERT_FALSE(RegisterKV(*c_, &store_, &seen_));
    // Taken after the function and module are registered but before the table exists, so the count
    // should return to this value once the table is dropped.
    base_ = LiveHandles(*c_);
    ASSERT_FALSE(c_->Exec("CREATE VIRTUAL TABLE kv USING kv(one, 'two, three', (4, 5))"));
  }
  // The store and seen_ come before c_ so that they outlive it; closing the connection still calls
  // into objects that point to the store.
  KVStore store_;
  KVArgs seen_;
  size_t base_ = 0;
  std::unique_ptr<Conn> c_;
};

TEST_F(KVTest, ConstructorSeesItsArguments) {
  EXPECT_EQ(seen_.module, "kv");
  EXPECT_EQ(seen_.schema, "main");
  EXPECT_EQ(seen_.table, "kv");
  // Module arguments arrive as raw SQL text: quotes are kept, and commas inside quotes or
  // parentheses do not split an argument.
  EXPECT_EQ(seen_.args, (std::vector<std::string>{"one", "'two, three'", "(4, 5)"}));
  EXPECT_EQ(store_.live, 1);
}

TEST_F(KVTest, RowChanges) {
  ASSERT_FALSE(c_->Exec("INSERT INTO kv VALUES ('a', 'apple'), ('b', 'banana')"));
  // Two automatic rowids from an empty store, 1 and 2.
  EXPECT_EQ(c_->LastInsertRowID(), 2);
  ASSERT_FALSE(c_->Exec("INSERT INTO kv(rowid, k, v) VALUES (10, 'c', 'cherry')"));
  ASSERT_FALSE(c_->Exec("UPDATE kv SET v = 'avocado' WHERE k = 'a'"));
  ASSERT_FALSE(c_->Exec("UPDATE kv SET rowid = 20 WHERE k = 'b'"));
  ASSERT_FALSE(c_->Exec("DELETE FROM kv WHERE k = 'c'"));
  EXPECT_EQ(Query(*c_, "SELECT rowid, k, v FROM kv"), "1|a|avocado,20|b|banana");

  // Errors reach the statement with their texts and codes.
  Error err = c_->Exec("INSERT INTO kv VALUES ('bad', 'x')");
  EXPECT_EQ(err.Text(), "sqlite3: SQL logic error: kv: bad key");
  err = c_->Exec("INSERT INTO kv VALUES ('a', 'again')");
  // The extended code survives the way through the engine, while the text begins with the wording
  // for the primary code.
  EXPECT_TRUE(err.Is(ExtendedErrorCode::CONSTRAINT_VTAB)) << err.Text();
  EXPECT_EQ(err.Text(), "sqlite3: constraint failed: kv: duplicate key a");
  EXPECT_EQ(Query(*c_, "SELECT count(*) FROM kv"), "2");

  // The statement's conflict mode, as Update sees it.
  store_.log.clear();
  ASSERT_FALSE(
      c_->Exec("INSERT OR REPLACE INTO kv VALUES ('r', '1'); INSERT INTO kv VALUES ('s', '2')"));
  // The log also holds the transaction calls of both statements, which are removed to leave just
  // the conflict modes: 5 for OR REPLACE and 4 for a plain INSERT.
  std::erase_if(store_.log, [](const std::string& e) { return !e.starts_with("conflict"); });
  EXPECT_EQ(store_.log, (std::vector<std::string>{"conflict 5", "conflict 4"}));
}

TEST_F(KVTest, JoinWithOrdinaryTable) {
  ASSERT_FALSE(c_->Exec("INSERT INTO kv VALUES ('a', 'apple'), ('b', 'banana'), ('c', 'cherry')"));
  ASSERT_FALSE(c_->Exec("CREATE TABLE pick(k TEXT); INSERT INTO pick VALUES ('c'), ('a')"));
  // KV takes no constraint on k, so the engine itself compares the keys while it scans the table.
  EXPECT_EQ(Query(*c_, "SELECT pick.k, kv.v FROM pick JOIN kv USING (k) ORDER BY pick.k"),
            "a|apple,c|cherry");
  ASSERT_FALSE(c_->Exec("CREATE TABLE copy AS SELECT * FROM kv WHERE k <> 'b'"));
  EXPECT_EQ(Query(*c_, "SELECT group_concat(k) FROM copy"), "a,c");
}

TEST_F(KVTest, TransactionsAndSavepoints) {
  // Even a single statement outside a transaction takes the table through Begin, Sync and Commit.
  ASSERT_FALSE(c_->Exec("INSERT INTO kv VALUES ('a', '1')"));
  EXPECT_TRUE(Contains(store_.log, "begin"));
  EXPECT_TRUE(Contains(store_.log, "sync"));
  EXPECT_TRUE(Contains(store_.log, "commit"));

  store_.log.clear();
  ASSERT_FALSE(c_->Exec("BEGIN; INSERT INTO kv VALUES ('b', '2'); ROLLBACK"));
  ASSERT_FALSE(store_.log.empty());
  EXPECT_EQ(store_.log.front(), "begin");
  EXPECT_EQ(store_.log.back(), "rollback");
  EXPECT_FALSE(Contains(store_.log, "commit"));
  EXPECT_EQ(Query(*c_, "SELECT k FROM kv"), "a");

  store_.log.clear();
  ASSERT_FALSE(c_->Exec(
      "BEGIN; INSERT INTO kv VALUES ('b', '2'); SAVEPOINT s1; INSERT INTO kv VALUES ('c', '3');"
      "ROLLBACK TO s1; INSERT INTO kv VALUES ('d', '4'); RELEASE s1; COMMIT"));
  // Row b was added before s1 and survives the rollback to it, c was added after s1 and is lost,
  // and d comes later and is committed.
  EXPECT_EQ(Query(*c_, "SELECT group_concat(k) FROM kv"), "a,b,d");
  EXPECT_TRUE(std::ranges::any_of(store_.log,
                                  [](const std::string& e) { return e.starts_with("savepoint"); }));
  EXPECT_TRUE(std::ranges::any_of(
      store_.log, [](const std::string& e) { return e.starts_with("rollback_to"); }));
  EXPECT_TRUE(Contains(store_.log, "commit"));

  // A failing Sync aborts the commit, and the table rolls back.
  store_.fail_sync = true;
  const Error err = c_->Exec("BEGIN; INSERT INTO kv VALUES ('e', '5'); COMMIT");
  EXPECT_NE(err.Text().find("kv: sync failed"), std::string::npos) << err.Text();
  store_.fail_sync = false;
  (void)c_->Exec("ROLLBACK");
  // Row e was written before the commit failed, so its absence shows that the copy from Begin was
  // restored. The explicit ROLLBACK ignores its result because the failed commit may already have
  // ended the transaction.
  EXPECT_EQ(Query(*c_, "SELECT group_concat(k) FROM kv"), "a,b,d");
}

TEST_F(KVTest, RenameAndDrop) {
  ASSERT_FALSE(c_->Exec("INSERT INTO kv VALUES ('a', '1')"));
  ASSERT_FALSE(c_->Exec("ALTER TABLE kv RENAME TO kv2"));
  EXPECT_EQ(store_.name, "kv2");
  EXPECT_EQ(Query(*c_, "SELECT k FROM kv2"), "a");

  const Error refused = c_->Exec("ALTER TABLE kv2 RENAME TO forbidden");
  EXPECT_NE(refused.Text().find("kv: name refused"), std::string::npos) << refused.Text();
  EXPECT_EQ(Query(*c_, "SELECT k FROM kv2"), "a");

  // A failing Destroy fails the DROP and keeps the table as it was.
  store_.fail_destroy = true;
  const Error busy = c_->Exec("DROP TABLE kv2");
  EXPECT_TRUE(busy.Is(ErrorCode::BUSY)) << busy.Text();
  // The query goes through the same table object and record as before, which the failed Destroy
  // must have left in place.
  EXPECT_EQ(Query(*c_, "SELECT k FROM kv2"), "a");
  EXPECT_EQ(store_.live, 1);

  store_.fail_destroy = false;
  store_.log.clear();
  ASSERT_FALSE(c_->Exec("DROP TABLE kv2"));
  EXPECT_TRUE(Contains(store_.log, "destroy"));
  EXPECT_TRUE(store_.rows.empty());
  // Destroy itself does not lower live; the count reaches 0 because the object is closed when its
  // handle is released afterwards.
  EXPECT_EQ(store_.live, 0);
  EXPECT_EQ(store_.cursors, 0);
  EXPECT_EQ(LiveHandles(*c_), base_);
  EXPECT_NE(Query(*c_, "SELECT * FROM kv2").find("no such table"), std::string::npos);
}

TEST_F(KVTest, IntegrityCheck) {
  EXPECT_EQ(Query(*c_, "PRAGMA integrity_check"), "ok");
  // The trailing number is the flags argument: 0 for integrity_check and 1 for quick_check.
  EXPECT_TRUE(Contains(store_.log, "integrity main.kv 0"));
  EXPECT_EQ(Query(*c_, "PRAGMA quick_check"), "ok");
  EXPECT_TRUE(Contains(store_.log, "integrity main.kv 1"));

  // A plain error is a finding, reported as a line of the result.
  store_.bad = "kv: row 7 has no key";
  EXPECT_EQ(Query(*c_, "PRAGMA integrity_check"), "kv: row 7 has no key");
  // An error with a code fails the pragma.
  store_.corrupt = true;
  // The finding in bad is still set, so this also shows that the coded error takes precedence and
  // turns a result line into a failure.
  auto rows = Rows(*c_, "PRAGMA integrity_check");
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().Is(ExtendedErrorCode::CORRUPT_VTAB)) << rows.error().Text();
}

TEST_F(KVTest, OverloadedFunctions) {
  ASSERT_FALSE(c_->Exec("INSERT INTO kv VALUES ('a', 'apple'), ('b', 'Banana')"));
  // The overload applies only where the first argument is a column of the virtual table, so
  // upper('x') still runs the built-in function.
  EXPECT_EQ(Query(*c_, "SELECT upper(v), upper('x') FROM kv WHERE k = 'a'"), "kv:apple|X");
  // Operator 0 keeps the ordinary function.
  EXPECT_EQ(Query(*c_, "SELECT lower(v) FROM kv WHERE k = 'b'"), "banana");
  EXPECT_TRUE(Contains(store_.log, "find lower/1"));

  // An operator at or above INDEX_CONSTRAINT_FUNCTION is offered to
  // BestIndex, which takes it over: the registered kvhas (which answers -1)
  // never runs.
  store_.log.clear();
  // Only "Banana" contains the text. Had the registered function decided, its -1 would have let
  // row a through as well.
  EXPECT_EQ(Query(*c_, "SELECT k FROM kv WHERE kvhas(v, 'nan')"), "b");
  EXPECT_TRUE(Contains(store_.log, "plan has"));
  EXPECT_TRUE(Contains(store_.log, "filter has nan"));
  // The overload itself, when it is called as a function.
  EXPECT_EQ(Query(*c_, "SELECT k, kvhas(v, 'pp') FROM kv"), "a|1,b|0");

  // Functions handed out live with the table and go with it.
  ASSERT_FALSE(c_->Exec("DROP TABLE kv"));
  // Each lookup that returned a function added a handle of its own; all of them must be gone along
  // with the table.
  EXPECT_EQ(LiveHandles(*c_), base_);
}

TEST_F(KVTest, ConstructorFailures) {
  struct Case {
    const char* sql;
    const char* want;  // in the error's text
  };
  const Case cases[] = {
      {"CREATE VIRTUAL TABLE f1 USING kv(fail)", "kv: cannot open the store"},
      {"CREATE VIRTUAL TABLE f2 USING kv(throw)", "kv: constructor threw"},
      {"CREATE VIRTUAL TABLE f3 USING kv(undeclared)", "did not declare schema"},
      {"CREATE VIRTUAL TABLE f4 USING kv(badschema)", "incomplete input"},
  };
  for (const Case& tc : cases) {
    const Error err = c_->Exec(tc.sql);
    ASSERT_TRUE(err) << tc.sql;
    EXPECT_NE(err.Text().find(tc.want), std::string::npos) << err.Text();
    // The failed statement may also have disconnected kv (the engine then
    // reconnects it when it is next used): what is left is kv's object at
    // most.
    EXPECT_LE(store_.live, 1) << tc.sql;
    // Allows one handle for each object still open and nothing more, whichever constructor failure
    // came before and whether or not kv is connected at this moment.
    EXPECT_EQ(LiveHandles(*c_), base_ + static_cast<size_t>(store_.live)) << tc.sql;
  }
  // Declaring a schema outside a constructor is refused.
  EXPECT_TRUE(c_->DeclareVTab("CREATE TABLE x(a)").Is(ErrorCode::MISUSE));
  EXPECT_TRUE(c_->VTabConfig(VTAB_INNOCUOUS).Is(ErrorCode::MISUSE));
  // After four failed constructors and two refused calls, the original table must still accept and
  // return rows.
  ASSERT_FALSE(c_->Exec("INSERT INTO kv VALUES ('a', '1')"));
  EXPECT_EQ(Query(*c_, "SELECT k FROM kv"), "a");
}

// A table keeps the module it was connected with; the replaced module's
// registration goes once the table does.
TEST_F(KVTest, ReplaceModuleWhileInUse) {
  ASSERT_FALSE(c_->Exec("INSERT INTO kv VALUES ('a', '1')"));
  // The table created in SetUp still uses the first registration, so for now both are alive.
  ASSERT_FALSE(RegisterKV(*c_, &store_, &seen_));
  EXPECT_EQ(Query(*c_, "SELECT k FROM kv"), "a");
  ASSERT_FALSE(c_->Exec("DROP TABLE kv"));
  // The baseline counted one registration, and one is left: the new one. The first went when its
  // last table was dropped.
  EXPECT_EQ(LiveHandles(*c_), base_);
  ASSERT_FALSE(c_->Exec("CREATE VIRTUAL TABLE kv3 USING kv"));
  EXPECT_EQ(seen_.table, "kv3");
}

TEST_F(KVTest, CloseReleasesEverything) {
  ASSERT_FALSE(c_->Exec("INSERT INTO kv VALUES ('a', 'apple')"));
  // Calling the overload leaves a function handle with the table, so Close has that to release as
  // well as the table.
  EXPECT_EQ(Query(*c_, "SELECT upper(v) FROM kv"), "kv:apple");
  ASSERT_FALSE(c_->Close());
  EXPECT_EQ(store_.live, 0);
  EXPECT_EQ(store_.cursors, 0);
}

TEST(VTabModule, Registration) {
  auto c = OpenMemory();
  ASSERT_NE(c, nullptr);
  KVStore store;
  KVArgs seen;
  const size_t base = LiveHandles(*c);
  ASSERT_FALSE(RegisterKV(*c, &store, &seen));
  EXPECT_EQ(LiveHandles(*c), base + 1);
  // Replacing releases the old registration; removing releases the new one.
  ASSERT_FALSE(RegisterKV(*c, &store, &seen));
  EXPECT_EQ(LiveHandles(*c), base + 1);
  // Without constructors no handle is made and 0 is passed to the engine, which removes the module
  // of that name.
  ASSERT_FALSE(c->CreateModule<KV>("kv", nullptr, nullptr));
  EXPECT_EQ(LiveHandles(*c), base);
  EXPECT_NE(c->Exec("CREATE VIRTUAL TABLE t USING kv").Text().find("no such module"),
            std::string::npos);

  struct Case {
    const char* name;
    bool with_connect;
  };
  // Both cases are refused before a handle is added: an empty name, and a create constructor
  // without a connect one. The constructors only return an error because they are not expected to
  // run.
  for (const Case& tc : {Case{"", true}, Case{"kv", false}}) {
    const Error err = c->CreateModule<KV>(
        tc.name,
        [](Conn&, std::string_view, std::string_view, std::string_view,
           std::span<const std::string_view>) -> std::expected<std::unique_ptr<KV>, Error> {
          return std::unexpected(Error::String("unused"));
        },
        tc.with_connect
            ? VTabConstructor<KV>([](Conn&, std::string_view, std::string_view, std::string_view,
                                     std::span<const std::string_view>)
                                      -> std::expected<std::unique_ptr<KV>, Error> {
                return std::unexpected(Error::String("unused"));
              })
            : nullptr);
    EXPECT_TRUE(err.Is(ErrorCode::MISUSE)) << err.Text();
  }
  EXPECT_EQ(LiveHandles(*c), base);
}

TEST(ErrorJoin, TextsAndMatching) {
  // Members without an error are skipped, so joining nothing but those gives no error. This is
  // what lets the planning callback join its two results unconditionally.
  EXPECT_FALSE(Error::Join({Error(), Error()}));
  const Error one = Error::String("sqlite3: one");
  EXPECT_TRUE(Error::Join({Error(), one}).Is(one));
  const Error both =
      Error::Join({Error::String("first"), Error::Wrap("second", ExtendedErrorCode::BUSY_TIMEOUT)});
  EXPECT_EQ(both.Text(), "first\nsecond");
  // An extended code also matches its primary code, and the match is found although the coded
  // member comes second.
  EXPECT_TRUE(both.Is(ErrorCode::BUSY));
  EXPECT_TRUE(both.Is(ExtendedErrorCode::BUSY_TIMEOUT));
  // A member with only a text carries no code and does not count as the general ERROR.
  EXPECT_FALSE(both.Is(ErrorCode::ERROR));
  EXPECT_EQ(both.As<ExtendedErrorCode>(), ExtendedErrorCode::BUSY_TIMEOUT);
  // The first member with a code gives it.
  const Error two = Error::Join({Error(ErrorCode::LOCKED), Error(ErrorCode::BUSY)});
  EXPECT_EQ(two.As<ErrorCode>(), ErrorCode::LOCKED);
  // The result is the number of LOCKED, 6: a code found among the members goes before the default
  // passed in.
  EXPECT_EQ(internal::errorCode(two, ErrorCode::ERROR).second, 6);
}

}  // namespace
}  // namespace orvak
