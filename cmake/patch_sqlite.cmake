# Applies the engine build's scripted edits to the amalgamation:
#   cmake -DIN=sqlite3.c -DOUT=patched.c -P patch_sqlite.cmake
# Every edit must match exactly once (or as many times as it says), so a
# different SQLite fails loudly here instead of producing an engine that
# behaves differently.

file(READ "${IN}" src)

function(replace_all from to count)
  string(REPLACE "${from}" "" rest "${src}")
  string(LENGTH "${src}" all)
  string(LENGTH "${rest}" left)
  string(LENGTH "${from}" one)
  math(EXPR found "(${all} - ${left}) / ${one}")
  if(NOT found EQUAL count)
    message(FATAL_ERROR "orvak: edit applies ${found} times, not ${count}: ${from}")
  endif()
  string(REPLACE "${from}" "${to}" out "${src}")
  set(src "${out}" PARENT_SCOPE)
endfunction()

function(replace_once from to)
  string(FIND "${src}" "${from}" first)
  string(FIND "${src}" "${from}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "orvak: edit does not apply exactly once: ${from}")
  endif()
  string(REPLACE "${from}" "${to}" out "${src}")
  set(src "${out}" PARENT_SCOPE)
endfunction()

# VFS lookups go to the host: the glue defines sqlite3_vfs_find, asks the
# registered records first (this function, renamed) and then host_vfs_find.
replace_once("SQLITE_API sqlite3_vfs *sqlite3_vfs_find(const char *zVfs){"
             "sqlite3_vfs *sqlite3_vfs_find_registered(const char *zVfs){")

# A busy timeout waits in the host, not in SQLite's sleeping loop: the host
# decides with a monotonic clock and spreads close retries by a short random
# pause. SQLite's own loop stays in the source, renamed and unused.
replace_once("static int sqliteDefaultBusyCallback(" [=[
__attribute__((import_module("env"), import_name("host_busy_timeout")))
int host_busy_timeout(int count, int tmout);
static int sqliteDefaultBusyCallback(void *ptr, int count){
  return host_busy_timeout(count, ((sqlite3 *)ptr)->busyTimeout);
}
static int sqliteBuiltinBusyCallback(]=])

# A file that declares it (FixedAnswers::no_leftover_files) is never looked
# for a hot journal or a WAL file before a read transaction: the answers are
# known to be "none", and each would be a call into the host.
replace_once([=[
  *pExists = 0;
  if( !jrnlOpen ){
    rc = sqlite3OsAccess(pVfs, pPager->zJournal, SQLITE_ACCESS_EXISTS, &exists);
  }]=] [=[
  *pExists = 0;
  if( sqlite3_file_has_no_leftovers_host(pPager->fd) ) return SQLITE_OK;
  if( !jrnlOpen ){
    rc = sqlite3OsAccess(pVfs, pPager->zJournal, SQLITE_ACCESS_EXISTS, &exists);
  }]=])
replace_once([=[
    int isWal;                    /* True if WAL file exists */
    rc = sqlite3OsAccess(
        pPager->pVfs, pPager->zWal, SQLITE_ACCESS_EXISTS, &isWal
    );]=] [=[
    int isWal = 0;                /* True if WAL file exists */
    if( !sqlite3_file_has_no_leftovers_host(pPager->fd) ) rc = sqlite3OsAccess(
        pPager->pVfs, pPager->zWal, SQLITE_ACCESS_EXISTS, &isWal
    );]=])
replace_once("static int hasHotJournal(Pager *pPager, int *pExists){" [=[
int sqlite3_file_has_no_leftovers_host(sqlite3_file *);
static int hasHotJournal(Pager *pPager, int *pExists){]=])
replace_once("static int pagerOpenWalIfPresent(Pager *pPager){" [=[
int sqlite3_file_has_no_leftovers_host(sqlite3_file *);
static int pagerOpenWalIfPresent(Pager *pPager){]=])

# The current row's columns for the host in one call (glue_stmt.c's
# sqlite3_row_host): only what the column calls would answer without changing
# the column, so that reading from it is the same as calling them.
replace_once("SQLITE_API const void *sqlite3_column_blob(sqlite3_stmt *pStmt, int i){" [=[
int sqlite3RowForHost(sqlite3_stmt *pStmt, unsigned char *pOut, int nCap){
  Vdbe *p = (Vdbe*)pStmt;
  int i, n;
  if( p==0 || p->pResultRow==0 ) return 0;
  n = p->nResColumn;
  if( n>nCap ) return n;
  for(i=0; i<n; i++, pOut+=16){
    Mem *m = &p->pResultRow[i];
    u32 t = (u32)sqlite3_value_type(m), len = 0;
    u64 v = 0;
    if( t==SQLITE_INTEGER ){
      v = (u64)sqlite3VdbeIntValue(m);
    }else if( t==SQLITE_FLOAT ){
      double r = sqlite3VdbeRealValue(m);
      memcpy(&v, &r, 8);
    }else if( t==SQLITE_TEXT ){
      if( (m->flags&(MEM_Str|MEM_Term))==(MEM_Str|MEM_Term) && m->enc==SQLITE_UTF8 ){
        v = (u64)(uptr)m->z;
        len = (u32)m->n;
      }else{
        t = 0;
      }
    }else if( t==SQLITE_BLOB ){
      if( (m->flags&MEM_Zero)==0 ){
        v = m->n ? (u64)(uptr)m->z : 0;
        len = (u32)m->n;
      }else{
        t = 0;
      }
    }
    memcpy(pOut, &t, 4);
    memcpy(pOut+4, &len, 4);
    memcpy(pOut+8, &v, 8);
  }
  return n;
}
SQLITE_API const void *sqlite3_column_blob(sqlite3_stmt *pStmt, int i){]=])

# Allocations fail while the engine's stacks are below their soft floors
# (glue_stack.c), so that a statement nested too deeply unwinds as one that
# exhausts the heap does, before a stack runs out; every other failure
# clears the record that the last one was for lack of stack.
replace_once([=[
SQLITE_PRIVATE void *sqlite3Malloc(u64 n){
  void *p;
]=] [=[
extern int orvak_stack_hint, orvak_stack_fault;
int orvak_stack_refuses(void);
SQLITE_PRIVATE void *sqlite3Malloc(u64 n){
  void *p;
  if( orvak_stack_hint && orvak_stack_refuses() ) return 0;
]=])
replace_once([=[
  assert( EIGHT_BYTE_ALIGNMENT(p) );  /* IMP: R-11148-40995 */
  return p;
}]=] [=[
  assert( EIGHT_BYTE_ALIGNMENT(p) );  /* IMP: R-11148-40995 */
  if( p==0 ) orvak_stack_fault = 0;
  return p;
}]=])
replace_once("SQLITE_PRIVATE void *sqlite3Realloc(void *pOld, u64 nBytes){" [=[
static void *sqlite3ReallocUnguarded(void *pOld, u64 nBytes);
SQLITE_PRIVATE void *sqlite3Realloc(void *pOld, u64 nBytes){
  void *p;
  if( orvak_stack_hint && orvak_stack_refuses() ) return 0;
  p = sqlite3ReallocUnguarded(pOld, nBytes);
  if( p==0 ) orvak_stack_fault = 0;
  return p;
}
static void *sqlite3ReallocUnguarded(void *pOld, u64 nBytes){]=])

# The engine's heap and page cache are always SQLite's own (the host installs
# no other), so their hot methods are called directly instead of through
# sqlite3GlobalConfig: a direct call is cheaper, and the allocator and the
# page cache then make no indirect call, which keeps the stack checks
# (cmake/engine_stack.sh) out of them.
replace_all("sqlite3GlobalConfig.m.xMalloc(" "sqlite3MemMalloc(" 3)
replace_all("sqlite3GlobalConfig.m.xFree(" "sqlite3MemFree(" 2)
replace_all("sqlite3GlobalConfig.m.xRealloc(" "sqlite3MemRealloc(" 3)
replace_all("sqlite3GlobalConfig.m.xSize(" "sqlite3MemSize(" 3)
replace_once("nFull = sqlite3GlobalConfig.m.xRoundup(n);" "nFull = sqlite3MemRoundup(n);")
replace_once("nNew = sqlite3GlobalConfig.m.xRoundup((int)nBytes);"
             "nNew = sqlite3MemRoundup((int)nBytes);")
replace_all("sqlite3GlobalConfig.pcache2.xFetch(" "pcache1Fetch(" 5)
replace_all("sqlite3GlobalConfig.pcache2.xUnpin(" "pcache1Unpin(" 3)
replace_once("/************** Begin file pcache.c ******************************************/" [=[
/************** Begin file pcache.c ******************************************/
static sqlite3_pcache_page *pcache1Fetch(sqlite3_pcache *, unsigned int, int);
static void pcache1Unpin(sqlite3_pcache *, sqlite3_pcache_page *, int);]=])

file(WRITE "${OUT}.tmp" "${src}")
file(RENAME "${OUT}.tmp" "${OUT}")
