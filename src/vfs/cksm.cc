// cksmFile: per-page checksums for databases that reserve 8 bytes per page.
//
// Every main database of every VFS passes through this wrapper. It stays
// passive until the database itself asks for checksums, which it does by
// its header: byte 20 of the 100-byte header is the number of reserved bytes
// at the end of each page, and when it is 8 those bytes hold the checksum of
// the rest of the page. The layout is that of SQLite's checksum VFS
// extension, so files written here and there are interchangeable:
//
//   page of P bytes:  bytes 0 .. P-9   the engine's data
//                     bytes P-8 .. P-1 cksmCompute of bytes 0 .. P-9
//
// The wrapper learns the state from the header bytes it sees go by: a read
// or write at offset 0 of at least 100 bytes that begins with the header
// string switches checksums on or off to match byte 20. For a new database
// the first header the engine writes decides; for an existing one the first
// header read. Page 1 is thus verified by the very read that switches
// checksums on.
//
// Writes of a page-sized buffer get the checksum stored into the caller's
// buffer, which is the engine's own page image in engine memory: the page
// cache then holds the same bytes as the file. Reads of a page-sized buffer
// that fill it are verified; a mismatch is IOERR_DATA for the whole read and
// no bytes count as read. A short read passes as it is. Reads and writes of
// other lengths (the 100-byte header probe, journal-style partial access)
// are neither verified nor summed, which is why the wrapper hides
// SUBPAGE_READ while it verifies: the engine must read whole pages.
//
// The pragma "checksum_verification" turns verification off and on while
// checksums are written (never on for a database without them); "page_size"
// with a value is swallowed while checksums are on, because a new page size
// would move every checksum. Every other file-control request and every
// other capability belongs to the wrapped file.
#include "vfs/cksm.h"

#include <cstring>
#include <string>

#include "base/fault.h"
#include "vfs/bridge.h"
#include "vfs/file_control.h"

namespace orvak::vfs::internal {
namespace {

constexpr size_t kHeaderSize = 100;
constexpr size_t kReservedByte = 20;  // reserved bytes per page, in the header
constexpr uint8_t kCksmReserve = 8;
constexpr char kHeaderString[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                    'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

class cksmFile final : public File,
                       public FilePragma,
                       public FileSharedMemory,
                       public FileControl,
                       public FileFixedAnswers {
 public:
  explicit cksmFile(std::unique_ptr<File> file)
      : file_(std::move(file)), inner_(fileCaps::Of(file_.get())) {}

  Error Close() override { return file_->Close(); }

  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    // Only a read at offset 0 can be a header, and only a verified one needs
    // more than the wrapped file's answer: the rest passes straight through.
    if (offset != 0 && !verify_) return file_->ReadAt(buf, offset);
    Result<size_t> r = file_->ReadAt(buf, offset);
    const size_t n = std::min(r.value, buf.size());
    headerHook(buf.first(n), offset);
    // What was asked for decides whether this is a page, not what came back:
    // a short read of a page stays the short read it is (the engine zero-fills
    // the rest), however many bytes it brought.
    if (verify_ && n == buf.size() && ValidPageSize(static_cast<int64_t>(buf.size())) &&
        !matches(buf)) {
      return {0, AsError(ErrorCode::IOERR_DATA)};
    }
    return r;
  }

  Error WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    if (offset != 0 && !compute_) return file_->WriteAt(buf, offset);
    headerHook(buf, offset);
    if (compute_ && ValidPageSize(static_cast<int64_t>(buf.size()))) {
      // buf is a view of the engine's page image in engine memory, which is
      // writable: the page cache gets the checksum along with the file.
      uint8_t* page = const_cast<uint8_t*>(buf.data());
      const std::array<uint8_t, 8> sum = cksmCompute(buf.first(buf.size() - 8));
      std::memcpy(page + buf.size() - 8, sum.data(), sum.size());
    }
    return file_->WriteAt(buf, offset);
  }

  Error Truncate(int64_t size) override { return file_->Truncate(size); }
  Error Sync(SyncFlag flags) override { return file_->Sync(flags); }
  Result<int64_t> Size() override { return file_->Size(); }
  Error Lock(LockLevel level) override { return file_->Lock(level); }
  Error Unlock(LockLevel level) override { return file_->Unlock(level); }
  Result<bool> CheckReservedLock() override { return file_->CheckReservedLock(); }
  int SectorSize() override { return file_->SectorSize(); }

  DeviceCharacteristic DeviceCharacteristics() override {
    DeviceCharacteristic dc = file_->DeviceCharacteristics();
    if (verify_) dc &= ~DeviceCharacteristic::SUBPAGE_READ;
    return dc;
  }

  // The wrapped file's answers. The device characteristics follow checksum
  // verification only by hiding SUBPAGE_READ, so they stay fixed for a file
  // that never reports it.
  FixedAnswers Fixed() override {
    auto* inner = dynamic_cast<FileFixedAnswers*>(file_.get());
    if (inner == nullptr) return {};
    FixedAnswers a = inner->Fixed();
    if (Has(file_->DeviceCharacteristics(), DeviceCharacteristic::SUBPAGE_READ)) {
      a.fixed_geometry = false;
    }
    return a;
  }

  Result<std::string> Pragma(std::string_view name, std::string_view value) override {
    if (name == "page_size" && compute_ && !value.empty()) return {};
    if (name == "checksum_verification") {
      if (std::optional<bool> on = ParseBool(value)) verify_ = *on && compute_;
      return {verify_ ? "1" : "0", {}};
    }
    return {{}, AsError(ErrorCode::NOTFOUND)};
  }

  vfs::SharedMemory* SharedMemory() override {
    return inner_.shared_memory != nullptr ? inner_.shared_memory->SharedMemory() : nullptr;
  }

  ErrorCode fileControl(Wrapper& w, FcntlOpcode op, Ptr_t arg) override {
    if (op == FcntlOpcode::PRAGMA) {
      const ErrorCode rc = vfsFileControlImpl(w, *this, op, arg);
      if (rc != ErrorCode::NOTFOUND) return rc;
    }
    // A wrapped file that answers every request itself (a C VFS's file) is
    // asked as the bridge would ask it.
    if (inner_.control != nullptr) return inner_.control->fileControl(w, op, arg);
    return vfsFileControlImpl(w, inner_, op, arg);
  }

 private:
  // Switches checksums on or off when data, at offset, is a database header.
  void headerHook(std::span<const uint8_t> data, int64_t offset) {
    if (offset != 0 || data.size() < kHeaderSize ||
        std::memcmp(data.data(), kHeaderString, sizeof kHeaderString) != 0) {
      return;
    }
    const bool wanted = data[kReservedByte] == kCksmReserve;
    // An unchanged header keeps a verification the pragma turned off.
    if (wanted != compute_) compute_ = verify_ = wanted;
  }

  // Whether the page's last 8 bytes are the checksum of the rest.
  static bool matches(std::span<const uint8_t> page) {
    const std::array<uint8_t, 8> sum = cksmCompute(page.first(page.size() - 8));
    return std::memcmp(sum.data(), page.data() + page.size() - 8, sum.size()) == 0;
  }

  const std::unique_ptr<File> file_;
  const fileCaps inner_;  // the wrapped file's capabilities
  bool verify_ = false;   // verify checksums on reads; implies compute_
  bool compute_ = false;  // the database reserves 8 bytes per page for them
};

}  // namespace

std::array<uint8_t, 8> cksmCompute(std::span<const uint8_t> data) {
  orvak::internal::Check(data.size() % 8 == 0);
  uint32_t s1 = 0;
  uint32_t s2 = 0;
  for (size_t i = 0; i < data.size(); i += 8) {
    s1 += Load32(data.data() + i) + s2;
    s2 += Load32(data.data() + i + 4) + s1;
  }
  std::array<uint8_t, 8> out;
  Store32(out.data(), s1);
  Store32(out.data() + 4, s2);
  return out;
}

bool ValidPageSize(int64_t n) { return n >= 512 && n <= 65536 && (n & (n - 1)) == 0; }

std::unique_ptr<File> NewCksmFile(std::unique_ptr<File> file) {
  return std::make_unique<cksmFile>(std::move(file));
}

// Every main database goes through the checksum wrapper.
const fileHook mainDatabaseHook = NewCksmFile;

}  // namespace orvak::vfs::internal
