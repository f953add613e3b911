#include "orvak/conn.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "orvak/context.h"
#include "orvak/stmt.h"
#include "orvak/value.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

std::unique_ptr<Conn> OpenOrDie(std::string_view name, const OpenOptions& options = {}) {
  auto c = Conn::Open(name, options);
  if (!c) ADD_FAILURE() << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

// Whether a one-row query finds its row: lets these tests check values
// through SQL alone.
bool Holds(Conn& c, std::string_view sql) {
  auto p = c.Prepare(sql);
  if (!p || !p->stmt) {
    ADD_FAILURE() << sql << ": " << (p ? "no statement" : p.error().Text());
    return false;
  }
  const bool row = p->stmt->Step();
  EXPECT_FALSE(p->stmt->Err()) << p->stmt->Err().Text();
  return row;
}

TEST(OpenTest, PragmaParametersRunInOrderAfterTheOpen) {
  auto c = OpenOrDie(
      "file::memory:?_pragma=user_version(7)&_pragma=application_id%3D42"
      "&other=a;b");
  ASSERT_TRUE(c);
  EXPECT_TRUE(Holds(*c, "SELECT 1 FROM pragma_user_version WHERE user_version=7"));
  EXPECT_TRUE(Holds(*c, "SELECT 1 FROM pragma_application_id WHERE application_id=42"));
}

// Each _pragma value runs as exactly one PRAGMA statement. A value holding
// more than one statement or a comment, or a pair that cannot be read, fails
// the open before any pragma runs; an escaped semicolon used to run any SQL
// at open, and a bad pair or a trailing comment used to drop pragmas without
// a word.
TEST(OpenTest, PragmaParameterIsExactlyOnePragma) {
  using namespace std::string_view_literals;
  const struct {
    const char* query;
    std::string_view error;  // the open's error text, empty when it opens
    const char* check;       // on success: a query that must find its row
  } cases[] = {
      {"_pragma=foreign_keys(1)%3BCREATE%20TABLE%20injected(x)",
       "sqlite3: invalid _pragma: sqlite3: SQL logic error: not one pragma: "
       "\"_pragma=foreign_keys(1)%3BCREATE%20TABLE%20injected(x)\""sv,
       nullptr},
      {"_pragma=foreign_keys(1);",
       "sqlite3: invalid _pragma: sqlite3: SQL logic error: cannot read "
       "\"_pragma=foreign_keys(1);\""sv,
       nullptr},
      {"_pragma=user_version(1)--&_pragma=application_id(5)",
       "sqlite3: invalid _pragma: sqlite3: SQL logic error: not one pragma: "
       "\"_pragma=user_version(1)--\""sv,
       nullptr},
      {"_pragma=user_version(1)%3B",
       "sqlite3: invalid _pragma: sqlite3: SQL logic error: "
       "not one pragma: \"_pragma=user_version(1)%3B\""sv,
       nullptr},
      {"_pragma=user_version(1)/*x*/&_pragma=application_id(5)",
       "sqlite3: invalid _pragma: sqlite3: SQL logic error: not one pragma: "
       "\"_pragma=user_version(1)/*x*/\""sv,
       nullptr},
      // Nothing runs when a later value is refused.
      {"_pragma=user_version(1)&_pragma=cache_size(-1;2)",
       "sqlite3: invalid _pragma: sqlite3: SQL logic error: cannot read "
       "\"_pragma=cache_size(-1;2)\""sv,
       nullptr},
      {"_pragma=user_version(1)%00%3BCREATE%20TABLE%20injected(x)",
       "sqlite3: invalid _pragma: sqlite3: SQL logic error: not one pragma: "
       "\"_pragma=user_version(1)%00%3BCREATE%20TABLE%20injected(x)\""sv,
       nullptr},
      {"_pragma=user_version%zz",
       "sqlite3: invalid _pragma: sqlite3: SQL logic error: "
       "cannot read \"_pragma=user_version%zz\""sv,
       nullptr},
      {"_pragma=", "sqlite3: invalid _pragma: sqlite3: SQL logic error: near \";\": syntax error"sv,
       nullptr},
      {"_pragma=foreign_keys(1)", {}, "SELECT 1 FROM pragma_foreign_keys WHERE foreign_keys=1"},
      {"_pragma=user_version+%3D+4", {}, "SELECT 1 FROM pragma_user_version WHERE user_version=4"},
      // Quoted text is data: ";" and "--" inside it are neither.
      {"_pragma=table_info('a%3B--b')&_pragma=user_version(5)",
       {},
       "SELECT 1 FROM pragma_user_version WHERE user_version=5"},
  };
  testing::TempDir dir;
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    const std::string path = dir.File(std::to_string(n++).append(".db"));
    std::string uri = "file:";
    uri.append(path).append("?").append(k.query);
    auto c = Conn::Open(uri);
    if (k.error.empty()) {
      ASSERT_TRUE(c) << c.error().Text();
      EXPECT_TRUE(Holds(**c, k.check));
      continue;
    }
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), k.error);
    EXPECT_TRUE(c.error().Unwrap().Is(ErrorCode::ERROR));
    // Nothing ran: no table, no pragma left its mark on the file.
    auto plain = OpenOrDie(path);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(Holds(*plain, "SELECT 1 FROM sqlite_schema"));
    EXPECT_TRUE(Holds(*plain, "SELECT 1 FROM pragma_user_version WHERE user_version=0"));
  }
}

TEST(OpenTest, FailingPragmaFailsTheOpenAndUnwrapsToTheEngineError) {
  auto c = Conn::Open("file::memory:?_pragma=user_version(");
  ASSERT_FALSE(c);
  const Error& err = c.error();
  EXPECT_TRUE(err.Text().starts_with("sqlite3: invalid _pragma: sqlite3: SQL logic error"))
      << err.Text();
  EXPECT_TRUE(err.Unwrap().Is(ErrorCode::ERROR));
  EXPECT_EQ(err.Unwrap().sql(), ";");  // from the token the engine stopped at
}

TEST(OpenTest, EndedContextIsRefusedBeforeAnythingHappens) {
  Interrupt ctx = Interrupt::Cancellable();
  ctx.Cancel();
  auto c = Conn::Open(":memory:", OpenOptions{.interrupt = ctx});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), Error::Kind::kCode);
  EXPECT_TRUE(c.error().Is(ErrorCode::INTERRUPT));
}

TEST(OpenTest, UnopenablePathIsAnErrorValue) {
  auto c = Conn::Open("/nonexistent-dir/x.db");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrorCode::CANTOPEN)) << c.error().Text();
}

TEST(OpenTest, InitialisersRunAfterThePragmasAndCanFailTheOpen) {
  static std::atomic<int> seen_version{-1};
  static std::atomic<bool> fail{false};
  RegisterExtension([](Conn& c) -> Error {
    seen_version = Holds(c, "SELECT 1 FROM pragma_user_version WHERE user_version=3") ? 3 : 0;
    return fail ? Error::String("sqlite3: refused by initialiser") : Error();
  });
  ASSERT_TRUE(OpenOrDie("file::memory:?_pragma=user_version(3)"));
  EXPECT_EQ(seen_version, 3);
  fail = true;
  auto c = Conn::Open(":memory:");
  fail = false;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "sqlite3: refused by initialiser");
}

TEST(PrepareTest, TailsAndEmptyTexts) {
  auto c = OpenOrDie(":memory:");
  const struct {
    const char* sql;
    bool statement;
    const char* tail;
  } cases[] = {
      {"SELECT 1; SELECT 2", true, " SELECT 2"},
      {"SELECT 1", true, ""},
      {"-- only a comment", false, ""},
      {"   ", false, ""},
      {"", false, ""},
  };
  for (const auto& k : cases) {
    auto p = c->Prepare(k.sql);
    ASSERT_TRUE(p) << k.sql << ": " << p.error().Text();
    EXPECT_EQ(p->stmt != nullptr, k.statement) << k.sql;
    EXPECT_EQ(p->tail, k.tail) << k.sql;
    if (p->stmt) {
      EXPECT_EQ(p->stmt->SQL(), k.sql);
    }
  }
}

TEST(PrepareTest, SyntaxErrorPointsAtTheOffendingToken) {
  auto c = OpenOrDie(":memory:");
  auto p = c->Prepare("SELECT * FORM t");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().sql(), "FORM t");
  EXPECT_EQ(p.error().Text(), "sqlite3: SQL logic error: near \"FORM\": syntax error");
}

TEST(PrepareTest, OversizedTextIsTooBig) {
  auto c = OpenOrDie(":memory:");
  const std::string huge(1000000001, ' ');
  auto p = c->Prepare(huge);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), Error::Kind::kCode);
  EXPECT_EQ(p.error().Text(), "sqlite3: string or blob too big");
}

TEST(CloseTest, RefusedWhileAStatementIsOpenThenSucceeds) {
  auto c = OpenOrDie(":memory:");
  auto p = c->Prepare("SELECT 1");
  ASSERT_TRUE(p && p->stmt);
  const Error busy = c->Close();
  EXPECT_TRUE(busy.Is(ErrorCode::BUSY)) << busy.Text();
  EXPECT_TRUE(Holds(*c, "SELECT 1"));  // still usable
  EXPECT_FALSE(p->stmt->Close());
  EXPECT_FALSE(c->Close());
  EXPECT_FALSE(c->Close());  // twice is harmless
  const Error closed = c->Exec("SELECT 1");
  EXPECT_TRUE(closed.Is(ErrorCode::MISUSE)) << closed.Text();
}

TEST(CloseTest, DestroyingAConnectionWithOpenStatementsFinalizesThem) {
  auto c = OpenOrDie(":memory:");
  auto p = c->Prepare("SELECT 1");
  ASSERT_TRUE(p && p->stmt);
  c.reset();
  EXPECT_FALSE(p->stmt->Close());  // already finalized: nothing to do
}

TEST(InterruptTest, EndedContextRefusesCallsWithoutTheEngine) {
  auto c = OpenOrDie(":memory:");
  auto p = c->Prepare("SELECT 1");
  Interrupt ctx = Interrupt::Cancellable();
  c->SetInterrupt(ctx);
  ctx.Cancel();
  EXPECT_EQ(c->Exec("SELECT 1").kind(), Error::Kind::kCode);
  EXPECT_TRUE(c->Exec("SELECT 1").Is(ErrorCode::INTERRUPT));
  EXPECT_TRUE(c->Prepare("SELECT 1").error().Is(ErrorCode::INTERRUPT));
  EXPECT_FALSE(p->stmt->Step());
  EXPECT_TRUE(p->stmt->Err().Is(ErrorCode::INTERRUPT));
  c->SetInterrupt(Interrupt());
  EXPECT_TRUE(Holds(*c, "SELECT 1"));
}

TEST(InterruptTest, CancelFromAnotherThreadStopsARunningStatement) {
  auto c = OpenOrDie(":memory:");
  Interrupt ctx = Interrupt::Cancellable();
  c->SetInterrupt(ctx);
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  const Error err = c->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n) SELECT count(*) FROM n");
  canceller.join();
  EXPECT_TRUE(err.Is(ErrorCode::INTERRUPT)) << err.Text();
}

TEST(InterruptTest, DeadlineEndsTheContext) {
  auto c = OpenOrDie(":memory:");
  c->SetInterrupt(Interrupt::WithDeadline(Interrupt::Clock::now() + std::chrono::milliseconds(20)));
  const Error err = c->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n) SELECT count(*) FROM n");
  EXPECT_TRUE(err.Is(ErrorCode::INTERRUPT)) << err.Text();
  EXPECT_EQ(c->GetInterrupt().Reason().Text(), "sqlite3: interrupt deadline exceeded");
}

// A context that has not ended has no reason; a cancelled one has INTERRUPT
// even before its deadline.
TEST(InterruptTest, ReasonIsEmptyUntilTheContextEnds) {
  Interrupt ctx = Interrupt::WithDeadline(Interrupt::Clock::now() + std::chrono::hours(1));
  EXPECT_TRUE(ctx.Reason().ok());
  EXPECT_FALSE(ctx.Ended());
  ctx.Cancel();
  EXPECT_TRUE(ctx.Reason().Is(ErrorCode::INTERRUPT));
}

struct LogRecord {
  std::mutex mu;
  std::vector<std::pair<ExtendedErrorCode, std::string>> entries;
  LogFunction Fn() {
    return [this](ExtendedErrorCode code, std::string_view msg) {
      std::lock_guard lock(mu);
      entries.emplace_back(code, msg);
    };
  }
};

TEST(ConfigLogTest, ReceivesEngineMessagesUntilRemoved) {
  auto c = OpenOrDie(":memory:");
  LogRecord log;
  ASSERT_FALSE(c->ConfigLog(log.Fn()));
  (void)c->Exec("SELECT * FROM missing");
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].first, static_cast<ExtendedErrorCode>(1));
  EXPECT_NE(log.entries[0].second.find("no such table: missing"), std::string::npos);
  ASSERT_FALSE(c->ConfigLog(nullptr));
  (void)c->Exec("SELECT * FROM missing");
  EXPECT_EQ(log.entries.size(), 1u);
}

TEST(ConfigLogTest, DefaultLoggerReachesNewConnectionsOnly) {
  LogRecord log;
  auto before = OpenOrDie(":memory:");
  SetDefaultLogger(log.Fn());
  auto after = OpenOrDie(":memory:");
  SetDefaultLogger(nullptr);
  (void)before->Exec("SELECT * FROM missing_before");
  (void)after->Exec("SELECT * FROM missing_after");
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_NE(log.entries[0].second.find("missing_after"), std::string::npos);
}

TEST(MemoryLimitTest, AConnectionCannotOutgrowItsLimit) {
  auto c = OpenOrDie(":memory:", OpenOptions{.interrupt = {}, .memory_limit_pages = 64});
  EXPECT_TRUE(Holds(*c, "SELECT length(randomblob(1000000)) = 1000000"));
  // 8 MiB cannot fit in 4 MiB: the engine runs out of memory, which is an
  // internal fault, and the connection goes on working.
  EXPECT_THROW((void)c->Exec("SELECT randomblob(8000000)"), InternalError);
  EXPECT_TRUE(Holds(*c, "SELECT 1"));
  // A result the host builds inside a callback fails its call the same way,
  // through the engine, instead of ending the process inside the callback.
  EXPECT_TRUE(Holds(*c, "SELECT length(randomblob(2500000)) = 2500000"));
  EXPECT_THROW((void)c->Exec("SELECT base64(randomblob(2500000))"), InternalError);
  EXPECT_TRUE(Holds(*c, "SELECT base64(x'414243') = 'QUJD'"));
}

// A virtual-table type for registering a module; never instantiated here.
struct NoTable : VTab {
  Error BestIndex(IndexInfo&) override { return {}; }
  std::expected<std::unique_ptr<VTabCursor>, Error> Open() override {
    return std::unexpected(ErrorCode::ERROR);
  }
};

// Every member of a closed connection, of its statements and of its values
// answers MISUSE or its neutral value without reaching the engine that is
// gone (ConfigLog used to crash there, and a Dup()ed value read freed
// memory).
TEST(ClosedConnectionTest, EveryMemberAnswersMisuseOrItsNeutralValue) {
  auto c = OpenOrDie(":memory:");
  ASSERT_TRUE(c);
  auto p = c->Prepare("SELECT 'text' AS a, ?1 AS b");
  ASSERT_TRUE(p && p->stmt);
  Stmt& s = *p->stmt;
  ASSERT_FALSE(s.BindInt(1, 7));
  ASSERT_TRUE(s.Step());
  Value dup = s.ColumnValue(0).Dup();
  Value borrowed = s.ColumnValue(1);
  Value copy_of_dup = dup;  // borrows from the owned copy
  ASSERT_EQ(dup.RawText(), "text");
  ASSERT_FALSE(s.Close());
  ASSERT_FALSE(c->Close());

  const std::vector<std::pair<const char*, std::function<Error()>>> misuse = {
      {"Exec", [&] { return c->Exec("SELECT 1"); }},
      {"Prepare",
       [&] {
         auto r = c->Prepare("SELECT 1");
         return r ? Error() : r.error();
       }},
      {"PrepareFlags",
       [&] {
         auto r = c->PrepareFlags("SELECT 1", PREPARE_PERSISTENT);
         return r ? Error() : r.error();
       }},
      {"ConfigLog", [&] { return c->ConfigLog([](ExtendedErrorCode, std::string_view) {}); }},
      {"ConfigLog(none)", [&] { return c->ConfigLog(nullptr); }},
      {"BusyTimeout", [&] { return c->BusyTimeout(std::chrono::milliseconds(10)); }},
      {"CreateFunction",
       [&] {
         return c->CreateFunction("f", 0, FUNCTION_NONE, [](Context&, std::span<const Value>) {});
       }},
      {"CreateAggregateFunction",
       [&] { return c->CreateAggregateFunction("g", 0, FUNCTION_NONE, [] { return nullptr; }); }},
      {"CreateWindowFunction",
       [&] { return c->CreateWindowFunction("w", 0, FUNCTION_NONE, [] { return nullptr; }); }},
      {"CreateCollation",
       [&] {
         return c->CreateCollation(
             "k", [](std::span<const uint8_t>, std::span<const uint8_t>) { return 0; });
       }},
      {"CollationNeeded", [&] { return c->CollationNeeded([](Conn&, std::string_view) {}); }},
      {"SetAuthorizer",
       [&] {
         return c->SetAuthorizer([](AuthorizerActionCode, std::string_view, std::string_view,
                                    std::string_view, std::string_view) { return AUTH_OK; });
       }},
      {"Trace",
       [&] {
         return c->Trace(TRACE_STMT, [](TraceEvent, const TraceSubject&, const TraceDetail&) {
           return Error();
         });
       }},
      {"WalHook", [&] { return c->WalHook([](Conn&, std::string_view, int) { return Error(); }); }},
      {"AutoVacuumPages",
       [&] {
         return c->AutoVacuumPages(
             [](std::string_view, uint32_t, uint32_t, uint32_t) { return uint32_t{0}; });
       }},
      {"BusyHandler", [&] { return c->BusyHandler([](const Interrupt&, int) { return false; }); }},
      {"CommitHook", [&] { return c->CommitHook([] { return false; }); }},
      {"RollbackHook", [&] { return c->RollbackHook([] {}); }},
      {"UpdateHook",
       [&] {
         return c->UpdateHook(
             [](AuthorizerActionCode, std::string_view, std::string_view, int64_t) {});
       }},
      {"PreUpdateHook", [&] { return c->PreUpdateHook([](const PreUpdateData&) {}); }},
      {"CreateModule",
       [&] {
         return c->CreateModule<NoTable>("m", nullptr,
                                         [](Conn&, std::string_view, std::string_view,
                                            std::string_view, std::span<const std::string_view>)
                                             -> std::expected<std::unique_ptr<NoTable>, Error> {
                                           return std::make_unique<NoTable>();
                                         });
       }},
      {"DeclareVTab", [&] { return c->DeclareVTab("CREATE TABLE x(a)"); }},
      {"VTabConfig", [&] { return c->VTabConfig(VTAB_CONSTRAINT_SUPPORT, 1); }},
      {"SetReserveBytes", [&] { return c->SetReserveBytes(8); }},
      {"Stmt::Reset", [&] { return s.Reset(); }},
      {"Stmt::ClearBindings", [&] { return s.ClearBindings(); }},
      {"Stmt::CheckColumn", [&] { return s.CheckColumn(0); }},
      {"Stmt::BindNull", [&] { return s.BindNull(1); }},
      {"Stmt::BindInt64", [&] { return s.BindInt64(1, 1); }},
      {"Stmt::BindDouble", [&] { return s.BindDouble(1, 1); }},
      {"Stmt::BindText", [&] { return s.BindText(1, "x"); }},
      {"Stmt::BindBlob", [&] { return s.BindBlob(1, std::vector<uint8_t>{1}); }},
      {"Stmt::BindZeroBlob", [&] { return s.BindZeroBlob(1, 1); }},
      {"Stmt::BindText(name)", [&] { return s.BindText("?1", "x"); }},
  };
  for (const auto& [name, call] : misuse) {
    const Error err = call();
    EXPECT_TRUE(err.Is(ErrorCode::MISUSE)) << name << ": " << err.Text();
  }

  EXPECT_FALSE(c->Close());  // again: nothing to do
  EXPECT_EQ(c->LastInsertRowID(), 0);
  EXPECT_EQ(c->Changes(), 0);
  EXPECT_EQ(c->TotalChanges(), 0);
  EXPECT_TRUE(c->GetAutocommit());
  EXPECT_EQ(c->VTabOnConflict(), VTAB_ABORT);
  c->SetInterrupt(Interrupt());
  EXPECT_FALSE(c->GetInterrupt().Ended());

  EXPECT_FALSE(s.Step());
  EXPECT_TRUE(s.Err().Is(ErrorCode::MISUSE));
  EXPECT_FALSE(s.Close());
  EXPECT_EQ(s.BindParameterCount(), 0);
  EXPECT_EQ(s.BindParameterName(1), "");
  EXPECT_EQ(s.BindParameterIndex("?1"), 0);
  EXPECT_EQ(s.ColumnCount(), 0);
  EXPECT_EQ(s.ColumnName(0), "");
  EXPECT_EQ(s.ColumnDeclType(0), "");
  EXPECT_EQ(s.ColumnType(0), Datatype::NULL_);
  EXPECT_EQ(s.ColumnInt64(0), 0);
  EXPECT_EQ(s.ColumnDouble(0), 0);
  EXPECT_EQ(s.ColumnRawText(0), "");
  EXPECT_TRUE(s.ColumnRawBlob(0).empty());
  EXPECT_EQ(s.ColumnValue(0).handle(), 0u);
  EXPECT_FALSE(s.Busy());
  EXPECT_FALSE(s.ReadOnly());
  EXPECT_EQ(s.SQL(), "SELECT 'text' AS a, ?1 AS b");
  EXPECT_EQ(&s.conn(), c.get());

  for (Value* v : {&dup, &borrowed, &copy_of_dup}) {
    EXPECT_EQ(v->Type(), Datatype::NULL_);
    EXPECT_EQ(v->Int64(), 0);
    EXPECT_EQ(v->Double(), 0);
    EXPECT_EQ(v->RawText(), "");
    EXPECT_TRUE(v->RawBlob().empty());
    EXPECT_EQ(v->Dup().handle(), 0u);
  }
  Value moved = std::move(dup);  // ownership moves; nothing is freed twice
  EXPECT_EQ(moved.Type(), Datatype::NULL_);
  moved.Close();
  borrowed.Close();
}

// A statement that needs more engine memory than its connection may have.
constexpr std::string_view kTooBig = "SELECT length(zeroblob(5000000) || 'x')";

// Running out of engine memory is raised once, by the Step that ran out;
// Reset, Close and the destructors report it as a value or stay quiet (they
// used to raise it again, from a destructor too, which ended the process),
// and the connection goes on working.
TEST(OutOfMemoryTest, RaisedOnceThenResetCloseAndDestructorsStayQuiet) {
  auto c = OpenOrDie(":memory:", OpenOptions{.interrupt = {}, .memory_limit_pages = 16});
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Exec("CREATE TABLE t(x)"));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto p = c->Prepare(kTooBig);
    ASSERT_TRUE(p && p->stmt) << (p ? "no statement" : p.error().Text());
    try {
      (void)p->stmt->Step();
      ADD_FAILURE() << "Step did not run out of memory";
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(), "sqlite3: out of memory");
      EXPECT_NE(dynamic_cast<const OutOfMemoryError*>(&e), nullptr);
    }
    EXPECT_TRUE(p->stmt->Err().Is(ErrorCode::NOMEM)) << p->stmt->Err().Text();
    switch (i % 4) {
      case 0:  // Reset reports it again, as a value
        EXPECT_TRUE(p->stmt->Reset().Is(ErrorCode::NOMEM));
        EXPECT_FALSE(p->stmt->Close());
        break;
      case 1:  // so does Close
        EXPECT_TRUE(p->stmt->Close().Is(ErrorCode::NOMEM));
        break;
      case 2:  // the destructor says nothing
        p->stmt.reset();
        break;
      default:  // a second Step runs again and runs out again
        EXPECT_THROW((void)p->stmt->Step(), InternalError);
        p->stmt.reset();
        break;
    }
    ASSERT_FALSE(c->Exec("INSERT INTO t VALUES (" + std::to_string(i) + ")"));
    EXPECT_TRUE(Holds(*c, "SELECT 1 WHERE (SELECT count(*) FROM t) = " + std::to_string(i + 1)));
  }
  EXPECT_FALSE(c->Close());

  // A connection destroyed with the failed statement still open finalizes it
  // quietly.
  auto d = OpenOrDie(":memory:", OpenOptions{.interrupt = {}, .memory_limit_pages = 16});
  ASSERT_TRUE(d);
  auto p = d->Prepare(kTooBig);
  ASSERT_TRUE(p && p->stmt);
  EXPECT_THROW((void)p->stmt->Step(), InternalError);
  d.reset();
  EXPECT_FALSE(p->stmt->Close());
}

// A user function whose own statement runs out of memory used to end the
// process at the callback's edge ("orvak: fatal error in an engine
// callback"); now its call fails with the engine's out-of-memory code and the
// outer statement raises that once. A function that reports NOMEM itself
// takes the same road.
TEST(OutOfMemoryTest, InsideAFunctionFailsItsCallAndTheOuterStatementRaisesIt) {
  auto c = OpenOrDie(":memory:", OpenOptions{.interrupt = {}, .memory_limit_pages = 64});
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Exec("CREATE TABLE u(b)"));
  Conn* conn = c.get();
  bool returned = false;
  ASSERT_FALSE(
      c->CreateFunction("fill", 0, FUNCTION_NONE, [&](Context& ctx, std::span<const Value>) {
        (void)conn->Exec("INSERT INTO u VALUES (randomblob(8000000))");  // raises
        returned = true;
        ctx.ResultInt(1);
      }));
  ASSERT_FALSE(
      c->CreateFunction("nomem", 0, FUNCTION_NONE, [](Context& ctx, std::span<const Value>) {
        ctx.ResultError(Error::Wrap("no room", ErrorCode::NOMEM));
      }));
  for (const char* sql : {"SELECT fill()", "SELECT nomem()"}) {
    SCOPED_TRACE(sql);
    for (int i = 0; i < 3; ++i) {
      auto p = c->Prepare(sql);
      ASSERT_TRUE(p && p->stmt);
      try {
        (void)p->stmt->Step();
        ADD_FAILURE() << "Step did not run out of memory";
      } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "sqlite3: out of memory");
      }
      EXPECT_TRUE(p->stmt->Reset().Is(ErrorCode::NOMEM));
    }
  }
  EXPECT_FALSE(returned);  // the Exec raised
  EXPECT_TRUE(Holds(*c, "SELECT 1 WHERE (SELECT count(*) FROM u) = 0"));
  EXPECT_FALSE(c->Close());
}

// A virtual table whose scan runs a statement that needs 8 MiB.
struct GreedyCursor : VTabCursor {
  explicit GreedyCursor(Conn* conn) : c(conn) {}
  Error Filter(int, std::string_view, std::span<const Value>) override {
    return c->Exec("SELECT randomblob(8000000)");  // raises
  }
  Error Next() override { return {}; }
  bool Eof() override { return true; }
  Error Column(Context&, int) override { return {}; }
  std::expected<int64_t, Error> RowID() override { return 0; }
  Conn* c;
};
struct GreedyTable : VTab {
  explicit GreedyTable(Conn* conn) : c(conn) {}
  Error BestIndex(IndexInfo&) override { return {}; }
  std::expected<std::unique_ptr<VTabCursor>, Error> Open() override {
    return std::make_unique<GreedyCursor>(c);
  }
  Conn* c;
};

// The same in a virtual table's method, which used to end the process.
TEST(OutOfMemoryTest, InsideAVirtualTableFailsItsCallAndTheStatementRaisesIt) {
  auto c = OpenOrDie(":memory:", OpenOptions{.interrupt = {}, .memory_limit_pages = 64});
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->CreateModule<GreedyTable>(
      "greedy", nullptr,
      [](Conn& conn, std::string_view, std::string_view, std::string_view,
         std::span<const std::string_view>) -> std::expected<std::unique_ptr<GreedyTable>, Error> {
        if (Error err = conn.DeclareVTab("CREATE TABLE x(a)")) return std::unexpected(err);
        return std::make_unique<GreedyTable>(&conn);
      }));
  auto p = c->Prepare("SELECT * FROM greedy");
  ASSERT_TRUE(p && p->stmt) << (p ? "no statement" : p.error().Text());
  EXPECT_THROW((void)p->stmt->Step(), InternalError);
  EXPECT_TRUE(p->stmt->Close().Is(ErrorCode::NOMEM));
  EXPECT_TRUE(Holds(*c, "SELECT 1"));
  EXPECT_FALSE(c->Close());
}

// An initialiser that runs out of memory fails the open with NOMEM as a
// value, like an open that cannot reserve its memory.
TEST(OutOfMemoryTest, OpenThatRunsOutIsAnErrorValue) {
  static std::atomic<bool> greedy{false};
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterExtension([](Conn& c) -> Error {
      if (!greedy) return {};
      return c.Exec("SELECT randomblob(8000000)");
    });
  });
  greedy = true;
  auto c = Conn::Open(":memory:", OpenOptions{.interrupt = {}, .memory_limit_pages = 64});
  greedy = false;
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrorCode::NOMEM)) << c.error().Text();
  EXPECT_TRUE(OpenOrDie(":memory:", OpenOptions{.interrupt = {}, .memory_limit_pages = 64}));
}

TEST(OpenTest, MemoryLimitsTheEngineCannotAddressAreRefused) {
  for (const int64_t pages : {int64_t{-1}, int64_t{65536}, int64_t{1} << 48, INT64_MAX}) {
    SCOPED_TRACE(pages);
    auto c = Conn::Open(":memory:", OpenOptions{.interrupt = {}, .memory_limit_pages = pages});
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(ErrorCode::MISUSE));
    EXPECT_EQ(c.error().Text(), "sqlite3: memory_limit_pages " + std::to_string(pages) +
                                    " is neither 0 (the default) nor 1 to 65535");
  }
  // The largest limit is the default.
  auto c = OpenOrDie(":memory:", OpenOptions{.interrupt = {}, .memory_limit_pages = 65535});
  ASSERT_TRUE(c);
  EXPECT_TRUE(Holds(*c, "SELECT 1"));
}

// Past 256 MiB, where the default used to stop.
TEST(MemoryLimitTest, TheDefaultReachesBeyond256MiB) {
  auto c = OpenOrDie(":memory:");
  ASSERT_TRUE(c);
  EXPECT_TRUE(Holds(*c, "SELECT length(randomblob(300000000)) = 300000000"));
}

// The bytes of address space this process has mapped.
uint64_t AddressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Opens a connection under an address-space limit 1 GiB above what the
// process maps, far below the 8 GiB of a reservation: 0 when that fails with
// NOMEM, whose text goes to standard error.
int OpenWithoutAddressSpace() {
  const rlim_t limit = AddressSpaceInUse() + (rlim_t{1} << 30);
  const rlimit rl{limit, limit};
  if (setrlimit(RLIMIT_AS, &rl) != 0) return 2;
  auto c = Conn::Open(":memory:");
  if (c) return 3;
  std::fprintf(stderr, "%s\n", c.error().Text().c_str());
  return c.error().Is(ErrorCode::NOMEM) ? 0 : 4;
}

// An open whose memory reservation cannot be had (thousands of connections,
// or an address-space limit below the reservation) fails with an error value
// instead of InternalError. In a process of its own, where no released
// reservation waits for reuse and the limit does no harm. It ends by _exit,
// which writes the child's coverage counts in a coverage build.
TEST(OpenDeathTest, NoAddressSpaceForTheReservationIsAnErrorValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(OpenWithoutAddressSpace()), ::testing::ExitedWithCode(0),
              "sqlite3: out of memory: no address space for engine memory: mmap: Cannot "
              "allocate memory");
}

}  // namespace
}  // namespace orvak
