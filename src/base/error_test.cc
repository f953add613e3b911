/*
 * Pins down the behaviour of Error values: their texts, the codes they match and yield, and how
 * the search runs through wrapped and joined errors. The tests build errors with the factories of
 * Error and the vfs helpers, then ask the same error through Is, As, Unwrap and Text, because
 * these follow different rules for the same code. Two ideas recur: a result code has a primary
 * part in its low byte and an extended form in 16 bits, and an error with stored contents is
 * matched by identity, not by text. The texts of system errors are those of glibc in the default
 * locale.
 */
#include "orvak/error.h"

#include <gtest/gtest.h>

#include "base/fault.h"
#include "driver/result_code.h"
#include "orvak/vfs/const.h"

namespace orvak {
namespace {

// An extended code without a text of its own falls back to its low byte: 260 is 4 + 256 and reads
// as 4, 8202 is 10 + 32 * 256 and reads as 10. 516 also has low byte 4 but has its own text, so
// the whole code must be looked up first.
TEST(ErrorCodeStringTest, EveryTextOfTheTable) {
  const struct {
    int64_t code;
    const char* text;
  } cases[] = {
      {100, "sqlite3: another row available"},
      {101, "sqlite3: no more rows available"},
      {516, "sqlite3: abort due to ROLLBACK"},
      {260, "sqlite3: query aborted"},  // low byte 4, not matched whole
      {0, "sqlite3: not an error"},
      {1, "sqlite3: SQL logic error"},
      {2, "sqlite3: unknown error"},
      {3, "sqlite3: access permission denied"},
      {4, "sqlite3: query aborted"},
      {5, "sqlite3: database is locked"},
      {6, "sqlite3: database table is locked"},
      {7, "sqlite3: out of memory"},
      {8, "sqlite3: attempt to write a readonly database"},
      {9, "sqlite3: interrupted"},
      {10, "sqlite3: disk I/O error"},
      {8202, "sqlite3: disk I/O error"},
      {11, "sqlite3: database disk image is malformed"},
      {12, "sqlite3: unknown operation"},
      {13, "sqlite3: database or disk is full"},
      {14, "sqlite3: unable to open database file"},
      {15, "sqlite3: locking protocol"},
      {16, "sqlite3: unknown error"},
      {17, "sqlite3: database schema has changed"},
      {18, "sqlite3: string or blob too big"},
      {19, "sqlite3: constraint failed"},
      {20, "sqlite3: datatype mismatch"},
      {21, "sqlite3: bad parameter or other API misuse"},
      {22, "sqlite3: unknown error"},
      {23, "sqlite3: authorization denied"},
      {24, "sqlite3: unknown error"},
      {25, "sqlite3: column index out of range"},
      {26, "sqlite3: file is not a database"},
      {27, "sqlite3: notification message"},
      {28, "sqlite3: warning message"},
      {29, "sqlite3: unknown error"},
      {255, "sqlite3: unknown error"},
  };
  // The code is printed on failure, since many rows share the text "unknown error".
  for (const auto& c : cases) EXPECT_EQ(ErrorCodeString(c.code), c.text) << c.code;
}

TEST(ErrorTest, CodesMatchAndExtract) {
  // 2067 is 19 + 8 * 256, so its low byte is CONSTRAINT. CONSTRAINT_CHECK shares that byte, and
  // only the 16-bit comparison tells the two apart.
  const Error unique = ExtendedErrorCode::CONSTRAINT_UNIQUE;
  EXPECT_EQ(static_cast<int>(ExtendedErrorCode::CONSTRAINT_UNIQUE), 2067);
  EXPECT_TRUE(unique.Is(ErrorCode::CONSTRAINT));
  EXPECT_TRUE(unique.Is(ExtendedErrorCode::CONSTRAINT_UNIQUE));
  EXPECT_FALSE(unique.Is(ExtendedErrorCode::CONSTRAINT_CHECK));
  EXPECT_EQ(unique.As<ErrorCode>(), ErrorCode::CONSTRAINT);

  const Error primary = ErrorCode::CONSTRAINT;
  // Extraction widens a bare primary code to 19, although the match on the next line refuses the
  // same number.
  EXPECT_EQ(primary.As<ExtendedErrorCode>(), static_cast<ExtendedErrorCode>(19));
  EXPECT_FALSE(primary.Is(static_cast<ExtendedErrorCode>(19)));  // a different kind of code
  EXPECT_EQ(primary.Text(), "sqlite3: constraint failed");
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().Text(), "");
}

TEST(ErrorTest, RecordTextAndChain) {
  const Error sys = Error::System(ENOSPC, "write");
  // The code is 10 + 3 * 256 = 778: the low byte 10 matches IOERR and the whole value matches
  // IOERR_WRITE.
  const Error rec = Error::Record(sys, "near \"x\"", "x y", 10 | (3 << 8));
  EXPECT_EQ(rec.Text(), "sqlite3: disk I/O error: near \"x\": write: No space left on device");
  EXPECT_EQ(rec.sql(), "x y");
  EXPECT_TRUE(rec.Is(ErrorCode::IOERR));
  EXPECT_TRUE(rec.Is(ExtendedErrorCode::IOERR_WRITE));
  EXPECT_EQ(rec.Unwrap().errnum(), ENOSPC);
  // Holds because the record keeps a copy of sys that shares its Rep; a second System(ENOSPC,
  // "write") would not match.
  EXPECT_TRUE(rec.Is(sys));

  // Wrap does not add the cause's text, so it is put into the new text by hand.
  const Error wrapped = Error::Wrap("sqlite3: invalid _pragma: " + rec.Text(), rec);
  EXPECT_TRUE(wrapped.Is(ExtendedErrorCode::IOERR_WRITE));  // down the chain
  EXPECT_EQ(wrapped.As<ExtendedErrorCode>(), ExtendedErrorCode::IOERR_WRITE);
  EXPECT_TRUE(Error::EndOfFile().Is(Error::EndOfFile()));
  EXPECT_FALSE(Error::String("EOF").Is(Error::EndOfFile()));  // identity, not text
}

// A VFS code and a SysError stand for a whole result code, as a record does:
// both widths match, extraction gives it, and a SysError still unwraps to its
// system error.
TEST(ErrorTest, VfsCodesAndSysErrorsMatchLikeEngineCodes) {
  const Error busy = vfs::AsError(vfs::ErrorCode::BUSY);
  EXPECT_TRUE(busy.Is(ErrorCode::BUSY));
  // Unlike a bare ErrorCode, a VFS code counts as a whole result code, so 5 also matches as an
  // extended code.
  EXPECT_TRUE(busy.Is(static_cast<ExtendedErrorCode>(5)));
  EXPECT_TRUE(busy.Is(vfs::ErrorCode::BUSY));
  EXPECT_FALSE(busy.Is(ErrorCode::LOCKED));
  EXPECT_EQ(busy.As<ErrorCode>(), ErrorCode::BUSY);

  const Error data = vfs::AsError(vfs::ErrorCode::IOERR_DATA);
  EXPECT_TRUE(data.Is(ErrorCode::IOERR));
  EXPECT_TRUE(data.Is(ExtendedErrorCode::IOERR_DATA));
  EXPECT_TRUE(data.Is(vfs::ErrorCode::IOERR_DATA));
  // The target IOERR fits in a byte and is compared with the low byte only, while IOERR_READ on
  // the next line needs all 16 bits to agree.
  EXPECT_TRUE(data.Is(vfs::ErrorCode::IOERR));
  EXPECT_FALSE(data.Is(vfs::ErrorCode::IOERR_READ));
  EXPECT_EQ(data.As<ExtendedErrorCode>(), ExtendedErrorCode::IOERR_DATA);
  EXPECT_EQ(data.As<ErrorCode>(), ErrorCode::IOERR);
  EXPECT_TRUE(vfs::AsError(vfs::ErrorCode::OK_SYMLINK).Is(vfs::ErrorCode::OK_SYMLINK));

  const Error sys = Error::System(ENOSPC, "pwrite");
  const Error full = vfs::SysError(sys, vfs::ErrorCode::FULL);
  EXPECT_TRUE(full.Is(ErrorCode::FULL));
  EXPECT_TRUE(full.Is(vfs::ErrorCode::FULL));
  EXPECT_EQ(full.As<ErrorCode>(), ErrorCode::FULL);
  // The kinds differ at the first step, so the search unwraps full and finds the shared Rep of sys
  // one level down.
  EXPECT_TRUE(full.Is(sys));
  EXPECT_EQ(full.Text(), "pwrite: No space left on device");

  // Down a chain and inside a join, as for engine codes.
  const Error wrapped = Error::Wrap("sqlite3: wrapped", full);
  EXPECT_TRUE(wrapped.Is(ErrorCode::FULL));
  // The wrapper has no code, so extraction goes on to its cause. FULL is 13 with no extended bits,
  // and both widths give the same number.
  EXPECT_EQ(wrapped.As<ExtendedErrorCode>(), static_cast<ExtendedErrorCode>(13));
  EXPECT_TRUE(Error::Join({Error::String("x"), busy}).Is(vfs::ErrorCode::BUSY));
  // A text that reads like a code's message still carries no code.
  EXPECT_FALSE(Error::String("sqlite3: database is locked").Is(ErrorCode::BUSY));

  // A host error made of a VFS code gives the engine that code.
  EXPECT_EQ(internal::errorCode(wrapped, ErrorCode::ERROR),
            (std::pair<std::string, Res_t>{"sqlite3: wrapped", 13}));
}

// SQLite's own message of an error, as sqlite3_errmsg gives it: the
// prefix of orvak's texts goes, once, and only from the front.
TEST(ErrorTest, MessageIsSQLitesWording) {
  const Error sys = Error::System(EIO, "pread");
  // The rows cover each way to a message: the text of a code, a record's own message, and the
  // error's text where there is no code. The last row takes that third way, as a system error has
  // an errno but no result code.
  const struct {
    Error err;
    std::string_view message;
  } cases[] = {
      {Error(), "not an error"},
      {ErrorCode::BUSY, "database is locked"},
      {ExtendedErrorCode::IOERR_READ, "disk I/O error"},
      {vfs::AsError(vfs::ErrorCode::FULL), "database or disk is full"},
      {vfs::SysError(sys, vfs::ErrorCode::IOERR_READ), "disk I/O error"},
      {Error::Record({}, "UNIQUE constraint failed: t.x", "", 2067),
       "UNIQUE constraint failed: t.x"},
      {Error::Record(sys, "", "", 266), "disk I/O error"},  // the code's text, not sys's
      {Error::String("sqlite3: sqlite3: twice"), "sqlite3: twice"},
      {Error::String("no prefix: sqlite3: here"), "no prefix: sqlite3: here"},
      {Error::Wrap("sqlite3: invalid _pragma: x", ErrorCode::ERROR), "invalid _pragma: x"},
      {sys, "pread: Input/output error"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorMessage(c.err), c.message) << c.err.Text();
  // The prefix includes the blank after the colon, so "sqlite3:" alone is left as it is. The
  // static_assert also requires the function to work in constant expressions.
  EXPECT_EQ(WithoutErrorPrefix(ErrorCodeString(ErrorCode::MISUSE)),
            "bad parameter or other API misuse");
  EXPECT_EQ(WithoutErrorPrefix("sqlite3:"), "sqlite3:");
  static_assert(WithoutErrorPrefix("sqlite3: x") == "x");
}

TEST(ErrorTest, AssertErrNamesItsLocation) {
  // The default argument is evaluated where the call stands, so the location is this test and not
  // the place where AssertErr is defined.
  const std::string text = internal::AssertErr();
  EXPECT_TRUE(text.starts_with("sqlite3: assertion failed (")) << text;
  EXPECT_NE(text.find("error_test.cc:"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(")"));
}

// Matching against an error value looks into every member of a joined
// error, each down its chain; a bare code matches an equal bare code, a
// record only itself. An error that carries no code gives none, joined or not.
TEST(ErrorMatchTest, ValuesAndCodesThroughJoinedErrors) {
  const Error one = Error::String("sqlite3: one");
  // BUSY sits two levels down, inside a wrapper that is itself a member, so finding it takes both
  // the member search and the unwrapping.
  const Error joined = Error::Join({one, Error::Wrap("two", Error(ErrorCode::BUSY))});
  EXPECT_TRUE(Error(ErrorCode::BUSY).Is(Error(ErrorCode::BUSY)));
  EXPECT_FALSE(Error(ErrorCode::BUSY).Is(Error(ErrorCode::LOCKED)));
  EXPECT_TRUE(joined.Is(one));
  EXPECT_TRUE(joined.Is(Error(ErrorCode::BUSY)));
  EXPECT_FALSE(joined.Is(Error(ErrorCode::LOCKED)));
  EXPECT_FALSE(joined.Is(Error::String("sqlite3: one")));  // the same text, another error
  // With no code in either member, the search has to run through the whole join and come back
  // empty.
  const Error texts = Error::Join({one, Error::String("sqlite3: two")});
  for (const Error& e : {one, texts}) {
    EXPECT_EQ(e.As<ErrorCode>(), std::nullopt) << e.Text();
    EXPECT_EQ(e.As<ExtendedErrorCode>(), std::nullopt) << e.Text();
  }
}

}  // namespace
}  // namespace orvak
