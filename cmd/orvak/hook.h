/* orvak's part of SQLite's shell: the functions that the edited shell.c
** (patch_shell.cmake) calls, in C. They add orvak's own dot-commands (.vfs,
** .checksums, .integrity, .key, .rekey), the options -keyfile and -rawkey,
** the choice of an orvak VFS for each open, the key of sealed databases,
** and the lines that stay out of the line editor's history. */
#ifndef ORVAK_CMD_ORVAK_HOOK_H_
#define ORVAK_CMD_ORVAK_HOOK_H_

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sqlite3 sqlite3;

/* What the shell lends a command of orvak's: its database (opened if it is
** not yet), closing it, and opening its file again (through the VFS of
** orvak_shell_vfs), as its own .open does. */
typedef struct OrvakShellHost {
  void* shell;
  sqlite3* (*db)(void* shell);
  void (*close)(void* shell);
  sqlite3* (*reopen)(void* shell);
  const char* (*filename)(void* shell);
} OrvakShellHost;

/* Options, before orvak_shell_start: -keyfile FILE and -rawkey. */
void orvak_shell_keyfile(const char* path);
void orvak_shell_rawkey(void);
/* After the options: registers orvak's VFSes (the sealed one with the
** shell's key) and reads the key file. Nonzero, with a message on standard
** error, when the shell must stop. */
int orvak_shell_start(void);
/* -vfs NAME: nonzero when NAME is one of orvak's VFSes, now the one every
** open goes through. */
int orvak_shell_set_vfs(const char* name);
/* The VFS for sqlite3_open_v2: 0 for the operating system's. */
const char* orvak_shell_vfs(void);
/* After each open of the shell's database zFilename, failed or not. */
void orvak_shell_opened(sqlite3* db, const char* zFilename);
/* Why the open failed: the sealed VFS's reason, else SQLite's message. */
const char* orvak_shell_open_error(sqlite3* db);
/* A dot-command of orvak's: nonzero when azArg[0] names one, and then *rc
** is its outcome (0 or 1). */
int orvak_shell_command(const OrvakShellHost* host, int nArg, char** azArg, FILE* out, int* rc);
/* .show's lines of orvak's settings. */
void orvak_shell_show(FILE* out);
/* The history file: ORVAK_HISTORY, else ~/.orvak_history; "" for none. */
const char* orvak_shell_history_file(void);
/* After the history file was read: drops the key commands an older one
** may hold. */
void orvak_shell_history_loaded(void);
/* Whether a line typed at the prompt may be kept in the history: never a
** key command, in any spelling. */
int orvak_shell_keep_in_history(const char* line);

#ifdef __cplusplus
}
#endif

#endif /* ORVAK_CMD_ORVAK_HOOK_H_ */
