// File-control requests (the engine's xFileControl).
//
// Each opcode the engine sends maps to at most one optional capability of the
// file. The request's argument is an engine address whose meaning depends on
// the opcode; every word there is little-endian:
//   LOCKSTATE                        32-bit level, written
//   SIZE_HINT                        64-bit size, read
//   CHUNK_SIZE, LOCK_TIMEOUT         32-bit value, read
//   PERSIST_WAL, POWERSAFE_OVERWRITE 32-bit value, read; written back when < 0
//   PRAGMA                           3 addresses: [0] result (written), [1] name,
//                                    [2] argument or 0
//   BUSYHANDLER                      the engine's handler function reference
//                                    and its argument, two 32-bit words
//   HAS_MOVED                        32-bit flag, written
//   SYNC                             the argument is itself the super-journal
//                                    name, or 0
// A request the file has no capability for answers NOTFOUND, which makes the
// engine fall back to its own behaviour; so does every opcode not listed in
// the dispatch below.
#include "vfs/file_control.h"

#include <string>

#include "base/fault.h"
#include "base/limits.h"

namespace orvak::vfs::internal {
namespace {

constexpr int64_t kSuperJournalLimit = 1025;  // a name of at most 1024 bytes

ErrorCode Converted(Wrapper& w, const Error& err, ErrorCode def) {
  return static_cast<ErrorCode>(vfsErrorCode(w, err, def));
}

// The PERSIST_WAL convention: a negative value asks for the setting, any
// other sets it. A file that throws leaves the argument as it was.
template <typename Get, typename Set>
ErrorCode QueryOrSet(Wrapper& w, Ptr_t arg, Get get, Set set) {
  const auto v = static_cast<int32_t>(w.memory().Read32(arg));
  if (v >= 0) return Converted(w, vfsCall([&] { set(v != 0); }), ErrorCode::IOERR);
  bool on = false;
  if (Error err = vfsCallInto(on, get)) return Converted(w, err, ErrorCode::IOERR);
  w.memory().WriteBool(arg, on);
  return ErrorCode::OK;
}

ErrorCode Pragma(Wrapper& w, FilePragma& file, Ptr_t arg) {
  auto& mem = w.memory();
  constexpr Ptr_t kEntry = orvak::internal::PtrLen;  // [0] result, [1] name, [2] argument
  std::string name = mem.ReadString(mem.Read32(arg + kEntry), orvak::internal::kMaxLength);
  const Ptr_t value_at = mem.Read32(arg + 2 * kEntry);
  const std::string value =
      value_at == 0 ? std::string() : mem.ReadString(value_at, orvak::internal::kMaxLength);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  Result<std::string> r;
  if (Error err = vfsCallInto(r, [&] { return file.Pragma(name, value); })) r = {{}, err};
  const ErrorCode code = Converted(w, r.err, ErrorCode::ERROR);
  std::string text = code == ErrorCode::ERROR ? r.err.Text() : std::move(r.value);
  if (text.empty()) return code;
  // The engine frees the result with sqlite3_free. An engine heap too
  // exhausted for one message is the out-of-memory fault, as for every other
  // allocation the host makes.
  const Ptr_t p = w.NewString(text);
  mem.Write32(arg, p);
  return code;
}

// The engine's busy handler for the connection: each call asks whether to
// try again. Runs only inside an engine call on the connection's thread.
std::function<bool()> BusyCallback(Wrapper& w, uint64_t handler_and_arg) {
  const auto handler = static_cast<uint32_t>(handler_and_arg);
  const auto handler_arg = static_cast<uint32_t>(handler_and_arg >> 32);
  return [wp = &w, handler, handler_arg] {
    return ENGINE(sqlite3_invoke_busy_handler_host)(wp->Module(), handler, handler_arg) != 0;
  };
}

}  // namespace

ErrorCode vfsFileControlImpl(Wrapper& w, File& file, FcntlOpcode op, Ptr_t arg) {
  return vfsFileControlImpl(w, fileCaps::Of(&file), op, arg);
}

ErrorCode vfsFileControlImpl(Wrapper& w, const fileCaps& caps, FcntlOpcode op, Ptr_t arg) {
  using Op = FcntlOpcode;
  auto& mem = w.memory();
  constexpr ErrorCode kNotFound = ErrorCode::NOTFOUND;
  constexpr ErrorCode kOK = ErrorCode::OK;

  if (op == Op::LOCKSTATE) {
    if (caps.lock_state == nullptr) return kNotFound;
    LockLevel level{};
    if (Error err = vfsCallInto(level, [&] { return caps.lock_state->LockState(); }))
      return Converted(w, err, ErrorCode::IOERR);
    if (level > LockLevel::EXCLUSIVE) return kNotFound;
    mem.Write32(arg, static_cast<uint32_t>(level));
    return kOK;
  }
  if (op == Op::SIZE_HINT) {
    if (caps.size_hint == nullptr) return kNotFound;
    const auto size = static_cast<int64_t>(mem.Read64(arg));
    return Converted(w, vfsCall([&] { return caps.size_hint->SizeHint(size); }),
                     ErrorCode::IOERR_TRUNCATE);
  }
  if (op == Op::CHUNK_SIZE) {
    if (caps.chunk_size == nullptr) return kNotFound;
    const auto size = static_cast<int32_t>(mem.Read32(arg));
    return Converted(w, vfsCall([&] { caps.chunk_size->ChunkSize(size); }), ErrorCode::IOERR);
  }
  if (op == Op::PERSIST_WAL) {
    FilePersistWAL* f = caps.persist_wal;
    if (f == nullptr) return kNotFound;
    return QueryOrSet(
        w, arg, [f] { return f->PersistWAL(); }, [f](bool on) { f->SetPersistWAL(on); });
  }
  if (op == Op::OVERWRITE) {
    if (caps.overwrite == nullptr) return kNotFound;
    return Converted(w, vfsCall([&] { return caps.overwrite->Overwrite(); }), ErrorCode::IOERR);
  }
  if (op == Op::POWERSAFE_OVERWRITE) {
    FilePowersafeOverwrite* f = caps.psow;
    if (f == nullptr) return kNotFound;
    return QueryOrSet(
        w, arg, [f] { return f->PowersafeOverwrite(); },
        [f](bool on) { f->SetPowersafeOverwrite(on); });
  }
  if (op == Op::PRAGMA) {
    if (caps.pragma == nullptr) return kNotFound;
    return Pragma(w, *caps.pragma, arg);
  }
  if (op == Op::BUSYHANDLER) {
    if (caps.busy_handler == nullptr) return kNotFound;
    std::function<bool()> callback = BusyCallback(w, mem.Read64(arg));
    return Converted(w, vfsCall([&] { caps.busy_handler->BusyHandler(std::move(callback)); }),
                     ErrorCode::IOERR);
  }
  if (op == Op::HAS_MOVED) {
    if (caps.has_moved == nullptr) return kNotFound;
    Result<bool> r;
    if (Error err = vfsCallInto(r, [&] { return caps.has_moved->HasMoved(); })) r = {false, err};
    mem.WriteBool(arg, r.value);
    return Converted(w, r.err, ErrorCode::IOERR_FSTAT);
  }
  if (op == Op::SYNC) {
    if (caps.sync == nullptr) return kNotFound;
    const std::string super = arg == 0 ? std::string() : mem.ReadString(arg, kSuperJournalLimit);
    return Converted(w, vfsCall([&] { return caps.sync->SyncSuper(super); }), ErrorCode::IOERR);
  }
  if (op == Op::COMMIT_PHASETWO) {
    if (caps.commit_phase_two == nullptr) return kNotFound;
    return Converted(w, vfsCall([&] { return caps.commit_phase_two->CommitPhaseTwo(); }),
                     ErrorCode::IOERR);
  }
  if (op == Op::PDB) {
    if (caps.pdb == nullptr) return kNotFound;
    return Converted(w, vfsCall([&] { caps.pdb->SetInterrupt([&w] { return w.Interrupted(); }); }),
                     ErrorCode::IOERR);
  }
  if (op == Op::BEGIN_ATOMIC_WRITE || op == Op::COMMIT_ATOMIC_WRITE ||
      op == Op::ROLLBACK_ATOMIC_WRITE) {
    FileBatchAtomicWrite* f = caps.batch_atomic;
    if (f == nullptr) return kNotFound;
    if (op == Op::BEGIN_ATOMIC_WRITE) {
      return Converted(w, vfsCall([&] { return f->BeginAtomicWrite(); }),
                       ErrorCode::IOERR_BEGIN_ATOMIC);
    }
    if (op == Op::COMMIT_ATOMIC_WRITE) {
      return Converted(w, vfsCall([&] { return f->CommitAtomicWrite(); }),
                       ErrorCode::IOERR_COMMIT_ATOMIC);
    }
    return Converted(w, vfsCall([&] { return f->RollbackAtomicWrite(); }),
                     ErrorCode::IOERR_ROLLBACK_ATOMIC);
  }
  if (op == Op::LOCK_TIMEOUT) {
    if (caps.shared_memory == nullptr) return kNotFound;
    SharedMemory* shm = nullptr;
    if (Error err = vfsCallInto(shm, [&] { return caps.shared_memory->SharedMemory(); }))
      return Converted(w, err, ErrorCode::IOERR);
    auto* blocking = dynamic_cast<blockingSharedMemory*>(shm);
    if (blocking == nullptr) return kNotFound;
    // Only whether to block is kept; the previous setting is not reported
    // back through the argument.
    const bool block = mem.Read32(arg) != 0;
    return Converted(w, vfsCall([&] { blocking->shmEnableBlocking(block); }), ErrorCode::IOERR);
  }
  if (op == Op::CKPT_DONE || op == Op::CKPT_START) {
    if (caps.checkpoint == nullptr) return kNotFound;
    return Converted(w, vfsCall([&] {
                       if (op == Op::CKPT_START) {
                         caps.checkpoint->CheckpointStart();
                       } else {
                         caps.checkpoint->CheckpointDone();
                       }
                     }),
                     ErrorCode::IOERR);
  }
  if (op == Op::NULL_IO) {
    // The file stays registered: the engine's close closes it once more.
    (void)vfsCall([&] { return caps.file->Close(); });
    return kOK;
  }
  return kNotFound;
}

int32_t vfsFileControl(Wrapper& w, Ptr_t pFile, uint32_t op, Ptr_t pArg) {
  vfsHandle& h = vfsFileGet(w, pFile);
  const auto opcode = static_cast<FcntlOpcode>(op);
  if (h.caps().control != nullptr) {
    return static_cast<int32_t>(h.caps().control->fileControl(w, opcode, pArg));
  }
  return static_cast<int32_t>(vfsFileControlImpl(w, h.caps(), opcode, pArg));
}

}  // namespace orvak::vfs::internal
