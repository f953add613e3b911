# SQLite's compile options, one list for both builds of the amalgamation: the
# engine (cmake/Engine.cmake) and sqlite3_native, the same amalgamation
# compiled natively for bench/ and the differential tests (CMakeLists.txt).
# doc/design.md gives the reason for each option.
set(ORVAK_SQLITE_OPTIONS
  SQLITE_THREADSAFE=0
  SQLITE_USE_URI=1
  SQLITE_MAX_MMAP_SIZE=0
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_OMIT_SHARED_CACHE
  SQLITE_OMIT_DEPRECATED
  SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_RTREE
  SQLITE_ENABLE_GEOPOLY
  SQLITE_ENABLE_MATH_FUNCTIONS
  SQLITE_ENABLE_PREUPDATE_HOOK
  SQLITE_ENABLE_BATCH_ATOMIC_WRITE
  SQLITE_ENABLE_COLUMN_METADATA
  SQLITE_ENABLE_DBSTAT_VTAB
  SQLITE_ENABLE_STAT4
  SQLITE_ENABLE_NORMALIZE
  SQLITE_ENABLE_API_ARMOR
  SQLITE_SOUNDEX)
# Engine memory statistics stay on in both (SQLite's default): the soft heap
# limit that enforces a connection's memory limit depends on them.

# The engine's alone, by nature:
# - SQLITE_OS_OTHER=1: the engine has no operating system inside wasm32, so
#   every file operation is a host callback. The native build keeps SQLite's
#   unix VFS: os_bench and the file runs of the differential tests compare
#   with it.
# - SQLITE_OMIT_AUTOINIT: the host initialises the first engine explicitly
#   and copies it for every later one. The native peers in bench/ and tests/
#   open SQLite without calling sqlite3_initialize and rely on SQLite doing it
#   on first use: a test of one flag on entry to the public functions that
#   may come first (sqlite3_open_v2, sqlite3_malloc, sqlite3_mprintf,
#   sqlite3_vfs_find, ...).
set(ORVAK_SQLITE_ENGINE_ONLY_OPTIONS
  SQLITE_OS_OTHER=1
  SQLITE_OMIT_AUTOINIT)

# Beyond the options, the engine compiles the amalgamation after the scripted
# edits of cmake/patch_sqlite.cmake (which route lookups, busy waits and a few
# calls to the host); the native build compiles it as fetched.
