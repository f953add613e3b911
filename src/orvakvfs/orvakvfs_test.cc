/*
 * Exercises the block VFS at two levels. The lower tests call a file's methods directly and use
 * the ForTesting views to look at plain blocks and sealed records, or to swap a record so that the
 * next touch has to decrypt it. The upper ones register a VFS under a name and run whole databases
 * on it through Conn. To damage a stored page between two connections, keepVFS holds on to the
 * files that a plain block VFS would lose when the connection closes.
 */
#include "orvak/orvakvfs/orvakvfs.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/stmt.h"
#include "orvakvfs/orvakvfs_internal.h"

namespace orvak::orvakvfs::internal {
namespace {

using vfs::File;
using vfs::OpenFlag;
using Bytes = std::vector<uint8_t>;

constexpr OpenFlag kMainDB = OpenFlag::READWRITE | OpenFlag::CREATE | OpenFlag::MAIN_DB;

// Uses EXPECT because ASSERT macros return void and cannot stand in a function with a result.
std::unique_ptr<File> OpenFile(vfs::VFS& v, std::string_view name = "/a.db") {
  auto opened = v.Open(name, kMainDB);
  EXPECT_TRUE(opened.has_value());
  EXPECT_EQ(opened->flags, kMainDB);
  return std::move(opened->file);
}

// The buffer starts as 0xEE, so bytes that ReadAt left alone cannot pass for zeros. The full count
// is expected even beyond the file's size, since this VFS does not make short reads.
Bytes Read(File& f, size_t n, int64_t at) {
  Bytes buf(n, 0xEE);
  auto r = f.ReadAt(buf, at);
  EXPECT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(r.value, n);
  return buf;
}

// The values count up from first and wrap after 255, so the pattern repeats every 256 bytes.
Bytes Pattern(size_t n, uint8_t first) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

int64_t SizeOf(File& f) {
  auto r = f.Size();
  EXPECT_TRUE(r.err.ok());
  return r.value;
}

// Runs each test once plain and once sealed; the parameter is the aead flag. vfs_ must be declared
// before f_, whose initializer opens a file on it.
class BlockFile : public testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<vfs::VFS> vfs_ = NewVFS(GetParam());
  std::unique_ptr<File> f_ = OpenFile(*vfs_);
};

TEST_P(BlockFile, NewFileReadsAsZerosAndReportsItsDevice) {
  EXPECT_EQ(Read(*f_, 100, 0), Bytes(100, 0));
  EXPECT_EQ(SizeOf(*f_), 0);
  // The read alone made block 0, although the size is still 0.
  EXPECT_TRUE(HasBlockForTesting(*f_, 0));
  EXPECT_EQ(f_->SectorSize(), 4096);
  // ATOMIC (1) + SAFE_APPEND (512) + SEQUENTIAL (1024) = 1537.
  EXPECT_EQ(static_cast<uint32_t>(f_->DeviceCharacteristics()), 1537u);
  EXPECT_TRUE(f_->Sync(vfs::SyncFlag::FULL).ok());
  EXPECT_TRUE(f_->Lock(vfs::LockLevel::EXCLUSIVE).ok());
  EXPECT_TRUE(f_->Unlock(vfs::LockLevel::NONE).ok());
  auto reserved = f_->CheckReservedLock();
  EXPECT_TRUE(reserved.err.ok());
  EXPECT_FALSE(reserved.value);
}

TEST_P(BlockFile, WriteAcrossABlockBoundary) {
  const Bytes ten = Pattern(10, 1);
  // Six bytes land at the end of block 0 (4090..4095) and four at the start of block 1, so the
  // size becomes 4096 + 4 = 4100.
  ASSERT_TRUE(f_->WriteAt(ten, 4090).ok());
  EXPECT_EQ(SizeOf(*f_), 4100);
  EXPECT_EQ(Read(*f_, 10, 4090), ten);
  Bytes around = Read(*f_, 20, 4085);
  EXPECT_EQ(Bytes(around.begin(), around.begin() + 5), Bytes(5, 0));
  EXPECT_EQ(Bytes(around.begin() + 5, around.begin() + 15), ten);
  EXPECT_EQ(Bytes(around.begin() + 15, around.end()), Bytes(5, 0));
  auto r0 = SealedRecordForTesting(*f_, 0);
  auto r1 = SealedRecordForTesting(*f_, 1);
  if (!GetParam()) {
    EXPECT_FALSE(r0 || r1) << "a plain file keeps no sealed records";
    return;
  }
  // Both touched blocks are sealed whole, however few bytes changed: 12 + 4096 + 16 = 4124.
  ASSERT_TRUE(r0 && r1);
  EXPECT_EQ(r0->size(), 4124u);
  EXPECT_EQ(r1->size(), 4124u);
  EXPECT_FALSE(std::equal(r0->begin(), r0->begin() + 12, r1->begin())) << "nonces must differ";
}

TEST_P(BlockFile, ZeroLengthWriteChangesNothing) {
  // With no bytes to write, the size does not grow to the offset, not even to one far out.
  for (int64_t at : {int64_t{0}, int64_t{4095}, int64_t{1} << 40}) {
    ASSERT_TRUE(f_->WriteAt({}, at).ok());
    EXPECT_EQ(SizeOf(*f_), 0);
  }
}

TEST_P(BlockFile, NegativeOrOverflowingOffsetsAreErrors) {
  Bytes buf(8);
  EXPECT_TRUE(f_->ReadAt(buf, -1).err.Is(vfs::ErrorCode::IOERR_READ));
  EXPECT_TRUE(f_->WriteAt(buf, -4096).Is(vfs::ErrorCode::IOERR_WRITE));
  // Only 3 more bytes fit below INT64_MAX, so 8 would overflow the offset.
  EXPECT_TRUE(f_->WriteAt(buf, INT64_MAX - 3).Is(vfs::ErrorCode::IOERR_WRITE));
  EXPECT_TRUE(f_->Truncate(-1).Is(vfs::ErrorCode::IOERR_TRUNCATE));
  EXPECT_EQ(SizeOf(*f_), 0);
}

// Bytes cut off by a truncation are gone: growing the file again, by a
// write beyond them or by a truncation upwards, shows zeros, never the old
// data.
TEST_P(BlockFile, TruncationDiscardsTheBytesBeyondIt) {
  const Bytes data = Pattern(8192, 7);
  ASSERT_TRUE(f_->WriteAt(data, 0).ok());
  ASSERT_TRUE(f_->Truncate(0).ok());
  EXPECT_EQ(SizeOf(*f_), 0);
  EXPECT_EQ(Read(*f_, 8192, 0), Bytes(8192, 0));

  ASSERT_TRUE(f_->WriteAt(data, 0).ok());
  // The cut falls 4 bytes into block 1: those 4 stay and the other 4092 become zeros.
  ASSERT_TRUE(f_->Truncate(4100).ok());
  EXPECT_EQ(SizeOf(*f_), 4100);
  EXPECT_EQ(Read(*f_, 4100, 0), Bytes(data.begin(), data.begin() + 4100));
  // Growing only moves the size, so the zeros read next depend on what the earlier truncation
  // cleared.
  ASSERT_TRUE(f_->Truncate(10000).ok());
  EXPECT_EQ(SizeOf(*f_), 10000);
  EXPECT_EQ(Read(*f_, 5900, 4100), Bytes(5900, 0));
  ASSERT_TRUE(f_->Truncate(4100).ok());
  // Byte 12000 lies in block 2 at position 3808. The 7900 bytes from 4100 end just before it, so
  // they must all be zeros.
  ASSERT_TRUE(f_->WriteAt(Bytes{1}, 12000).ok());
  EXPECT_EQ(Read(*f_, 7900, 4100), Bytes(7900, 0));
  if (GetParam()) {
    // The block the truncation ended in was sealed again with its zeroed
    // tail: loading it from its record gives the same bytes.
    auto rec = SealedRecordForTesting(*f_, 1);
    ASSERT_TRUE(rec);
    // Putting the same record back drops the plain block, which forces the next read to decrypt.
    ReplaceSealedRecordForTesting(*f_, 1, *rec);
    Bytes want(data.begin() + 4096, data.begin() + 4100);
    want.resize(4096, 0);
    EXPECT_EQ(Read(*f_, 4096, 4096), want);
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, BlockFile, testing::Bool(),
                         [](const auto& p) { return p.param ? "Sealed" : "Plain"; });

TEST(SealedFile, EverySealTakesAFreshNonce) {
  auto v = NewVFS(true);
  auto f = OpenFile(*v);
  // Block, offset and key are the same for both writes, so only a new nonce can make the two
  // records differ.
  const Bytes block = Pattern(4096, 3);
  ASSERT_TRUE(f->WriteAt(block, 0).ok());
  auto first = SealedRecordForTesting(*f, 0);
  ASSERT_TRUE(f->WriteAt(block, 0).ok());
  auto second = SealedRecordForTesting(*f, 0);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(std::equal(first->begin(), first->begin() + 12, second->begin()));
  EXPECT_FALSE(std::equal(first->begin() + 12, first->end(), second->begin() + 12));
  // The ciphertext is not the plaintext.
  EXPECT_FALSE(std::equal(block.begin(), block.end(), second->begin() + 12));
}

TEST(SealedFile, BlocksLoadFromRecordsThatAuthenticateOnly) {
  auto v = NewVFS(true);
  auto f = OpenFile(*v);
  const Bytes block = Pattern(4096, 9);
  ASSERT_TRUE(f->WriteAt(block, 4096).ok());
  auto rec = SealedRecordForTesting(*f, 1);
  ASSERT_TRUE(rec);

  ReplaceSealedRecordForTesting(*f, 1, *rec);
  // With the plain block gone, the next read can get the data only from the record.
  EXPECT_FALSE(HasBlockForTesting(*f, 1));
  EXPECT_EQ(Read(*f, 4096, 4096), block);

  // A flipped byte in the nonce, the ciphertext or the tag: the block is an
  // error for reads and partial writes, never zeros or other data.
  for (size_t at : {size_t{3}, size_t{2000}, size_t{4120}}) {
    // Each round starts from the good record, so exactly one byte is wrong: 3 is in the nonce
    // (0..11), 2000 in the ciphertext and 4120 in the tag (4108..4123).
    Bytes bad = *rec;
    bad[at] ^= 0x20;
    ReplaceSealedRecordForTesting(*f, 1, bad);
    Bytes buf(100, 0xEE);
    auto r = f->ReadAt(buf, 4096 + 50);
    EXPECT_TRUE(r.err.Is(vfs::ErrorCode::IOERR_DATA)) << at;
    EXPECT_EQ(r.value, 0u);
    // The block fails to load before anything is copied, so the caller's buffer is untouched.
    EXPECT_EQ(buf, Bytes(100, 0xEE));
    EXPECT_TRUE(f->WriteAt(Bytes(10, 1), 4096 + 5).Is(vfs::ErrorCode::IOERR_DATA));
    // The failed touches must not leave a zeroed block behind, or a later read would succeed with
    // false data.
    EXPECT_FALSE(HasBlockForTesting(*f, 1));
  }
  // A whole-block write needs no old bytes and replaces the record.
  ASSERT_TRUE(f->WriteAt(block, 4096).ok());
  EXPECT_EQ(Read(*f, 4096, 4096), block);
}

TEST(SealedFile, KeysArePrivateToTheFile) {
  auto v = NewVFS(true);
  auto a = OpenFile(*v);
  auto b = OpenFile(*v);
  const Bytes block = Pattern(4096, 1);
  ASSERT_TRUE(a->WriteAt(block, 0).ok());
  ASSERT_TRUE(b->WriteAt(Bytes(4096, 0), 0).ok());
  // The record is intact and sits at the same block number, so what makes it fail in b is that a
  // was opened with another key.
  ReplaceSealedRecordForTesting(*b, 0, *SealedRecordForTesting(*a, 0));
  Bytes buf(16);
  EXPECT_TRUE(b->ReadAt(buf, 0).err.Is(vfs::ErrorCode::IOERR_DATA));
}

TEST(BlockVFS, FilesAreAnonymousAndIndependent) {
  auto v = NewVFS(false);
  auto a = OpenFile(*v, "/same.db");
  auto b = OpenFile(*v, "/same.db");
  auto c = OpenFile(*v, "");
  ASSERT_TRUE(a->WriteAt(Pattern(64, 1), 0).ok());
  EXPECT_EQ(SizeOf(*b), 0);
  EXPECT_EQ(Read(*b, 64, 0), Bytes(64, 0));
  EXPECT_EQ(SizeOf(*c), 0);
  for (auto flag : {vfs::AccessFlag::EXISTS, vfs::AccessFlag::READWRITE, vfs::AccessFlag::READ}) {
    auto r = v->Access("/same.db", flag);
    EXPECT_TRUE(r.err.ok());
    EXPECT_FALSE(r.value);
  }
  // Delete reports success but removes nothing: a keeps its 64 bytes.
  EXPECT_TRUE(v->Delete("/same.db", true).ok());
  EXPECT_EQ(SizeOf(*a), 64);
  auto full = v->FullPathname("rel/x.db");
  EXPECT_TRUE(full.err.ok());
  EXPECT_EQ(full.value, "rel/x.db");
}

// Through the engine: the registered names serve whole databases.
TEST(BlockVFS, ServesDatabasesByName) {
  Register("t-raw", false);
  Register("t-enc", true);
  ASSERT_TRUE(vfs::Find("orvak")) << "the default instance comes with the first registration";
  for (const char* name :
       {"file:/t.db?vfs=t-raw", "file:/t.db?vfs=t-enc", "file:/t.db?vfs=orvak"}) {
    auto conn = Conn::Open(name);
    ASSERT_TRUE(conn.has_value()) << name << ": " << conn.error().Text();
    Conn& c = **conn;
    // BEGIN stays open so that the 500 inserts form one transaction, ended by the COMMIT below.
    ASSERT_TRUE(c.Exec("CREATE TABLE t(x); BEGIN").ok());
    auto ins = c.Prepare("INSERT INTO t VALUES(randomblob(1000))");
    ASSERT_TRUE(ins && ins->stmt);
    for (int i = 0; i < 500; ++i) {
      ins->stmt->Step();
      ASSERT_TRUE(ins->stmt->Reset().ok());
    }
    ASSERT_TRUE(ins->stmt->Close().ok());
    ASSERT_TRUE(c.Exec("COMMIT").ok());
    auto sel = c.Prepare("SELECT count(*), sum(length(x)) FROM t");
    ASSERT_TRUE(sel && sel->stmt);
    ASSERT_TRUE(sel->stmt->Step());
    EXPECT_EQ(sel->stmt->ColumnInt64(0), 500);
    EXPECT_EQ(sel->stmt->ColumnInt64(1), 500000);
    ASSERT_TRUE(sel->stmt->Close().ok());
    ASSERT_TRUE(c.Close().ok());
    // Nothing survives the connection.
    auto again = Conn::Open(name);
    // Opening succeeds because the name simply gets a new, empty file; the missing table shows
    // that the old one is gone.
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE((*again)->Exec("SELECT * FROM t").ok());
    ASSERT_TRUE((*again)->Close().ok());
  }
}

// Forwards to a block-VFS file that outlives the engine's handle on it.
class keptFile final : public File {
 public:
  // The wrapper does not take over the inner file's Fixed answers. Its sole_handle would be untrue
  // here, where two opens of one name share a file.
  explicit keptFile(std::shared_ptr<File> f) : f_(std::move(f)) {}
  // Must not close the inner file, which keepVFS hands to the next open.
  Error Close() override { return {}; }
  vfs::Result<size_t> ReadAt(std::span<uint8_t> b, int64_t o) override { return f_->ReadAt(b, o); }
  Error WriteAt(std::span<const uint8_t> b, int64_t o) override { return f_->WriteAt(b, o); }
  Error Truncate(int64_t n) override { return f_->Truncate(n); }
  Error Sync(vfs::SyncFlag fl) override { return f_->Sync(fl); }
  vfs::Result<int64_t> Size() override { return f_->Size(); }
  Error Lock(vfs::LockLevel l) override { return f_->Lock(l); }
  Error Unlock(vfs::LockLevel l) override { return f_->Unlock(l); }
  vfs::Result<bool> CheckReservedLock() override { return f_->CheckReservedLock(); }
  int SectorSize() override { return f_->SectorSize(); }
  vfs::DeviceCharacteristic DeviceCharacteristics() override { return f_->DeviceCharacteristics(); }

 private:
  std::shared_ptr<File> f_;
};

// A block VFS whose files survive their connection and are handed to the
// next open of the same name, so that a test can change the stored blocks
// between two connections and see what the second one reads.
class keepVFS final : public vfs::VFS {
 public:
  explicit keepVFS(bool aead) : inner_(NewVFS(aead)) {}
  std::expected<vfs::Opened, Error> Open(std::string_view name, OpenFlag flags) override {
    // The first open of a name makes a null entry. If the inner open fails, the entry stays null
    // and the next open tries again.
    std::shared_ptr<File>& f = files[std::string(name)];
    if (!f) {
      auto opened = inner_->Open(name, flags);
      if (!opened) return std::unexpected(opened.error());
      f = std::move(opened->file);
    }
    return vfs::Opened{std::make_unique<keptFile>(f), flags};
  }
  Error Delete(std::string_view n, bool s) override { return inner_->Delete(n, s); }
  vfs::Result<bool> Access(std::string_view n, vfs::AccessFlag a) override {
    return inner_->Access(n, a);
  }
  vfs::Result<std::string> FullPathname(std::string_view n) override {
    return inner_->FullPathname(n);
  }

  // Public so that a test can reach a stored file by name after its connection has closed.
  std::map<std::string, std::shared_ptr<File>> files;

 private:
  std::shared_ptr<vfs::VFS> inner_;
};

// A stored page changed behind the engine's back is an IOERR_DATA error for
// the query, never data: caught by the page checksum for a byte flipped in
// the plain blocks, and by the seal for a byte flipped in a sealed record.
TEST(BlockVFS, TamperedPagesAreErrorsNeverData) {
  struct Case {
    bool aead;
    int reserve;
    bool in_record;  // flip in the sealed record, else in the plain block
  };
  // A flip in the plain block leaves only the page checksum to catch it, so those cases reserve 8
  // bytes per page. The last case reserves none and shows that the seal is enough by itself.
  const Case cases[] = {{false, 8, false}, {true, 8, false}, {true, 8, true}, {true, 0, true}};
  int round = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << "aead=" << tc.aead << " reserve=" << tc.reserve
                                    << " in_record=" << tc.in_record);
    const std::string vfs_name = "keep-" + std::to_string(round++);
    auto keep = std::make_shared<keepVFS>(tc.aead);
    vfs::Register(vfs_name, keep);
    const std::string uri = "file:/k.db?vfs=" + vfs_name;
    {
      auto c = Conn::Open(uri);
      ASSERT_TRUE(c.has_value()) << c.error().Text();
      ASSERT_TRUE((*c)->Exec("PRAGMA journal_mode=MEMORY").ok());
      // Has to come before the first table, while the database has no pages laid out with another
      // reserve.
      ASSERT_TRUE((*c)->SetReserveBytes(tc.reserve).ok());
      // hex() turns 3000 zero bytes into 6000 characters, too many for one 4096-byte page, so the
      // row spills into an overflow page.
      ASSERT_TRUE((*c)->Exec("CREATE TABLE t(x); INSERT INTO t VALUES(hex(zeroblob(3000)))").ok());
      ASSERT_TRUE((*c)->Close().ok());
    }
    File& f = *keep->files.at("/k.db");
    ASSERT_EQ(SizeOf(f), 3 * 4096);  // the schema, the row, its overflow page
    // Block numbers start at 0, so this is the third page, at offset 8192.
    const int64_t page = 2;          // the overflow page
    if (tc.in_record) {
      auto rec = SealedRecordForTesting(f, page);
      ASSERT_TRUE(rec);
      (*rec)[1000] ^= 0x01;
      ReplaceSealedRecordForTesting(f, page, *rec);
    } else {
      // In a sealed file WriteAt seals the block again with the flipped byte, so its record still
      // authenticates and the checksum has to notice.
      Bytes b = Read(f, 1, page * 4096 + 1000);
      b[0] ^= 0x01;
      ASSERT_TRUE(f.WriteAt(b, page * 4096 + 1000).ok());
    }
    // A new connection starts with an empty page cache and has to read the changed page from the
    // file.
    auto c = Conn::Open(uri);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    // The length of a text value is counted in characters, so the query must read the overflow
    // page.
    auto p = (*c)->Prepare("SELECT length(x) FROM t");
    ASSERT_TRUE(p && p->stmt);
    // Step is also false at the end of the rows, so the error code below is what proves the
    // failure.
    EXPECT_FALSE(p->stmt->Step());
    EXPECT_EQ(p->stmt->Err().ExtendedCode(), ExtendedErrorCode::IOERR_DATA)
        << p->stmt->Err().Text();
    (void)p->stmt->Close();
    ASSERT_TRUE((*c)->Close().ok());
  }
}

}  // namespace
}  // namespace orvak::orvakvfs::internal
