#include "vfs/cksm.h"

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/stmt.h"
#include "util/cksumvfs_reference.h"
#include "util/temp_dir.h"
#include "vfs/bridge.h"
#include "vfs/memfs_testing.h"

namespace orvak::vfs::internal {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::memFS;

constexpr size_t kPage = 4096;

std::span<const uint8_t> Text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::array<uint8_t, 8> SqliteSum(std::span<const uint8_t> data) { return CksumvfsChecksum(data); }

TEST(CksmCompute, WorkedValues) {
  const std::array<uint8_t, 8> eight{0x61, 0x62, 0x63, 0x64, 0xc6, 0xc8, 0xca, 0xcc};
  const std::array<uint8_t, 8> sixteen{0x90, 0x95, 0x99, 0x9d, 0xc3, 0xcc, 0xd3, 0xda};
  EXPECT_EQ(cksmCompute(Text("abcdefgh")), eight);
  EXPECT_EQ(cksmCompute(Text("abcdefghijklmnop")), sixteen);
  EXPECT_EQ(cksmCompute({}), (std::array<uint8_t, 8>{}));
  // The sums wrap modulo 2^32 (64 bytes of 0xff, worked apart).
  EXPECT_EQ(cksmCompute(Bytes(64, 0xff)),
            (std::array<uint8_t, 8>{0xc4, 0xf9, 0xff, 0xff, 0xe9, 0xf5, 0xff, 0xff}));
  // Pages of every size, of every byte value in every position.
  for (size_t size = 512; size <= 65536; size *= 2) {
    Bytes page(size - 8);
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7 + i / 256);
    EXPECT_EQ(cksmCompute(page), SqliteSum(page)) << size;
  }
  EXPECT_THROW(cksmCompute(Text("abcdefg")), InternalError);
}

TEST(CksmCompute, ValidPageSizes) {
  for (int64_t n : {512, 1024, 4096, 32768, 65536}) EXPECT_TRUE(ValidPageSize(n)) << n;
  // 256, 131072 and -512 fail on range, the first two although they are powers of two; 513, 3000
  // and 4097 are in range but have more than one bit set.
  for (int64_t n : {0, 100, 256, 511, 513, 3000, 4097, 131072, -512}) {
    EXPECT_FALSE(ValidPageSize(n)) << n;
  }
}

// A page that starts like a database header with `reserve` reserved bytes.
Bytes HeaderPage(uint8_t reserve, size_t size = kPage) {
  Bytes p(size, 0);
  // The 16 bytes include the literal's terminating NUL, which belongs to the header string the
  // wrapper compares.
  std::memcpy(p.data(), "SQLite format 3", 16);
  p[20] = reserve;
  // The last 8 bytes stay zero, so a later match of the sums shows that the wrapper filled them
  // in.
  for (size_t i = 100; i < size - 8; ++i) p[i] = static_cast<uint8_t>(i * 7);
  return p;
}

bool SumsMatch(std::span<const uint8_t> page) {
  const auto sum = SqliteSum(page.first(page.size() - 8));
  return std::equal(sum.begin(), sum.end(), page.end() - 8);
}

// A file of the test VFS that claims sub-page reads and powersafe
// overwrites, to see what the wrapper passes on.
class subpageFile final : public testing::memFile {
 public:
  using memFile::memFile;
  DeviceCharacteristic DeviceCharacteristics() override {
    return DeviceCharacteristic::SUBPAGE_READ | DeviceCharacteristic::POWERSAFE_OVERWRITE;
  }
};

class CksmFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<File> Wrap() {
    return NewCksmFile(std::make_unique<subpageFile>(st_, "/db", data_));
  }
  // Calls the capability directly instead of going through a file-control request, so the name is
  // not lowercased on the way and must be given in lower case.
  std::string Pragma(File& f, std::string_view name, std::string_view value = {}) {
    auto r = dynamic_cast<FilePragma&>(f).Pragma(name, value);
    EXPECT_TRUE(r.err.ok()) << name << "=" << value << ": " << r.err.Text();
    return r.value;
  }

  std::shared_ptr<testing::memState> st_ = std::make_shared<testing::memState>();
  std::shared_ptr<Bytes> data_ = std::make_shared<Bytes>();
};

constexpr auto kSubpagePsow =
    DeviceCharacteristic::SUBPAGE_READ | DeviceCharacteristic::POWERSAFE_OVERWRITE;

TEST_F(CksmFileTest, SumsAndVerifiesPagesOfADatabaseWithEightReservedBytes) {
  auto f = Wrap();
  EXPECT_EQ(f->DeviceCharacteristics(), kSubpagePsow);
  Bytes page1 = HeaderPage(8);
  // The header is examined before the sum is computed, so this write both switches checksums on
  // and gets its own checksum. The buffer must not be const, because the wrapper stores into it.
  ASSERT_TRUE(f->WriteAt(page1, 0).ok());
  EXPECT_TRUE(SumsMatch(page1)) << "the caller's page image gets the checksum";
  EXPECT_EQ(*data_, page1);
  EXPECT_EQ(f->DeviceCharacteristics(), DeviceCharacteristic::POWERSAFE_OVERWRITE);
  Bytes page2(kPage, 0x5a);
  ASSERT_TRUE(f->WriteAt(page2, kPage).ok());
  EXPECT_TRUE(SumsMatch(page2));
  Bytes small(100, 0x11);  // not a page: written as it is
  ASSERT_TRUE(f->WriteAt(small, 3 * kPage).ok());
  EXPECT_EQ(small, Bytes(100, 0x11));

  Bytes buf(kPage);
  auto r = f->ReadAt(buf, kPage);
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(buf, page2);

  (*data_)[kPage + 10] ^= 0x01;  // one flipped data byte
  std::fill(buf.begin(), buf.end(), 0);
  r = f->ReadAt(buf, kPage);
  EXPECT_TRUE(r.err.Is(ErrorCode::IOERR_DATA));
  EXPECT_EQ(r.value, 0u);

  EXPECT_EQ(Pragma(*f, "checksum_verification", "OFF"), "0");
  EXPECT_EQ(f->DeviceCharacteristics(), kSubpagePsow);
  // The flipped byte is still in the file; the read passes only because verification is off.
  r = f->ReadAt(buf, kPage);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.value, kPage);
  // Re-reading an unchanged header keeps verification off.
  ASSERT_TRUE(f->ReadAt(buf, 0).err.ok());
  EXPECT_EQ(Pragma(*f, "checksum_verification"), "0");
  EXPECT_EQ(Pragma(*f, "checksum_verification", "yes"), "1");
  // A value that is not a boolean leaves the setting alone, and the answer is the current state.
  EXPECT_EQ(Pragma(*f, "checksum_verification", "maybe"), "1");
  EXPECT_TRUE(f->ReadAt(buf, kPage).err.Is(ErrorCode::IOERR_DATA));
}

TEST_F(CksmFileTest, PageOneIsVerifiedByTheReadThatSwitchesChecksumsOn) {
  Bytes page1 = HeaderPage(8);
  ASSERT_TRUE(Wrap()->WriteAt(page1, 0).ok());
  (*data_)[2000] ^= 0x80;

  auto f = Wrap();
  Bytes head(100);
  // The probe switches verification on, but 100 is not a page size, so the damage at byte 2000
  // goes unreported here.
  auto r = f->ReadAt(head, 0);  // the header probe switches, unverified
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(Pragma(*f, "checksum_verification"), "1");

  auto g = Wrap();
  Bytes buf(kPage, 0xEE);
  r = g->ReadAt(buf, 0);
  EXPECT_TRUE(r.err.Is(ErrorCode::IOERR_DATA));
  EXPECT_EQ(r.value, 0u);
}

// A read of a page that the file ends inside is a short read, whatever its
// count: a count that is itself a power of two of 512 or more used to be
// verified as a page of that size and reported as IOERR_DATA.
TEST_F(CksmFileTest, ShortReadOfAPageIsReportedAsTheShortRead) {
  const Bytes page2(kPage, 0x5a);
  for (size_t got : {512, 1024, 2048, 1000}) {
    SCOPED_TRACE(got);
    data_->clear();
    auto f = Wrap();
    // Page 2 is copied because the wrapper writes the checksum into the buffer it is given, and
    // page2 has to stay constant.
    Bytes page1 = HeaderPage(8), copy2 = page2;
    ASSERT_TRUE(f->WriteAt(page1, 0).ok());
    ASSERT_TRUE(f->WriteAt(copy2, kPage).ok());
    data_->resize(kPage + got);  // the file ends inside page 2

    Bytes buf(kPage, 0xEE);
    // The buffer asks for 4096 bytes and fewer arrive, so no sum is checked and the end-of-file
    // result passes through with its count.
    auto r = f->ReadAt(buf, kPage);
    EXPECT_TRUE(r.err.Is(EndOfFile())) << r.err.Text();
    EXPECT_EQ(r.value, got);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got), page2.begin()));
    // A whole page is still verified.
    (*data_)[10] ^= 0x01;
    // Byte 10 lies inside the header string, so this read no longer counts as a header and leaves
    // checksums as the earlier write set them: on. The mismatch is therefore still found.
    EXPECT_TRUE(f->ReadAt(buf, 0).err.Is(ErrorCode::IOERR_DATA));
  }
}

TEST_F(CksmFileTest, OtherDatabasesPassThroughUntouched) {
  auto f = Wrap();
  Bytes page1 = HeaderPage(0);
  const Bytes before = page1;
  ASSERT_TRUE(f->WriteAt(page1, 0).ok());
  EXPECT_EQ(page1, before);
  EXPECT_EQ(f->DeviceCharacteristics(), kSubpagePsow);
  // Verification needs a database that reserves the 8 bytes, so asking for it here is answered
  // with 0 rather than an error.
  EXPECT_EQ(Pragma(*f, "checksum_verification", "on"), "0");
  auto ps = dynamic_cast<FilePragma&>(*f).Pragma("page_size", "1024");
  EXPECT_TRUE(ps.err.Is(ErrorCode::NOTFOUND)) << "the engine changes the page size";

  // A header that switches to 8 reserved bytes turns checksums on, and one
  // that switches back turns them off.
  Bytes with = HeaderPage(8);
  ASSERT_TRUE(f->WriteAt(with, 0).ok());
  EXPECT_EQ(Pragma(*f, "checksum_verification"), "1");
  EXPECT_EQ(Pragma(*f, "page_size", "1024"), "") << "accepted and ignored";
  ps = dynamic_cast<FilePragma&>(*f).Pragma("page_size", "");
  // An empty value is a query, which is left to the engine even while checksums are on.
  EXPECT_TRUE(ps.err.Is(ErrorCode::NOTFOUND));
  Bytes without = HeaderPage(0);
  ASSERT_TRUE(f->WriteAt(without, 0).ok());
  EXPECT_EQ(Pragma(*f, "checksum_verification"), "0");
  EXPECT_TRUE(dynamic_cast<FilePragma&>(*f).Pragma("journal_mode", "").err.Is(ErrorCode::NOTFOUND));
}

TEST_F(CksmFileTest, OffersSharedMemoryOnlyWhenTheWrappedFileHasIt) {
  auto plain = Wrap();
  // The cast succeeds for any wrapper, since the class itself implements the interface; a null
  // result is what tells that the wrapped file has no shared memory.
  EXPECT_EQ(dynamic_cast<FileSharedMemory&>(*plain).SharedMemory(), nullptr);
  auto rich = std::make_unique<testing::richFile>(st_, "/db", data_);
  rich->shm = std::make_unique<testing::memShm>(st_);
  // Taken before the move, which leaves rich empty. The wrapper then owns the file and, through
  // it, this object.
  SharedMemory* shm = rich->shm.get();
  auto wrapped = NewCksmFile(std::move(rich));
  EXPECT_EQ(dynamic_cast<FileSharedMemory&>(*wrapped).SharedMemory(), shm);
}

// Through the engine, on the test VFS and on ordinary files: a database set
// to 8 reserved bytes per page carries valid checksums, and a flipped byte in
// a stored page is an IOERR_DATA error for the query, never data.
class CksmDatabase : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      uri_ = "file:" + dir_.File("c.db");
    } else {
      fs_ = std::make_shared<memFS>();
      Register("cksm-mem", fs_);
      uri_ = "file:/c.db?vfs=cksm-mem";
    }
  }
  Bytes Stored() {
    if (fs_) return *fs_->st->files.at("/c.db");
    std::ifstream in(dir_.File("c.db"), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void Store(const Bytes& b) {
    if (fs_) {
      *fs_->st->files.at("/c.db") = b;
      return;
    }
    std::ofstream out(dir_.File("c.db"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  std::unique_ptr<Conn> Open() {
    auto c = Conn::Open(uri_);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  // Returns the first column of the first row, or an empty string if there is no row. With err
  // given, failures are handed to the caller; without it, a failing Close fails the test.
  static std::string One(Conn& c, std::string_view sql, Error* err = nullptr) {
    auto p = c.Prepare(sql);
    if (!p) {
      if (err) *err = p.error();
      return "<prepare failed>";
    }
    std::string out;
    if (p->stmt->Step()) out = std::string(p->stmt->ColumnRawText(0));
    if (err) *err = p->stmt->Err();
    EXPECT_TRUE(p->stmt->Close().ok() || err);
    return out;
  }

  orvak::testing::TempDir dir_;
  std::shared_ptr<memFS> fs_;
  std::string uri_;
};

TEST_P(CksmDatabase, FlippedByteIsAnError) {
  {
    auto c = Open();
    ASSERT_TRUE(c);
    // Set before the first table is created, so that the pages are laid out with the reserve from
    // the start.
    ASSERT_TRUE(c->SetReserveBytes(8).ok());
    ASSERT_TRUE(c->Exec("CREATE TABLE t(x TEXT); BEGIN").ok());
    // A row's text is 10 + 400 characters, so 200 rows come to 82,000 bytes, more than twenty
    // pages of 4096.
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(c->Exec("INSERT INTO t VALUES(printf('row-%05d-%s', " + std::to_string(i) +
                          ", hex(zeroblob(200))))")
                      .ok());
    }
    ASSERT_TRUE(c->Exec("COMMIT").ok());
    EXPECT_EQ(One(*c, "PRAGMA checksum_verification"), "1");
    ASSERT_TRUE(c->Close().ok());
  }
  Bytes db = Stored();
  ASSERT_GE(db.size(), 3 * kPage);
  ASSERT_EQ(db.size() % kPage, 0u);
  EXPECT_EQ(db[20], 8);
  for (size_t at = 0; at < db.size(); at += kPage) {
    EXPECT_TRUE(SumsMatch(std::span<const uint8_t>(db).subspan(at, kPage))) << "page at " << at;
  }

  // A byte of a row in the last page.
  const size_t victim = db.size() - kPage + 2048;
  // The sum covers the whole page except its last 8 bytes, so a single changed bit at offset 2048
  // is enough.
  db[victim] ^= 0x04;
  Store(db);
  auto c = Open();
  ASSERT_TRUE(c);
  Error err;
  // The condition on x makes the query read the rows, and with them the damaged page.
  One(*c, "SELECT count(*) FROM t WHERE x LIKE 'row-%'", &err);
  EXPECT_EQ(err.ExtendedCode(), ExtendedErrorCode::IOERR_DATA) << err.Text();

  EXPECT_EQ(One(*c, "PRAGMA checksum_verification=OFF"), "0");
  err = {};
  One(*c, "SELECT count(*) FROM t", &err);
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(One(*c, "PRAGMA Checksum_Verification=ON"), "1");

  // The page size of a checksummed database stays.
  EXPECT_TRUE(c->Exec("PRAGMA page_size=1024").ok());
  EXPECT_EQ(One(*c, "PRAGMA page_size"), "4096");
  // Other pragmas reach the engine.
  EXPECT_TRUE(c->Exec("PRAGMA user_version=7").ok());
  EXPECT_EQ(One(*c, "PRAGMA user_version"), "7");
  ASSERT_TRUE(c->Close().ok());
}

TEST_P(CksmDatabase, DatabaseWithoutReservedBytesHasNoChecksums) {
  auto c = Open();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec("PRAGMA page_size=1024; CREATE TABLE t(x); INSERT INTO t VALUES(1)").ok());
  EXPECT_EQ(One(*c, "PRAGMA page_size"), "1024");
  EXPECT_EQ(One(*c, "PRAGMA checksum_verification=ON"), "0");
  ASSERT_TRUE(c->Close().ok());
  const Bytes db = Stored();
  // Two pages of 1024 bytes: the requested page size reached the engine because checksums are off.
  ASSERT_EQ(db.size(), 2048u);
  EXPECT_EQ(db[20], 0);
}

TEST_P(CksmDatabase, SetReserveBytesChecksRange) {
  auto c = Open();
  ASSERT_TRUE(c);
  // The reserve is held in one header byte, so 0 to 255 is the range; both values tried lie just
  // outside it.
  EXPECT_EQ(c->SetReserveBytes(-1).Code(), orvak::ErrorCode::RANGE);
  EXPECT_EQ(c->SetReserveBytes(256).Code(), orvak::ErrorCode::RANGE);
  ASSERT_TRUE(c->Exec("CREATE TABLE t(x)").ok());
  // Rewriting an existing database with the reserve.
  ASSERT_TRUE(c->SetReserveBytes(8).ok());
  // The answer 1 shows that the open file's wrapper has seen the rewritten header, without a
  // reopen.
  EXPECT_EQ(One(*c, "PRAGMA checksum_verification"), "1");
  ASSERT_TRUE(c->Close().ok());
  EXPECT_EQ(Stored()[20], 8);
}

INSTANTIATE_TEST_SUITE_P(TestVFSAndFiles, CksmDatabase, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "OSFiles" : "TestVFS"; });

// A file that answers for a fixed geometry while it reads sub-pages cannot
// keep that promise through the wrapper, whose device characteristics hide
// SUBPAGE_READ while checksums are verified; its other answers pass through,
// and a file with no answers gets none.
class fixedSubpageFile final : public testing::memFile, public FileFixedAnswers {
 public:
  using memFile::memFile;
  DeviceCharacteristic DeviceCharacteristics() override { return kSubpagePsow; }
  FixedAnswers Fixed() override { return {.no_locking = true, .fixed_geometry = true}; }
};

TEST_F(CksmFileTest, FixedAnswersPassThroughButNotAGeometryVerificationChanges) {
  auto f = NewCksmFile(std::make_unique<fixedSubpageFile>(st_, "/db", data_));
  const FixedAnswers a = dynamic_cast<FileFixedAnswers&>(*f).Fixed();
  EXPECT_TRUE(a.no_locking);
  EXPECT_FALSE(a.fixed_geometry);
  const FixedAnswers none = dynamic_cast<FileFixedAnswers&>(*Wrap()).Fixed();
  EXPECT_FALSE(none.no_locking || none.fixed_geometry);
}

}  // namespace
}  // namespace orvak::vfs::internal
