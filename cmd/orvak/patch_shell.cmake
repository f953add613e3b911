# The edits that make SQLite's shell orvak's (the functions of hook.h):
#   cmake -DIN=shell.c -DOUT=orvak_shell.c -P patch_shell.cmake
# IN is SQLite 3.52.0's shell.c, checked by SHA-256 (cmake/FetchShell.cmake)
# and again here; every edit must match exactly once, so a different shell.c
# fails loudly here instead of building a shell that behaves differently.

set(_shell_c_sha256 7b16b5c30784f82f3a1c233fae38cefdbbf82d4d963ee133f22332013afcb781)
file(SHA256 "${IN}" _sum)
if(NOT _sum STREQUAL _shell_c_sha256)
  message(FATAL_ERROR "orvak: ${IN} is not SQLite 3.52.0's shell.c (SHA-256 ${_sum})")
endif()
file(READ "${IN}" src)

function(replace_once from to)
  string(FIND "${src}" "${from}" first)
  string(FIND "${src}" "${from}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "orvak: shell.c edit does not apply exactly once: ${from}")
  endif()
  string(REPLACE "${from}" "${to}" out "${src}")
  set(src "${out}" PARENT_SCOPE)
endfunction()

# The hook's declarations.
replace_once([=[
#include "sqlite3.h"
typedef sqlite3_int64 i64;]=] [=[
#include "sqlite3.h"
#include "hook.h"
typedef sqlite3_int64 i64;]=])

# orvak's dot-commands come first and by their whole names, as ".vfs" would
# otherwise be taken for .vfsinfo. What the shell lends them.
replace_once([=[
static int do_meta_command(const char *zLine, ShellState *p){]=] [=[
static sqlite3 *orvakHostDb(void *p){
  open_db((ShellState*)p, 0);
  return ((ShellState*)p)->db;
}
static void orvakHostClose(void *p){
  ShellState *s = (ShellState*)p;
  close_db(s->db);
  s->db = 0;
  globalDb = 0;
}
static sqlite3 *orvakHostReopen(void *p){
  open_db((ShellState*)p, OPEN_DB_KEEPALIVE);
  return ((ShellState*)p)->db;
}
static const char *orvakHostFilename(void *p){
  const char *z = ((ShellState*)p)->pAuxDb->zDbFilename;
  return z ? z : "";
}
static int do_meta_command(const char *zLine, ShellState *p){]=])
replace_once([=[
  n = strlen30(azArg[0]);
  c = azArg[0][0];
  clearTempFile(p);
]=] [=[
  n = strlen30(azArg[0]);
  c = azArg[0][0];
  clearTempFile(p);
  {
    OrvakShellHost host = {
      p, orvakHostDb, orvakHostClose, orvakHostReopen, orvakHostFilename
    };
    if( orvak_shell_command(&host, nArg, azArg, p->out, &rc) ){
      goto meta_command_exit;
    }
  }
]=])

# Each open goes through the VFS chosen with -vfs or .vfs; the sealed VFS
# learns how its key fared, and a failed sealed open says why (a wrong key,
# no key) rather than only "unable to open database file".
replace_once([=[
        sqlite3_open_v2(zDbFilename, &p->db, p->openFlags, 0);]=] [=[
        sqlite3_open_v2(zDbFilename, &p->db, p->openFlags, orvak_shell_vfs());]=])
replace_once([=[
    if( p->db==0 || SQLITE_OK!=sqlite3_errcode(p->db) ){
      cli_printf(stderr,"Error: unable to open database \"%s\": %s\n",
            zDbFilename, sqlite3_errmsg(p->db));]=] [=[
    orvak_shell_opened(p->db, zDbFilename);
    if( p->db==0 || SQLITE_OK!=sqlite3_errcode(p->db) ){
      cli_printf(stderr,"Error: unable to open database \"%s\": %s\n",
            zDbFilename, orvak_shell_open_error(p->db));]=])

# Options: -keyfile FILE and -rawkey, in both of main's passes; orvak's
# VFSes by name for -vfs.
replace_once([=[
    }else if( cli_strcmp(z,"-vfs")==0 ){
      zVfs = cmdline_option_value(argc, argv, ++i);]=] [=[
    }else if( cli_strcmp(z,"-keyfile")==0 ){
      orvak_shell_keyfile(cmdline_option_value(argc, argv, ++i));
    }else if( cli_strcmp(z,"-rawkey")==0 ){
      orvak_shell_rawkey();
    }else if( cli_strcmp(z,"-vfs")==0 ){
      zVfs = cmdline_option_value(argc, argv, ++i);]=])
replace_once([=[
    }else if( cli_strcmp(z,"-vfs")==0 ){
      i++;]=] [=[
    }else if( cli_strcmp(z,"-keyfile")==0 ){
      i++;
    }else if( cli_strcmp(z,"-rawkey")==0 ){
    }else if( cli_strcmp(z,"-vfs")==0 ){
      i++;]=])
replace_once([=[
  if( zVfs ){
    sqlite3_vfs *pVfs = sqlite3_vfs_find(zVfs);]=] [=[
  if( orvak_shell_start() ) exit(1);
  if( zVfs && orvak_shell_set_vfs(zVfs) ){
    /* one of orvak's, named at each open */
  }else if( zVfs ){
    sqlite3_vfs *pVfs = sqlite3_vfs_find(zVfs);]=])
replace_once([=[
  "   -line                set output mode to 'line'\n"]=] [=[
  "   -keyfile FILE        the key of sealed databases is FILE's first line\n"
  "   -line                set output mode to 'line'\n"]=])
replace_once([=[
  "   -readonly            open the database read-only\n"]=] [=[
  "   -rawkey              the key is 32 bytes in hex, not a passphrase\n"
  "   -readonly            open the database read-only\n"]=])

# The history: orvak's file, and never a key command.
replace_once([=[
      zHistory = getenv("SQLITE_HISTORY");]=] [=[
      zHistory = (char*)orvak_shell_history_file();]=])
replace_once([=[
      if( zHistory ){ shell_read_history(zHistory); }]=] [=[
      if( zHistory ){
        shell_read_history(zHistory);
        orvak_shell_history_loaded();
      }]=])
replace_once([=[
    if( zResult && *zResult ) shell_add_history(zResult);]=] [=[
    if( zResult && *zResult && orvak_shell_keep_in_history(zResult) ){
      shell_add_history(zResult);
    }]=])

# orvak's prompt.
replace_once([=[
  sqlite3_snprintf(sizeof(mainPrompt), mainPrompt,"sqlite> ");]=] [=[
  sqlite3_snprintf(sizeof(mainPrompt), mainPrompt,"orvak> ");]=])

# .show and .help.
replace_once([=[
          p->pAuxDb->zDbFilename ? p->pAuxDb->zDbFilename : "");
  }else]=] [=[
          p->pAuxDb->zDbFilename ? p->pAuxDb->zDbFilename : "");
    orvak_shell_show(p->out);
  }else]=])
replace_once([=[
  ".check OPTIONS ...       Verify the results of a .testcase",]=] [=[
  ".check OPTIONS ...       Verify the results of a .testcase",
  ".checksums ?on|off?      Page checksums (8 reserved bytes per page) on or off",
  "   Either rebuilds the database file, keeping all it holds",]=])
replace_once([=[
  ".intck ?STEPS_PER_UNLOCK?  Run an incremental integrity check on the db",]=] [=[
  ".intck ?STEPS_PER_UNLOCK?  Run an incremental integrity check on the db",
  ".integrity               Check the database (PRAGMA integrity_check)",]=])
replace_once([=[
  ".limit ?LIMIT? ?VAL?     Display or change the value of an SQLITE_LIMIT",]=] [=[
  ".key ?--file FILE? ?--raw?  Key of the sealed databases opened next",
  "   Typed without echo, or the first line of FILE; never an argument",
  ".limit ?LIMIT? ?VAL?     Display or change the value of an SQLITE_LIMIT",]=])
replace_once([=[
  ".restore ?DB? FILE       Restore content of DB (default \"main\") from FILE",]=] [=[
  ".rekey ?--file FILE? ?--raw?  Rewrite the open sealed database under a new key",
  ".restore ?DB? FILE       Restore content of DB (default \"main\") from FILE",]=])
replace_once([=[
  ".vfsinfo ?AUX?           Information about the top-level VFS",]=] [=[
  ".vfs ?NAME?              List orvak's VFSes, or choose NAME for the next .open",
  ".vfsinfo ?AUX?           Information about the top-level VFS",]=])

file(WRITE "${OUT}" "${src}")
