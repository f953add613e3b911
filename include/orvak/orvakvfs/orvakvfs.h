// The block VFS: files kept in process memory as sparse sets of 4096-byte
// blocks, optionally sealed block by block with ChaCha20-Poly1305.
//
//   orvak::orvakvfs::Register("enc", /*encrypt=*/true);
//   auto conn = orvak::Conn::Open("file:/e.db?vfs=enc");
//
// Files of a block VFS are anonymous and private to the open that made them:
// the name is not used, two opens (of one name or of two) never share data,
// and a file's contents vanish when the engine closes it. Access answers
// false for every name and Delete does nothing. A database's journal is such
// a file too, which serves rollback within the connection; nothing survives
// the process, so there is never anything to recover. The files have no
// shared memory: write-ahead logging works only with exclusive locking.
// Main databases get the checksum wrapper like those of every VFS, so a
// database with 8 reserved bytes per page (Conn::SetReserveBytes) has its
// pages verified.
//
// Sealing. With encrypt set, every block a write touches is sealed whole
// under a 32-byte key drawn from the operating system's random source when
// the file opens, with a fresh random 12-byte nonce per seal. The key never
// leaves the file's cipher and is wiped when the file goes; nothing can open
// the sealed copies once the file is closed. Reads are served from the plain
// copy, which every touched block keeps: the sealing measures what per-block
// authenticated encryption costs on the write path.
//
// The first Register of the process (or of the command's start-up) also
// registers the package's default instance, encrypted, as "orvak".
#ifndef ORVAK_ORVAKVFS_ORVAKVFS_H_
#define ORVAK_ORVAKVFS_ORVAKVFS_H_

#include <string_view>

// What follows is orvak's API: exported from a shared liborvak, whose
// own code is otherwise hidden.
#pragma GCC visibility push(default)

namespace orvak::orvakvfs {

// Makes a block VFS, encrypted or plain, available under name through
// orvak::vfs::Register: for files opened from now on, an earlier VFS of that
// name is replaced, and the reserved names "os" and "" are left alone.
// Thread-safe.
void Register(std::string_view name, bool encrypt);

// Registers the package's default instance, encrypted, as "orvak"; only the
// first call of the process does anything. Register calls it first, and the
// command calls it at start-up, right after the start-up notice.
void RegisterDefault();

// The VFS of shared in-memory databases ("file:x?mode=memory&cache=shared"):
// plain block files, one per name, that every open of that name in the
// process shares, with SQLite's rollback-journal locks between the opens.
// Conn::Open registers it under kSharedMemoryVFS when a filename asks for a
// shared in-memory database; only the first call of the process does
// anything. Thread-safe.
inline constexpr std::string_view kSharedMemoryVFS = "orvak-shared-memory";
void RegisterSharedMemory();

}  // namespace orvak::orvakvfs

#pragma GCC visibility pop

#endif  // ORVAK_ORVAKVFS_ORVAKVFS_H_
