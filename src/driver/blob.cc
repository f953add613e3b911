// Incremental BLOB I/O. The bytes pass through engine memory in pieces of at
// most kPiece bytes, so a large value never needs a large engine buffer.
#include "orvak/blob.h"

#include <algorithm>
#include <cstring>

#include "driver/conn_state.h"
#include "orvak/conn.h"

namespace orvak {

using internal::ConnAccess;
using internal::ConnState;
using internal::Ptr_t;

namespace {

// A transfer of 150000 bytes takes three pieces: 65536, 65536 and 18928.
constexpr uint32_t kPiece = 64 * 1024;

// The engine's answer to a read or write of n bytes at offset that does not
// fit in the value as Size reports it: ERROR past the end, ABORT for a
// handle that a failed Reopen left without a row (its Size is then 0). The
// engine checks both before it touches the buffer, so a read stands for a
// write too.
Error OutOfRange(Conn& c, ConnState& s, uint32_t handle, size_t n, int64_t offset) {
  // Tested before n and offset are narrowed to 32 bits, where a size of 2^32 + 1 would turn into
  // 1.
  if (offset < 0 || offset > INT32_MAX || n > INT32_MAX) return ErrorCode::ERROR;
  auto mark = s.arena.Take();
  // One byte is enough, because the engine refuses the request before it uses the buffer.
  const Ptr_t buf = s.arena.New(1);
  const Res_t rc = ENGINE(sqlite3_blob_read)(s.wrp->Module(), handle, buf, static_cast<u32>(n),
                                             static_cast<u32>(offset));
  // The caller has already found the request out of range, so even an rc of 0 is reported as ERROR
  // and never as success.
  if (rc == 0 || rc == static_cast<Res_t>(ErrorCode::ERROR)) return ErrorCode::ERROR;
  return internal::ErrorOf(c, rc);
}

}  // namespace

std::expected<std::unique_ptr<Blob>, Error> Blob::Open(Conn& c, std::string_view schema,
                                                       std::string_view table,
                                                       std::string_view column, int64_t rowid,
                                                       bool writable) {
  ConnState& s = ConnAccess::State(c);
  if (s.handle == 0) return std::unexpected(ErrorCode::MISUSE);
  ORVAK_IN_USE(s, std::unexpected(internal::InUseError()));
  internal::Memory& mem = s.wrp->memory();
  auto mark = s.arena.Take();
  const Ptr_t db = s.arena.String(schema);
  const Ptr_t tab = s.arena.String(table);
  const Ptr_t col = s.arena.String(column);
  const Ptr_t cell = s.arena.New(internal::PtrLen);
  // Cleared first, so that a failed open which stores no handle reads back as 0.
  mem.Write32(cell, 0);
  s.wrp->set_sys_error({});
  const Res_t rc = ENGINE(sqlite3_blob_open)(s.wrp->Module(), s.handle, db, tab, col,
                                             static_cast<u64>(rowid), writable ? 1 : 0, cell);
  const Ptr_t h = mem.Read32(cell);
  // The error is taken before the handle is closed, as the close could replace the connection's
  // message.
  if (Error err = internal::ErrorOf(c, rc)) {
    if (h != 0) (void)ENGINE(sqlite3_blob_close)(s.wrp->Module(), h);
    return std::unexpected(err);
  }
  std::unique_ptr<Blob> b(new Blob(&c, h));
  // The caller owns the Blob; the connection keeps a plain pointer, so that its destructor can
  // close blobs still open.
  s.blobs.push_back(b.get());
  return b;
}

Blob::~Blob() {
  // A handle of 0 also means that the connection may be gone, so c_ is not touched.
  if (handle_ == 0) return;
  // Waits for another thread to leave the connection, where Close alone would return an error.
  const internal::InUse use(ConnAccess::State(*c_).use, internal::InUse::kWait);
  (void)Close();
}

// A closed blob and a connection in use by another thread both give 0, as does a handle without a
// row.
int64_t Blob::Size() const {
  if (handle_ == 0) return 0;
  ORVAK_IN_USE(ConnAccess::State(*c_), 0);
  return static_cast<int32_t>(
      ENGINE(sqlite3_blob_bytes)(ConnAccess::State(*c_).wrp->Module(), handle_));
}

Error Blob::Read(std::span<uint8_t> out, int64_t offset) {
  if (handle_ == 0) return ErrorCode::MISUSE;
  ConnState& s = ConnAccess::State(*c_);
  ORVAK_IN_USE(s, internal::InUseError());
  // The whole request is checked before the first piece, so one that does not fit leaves out
  // unchanged. In a value of 200000 bytes, 150000 bytes at offset 40000 end at 190000 and fit; at
  // 60000 they do not.
  if (offset < 0 || offset + static_cast<int64_t>(out.size()) > Size())
    return OutOfRange(*c_, s, handle_, out.size(), offset);
  auto mark = s.arena.Take();
  const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(out.size(), kPiece));
  // One buffer serves all the pieces. An empty read still allocates a byte, then skips the loop
  // and succeeds.
  const Ptr_t buf = s.arena.New(std::max<uint32_t>(piece, 1));
  for (size_t done = 0; done < out.size();) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(out.size() - done, kPiece));
    s.wrp->set_sys_error({});
    const Res_t rc = ENGINE(sqlite3_blob_read)(s.wrp->Module(), handle_, buf, n,
                                               static_cast<u32>(offset + done));
    // When a later piece fails, the earlier ones are already in out.
    if (Error err = internal::ErrorOf(*c_, rc)) return err;
    std::memcpy(out.data() + done, s.wrp->memory().Bytes(buf, n).data(), n);
    done += n;
  }
  return {};
}

Error Blob::Write(std::span<const uint8_t> data, int64_t offset) {
  if (handle_ == 0) return ErrorCode::MISUSE;
  ConnState& s = ConnAccess::State(*c_);
  ORVAK_IN_USE(s, internal::InUseError());
  // The range comes first: a handle opened read-only gets READONLY only for a write that fits,
  // from the engine's own write call.
  if (offset < 0 || offset + static_cast<int64_t>(data.size()) > Size())
    return OutOfRange(*c_, s, handle_, data.size(), offset);
  auto mark = s.arena.Take();
  const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(data.size(), kPiece));
  const Ptr_t buf = s.arena.New(std::max<uint32_t>(piece, 1));
  for (size_t done = 0; done < data.size();) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(data.size() - done, kPiece));
    std::memcpy(s.wrp->memory().Bytes(buf, n).data(), data.data() + done, n);
    s.wrp->set_sys_error({});
    const Res_t rc = ENGINE(sqlite3_blob_write)(s.wrp->Module(), handle_, buf, n,
                                                static_cast<u32>(offset + done));
    // Earlier pieces stay written when a later one fails; Write does not undo them.
    if (Error err = internal::ErrorOf(*c_, rc)) return err;
    done += n;
  }
  return {};
}

// Moves the handle to another row of the same table and column. After a failure handle_ is still
// set and must still be closed.
Error Blob::Reopen(int64_t rowid) {
  if (handle_ == 0) return ErrorCode::MISUSE;
  ConnState& s = ConnAccess::State(*c_);
  ORVAK_IN_USE(s, internal::InUseError());
  s.wrp->set_sys_error({});
  return internal::ErrorOf(
      *c_, ENGINE(sqlite3_blob_reopen)(s.wrp->Module(), handle_, static_cast<u64>(rowid)));
}

Error Blob::Close() {
  if (handle_ == 0) return {};
  ConnState& s = ConnAccess::State(*c_);
  ORVAK_IN_USE(s, internal::InUseError());
  const Res_t rc = ENGINE(sqlite3_blob_close)(s.wrp->Module(), handle_);
  // SQLite releases the handle even when the close reports an error, so it is cleared whatever rc
  // is.
  handle_ = 0;
  // Conn's destructor closes the last blob in this list until none is left, so the loop depends on
  // this removal.
  std::erase(s.blobs, this);
  return internal::ErrorOf(*c_, rc);
}

}  // namespace orvak
