/* The engine's ABI beyond sqlite3.h: the records the host reads or writes in
 * engine memory by offset, as the engine lays them out in wasm32 (addresses
 * and ints of 4 bytes, 64-bit values 8-byte aligned), the private SQLite
 * values the host relies on, and the codes that the glue and the host pass
 * each other. One header for the glue, for the amalgamation (given first on
 * its command line) and for the host (through engine/sqlite_abi.h): macros
 * only, so that including it changes nothing else.
 *
 * Each value is checked at build time against what it describes, where that
 * is in scope: SQLite's private structs and values at the end of the
 * amalgamation (abi_check.c), its public structs and the glue's own records
 * in the glue file that makes them (glue_vfs.c, glue_vtab.c). */
#ifndef ORVAK_SRC_ENGINE_GLUE_ABI_H_
#define ORVAK_SRC_ENGINE_GLUE_ABI_H_

/* SQLite's record of a value (Mem, struct sqlite3_value): the fields the
 * host reads, or sets itself where SQLite's setter would only set them. */
#define ORVAK_MEM_U 0                           /* int64 or double */
#define ORVAK_MEM_Z 8                           /* text or blob address */
#define ORVAK_MEM_N 12                          /* its byte count */
#define ORVAK_MEM_FLAGS 16                      /* u16, the MEM_ bits below */
#define ORVAK_MEM_ENC 18                        /* u8, SQLITE_UTF8 ... */
#define ORVAK_MEM_READ_SIZE (ORVAK_MEM_ENC + 1) /* the bytes up to enc */

/* Its flags (MEM_Null ... in sqlite3.c) that tell its representations
 * apart. */
#define ORVAK_MEM_NULL 0x0001
#define ORVAK_MEM_STR 0x0002
#define ORVAK_MEM_INT 0x0004
#define ORVAK_MEM_REAL 0x0008
#define ORVAK_MEM_BLOB 0x0010
#define ORVAK_MEM_INT_REAL 0x0020
#define ORVAK_MEM_AFF_MASK 0x003f
#define ORVAK_MEM_TERM 0x0200
#define ORVAK_MEM_ZERO 0x0400
#define ORVAK_MEM_DYN 0x1000
#define ORVAK_MEM_AGG 0x8000

/* sqlite3_value_type's answer by flags & ORVAK_MEM_AFF_MASK (aType in
 * sqlite3.c's sqlite3_value_type), for the host's reads of a value's type. */
#define ORVAK_VALUE_TYPES                                                                         \
  {                                                                                               \
    4, 5, 3, 5, 1, 5, 1, 5, 2, 5, 2, 5, 1, 5, 1, 5, 4, 5, 3, 5, 1, 5, 1, 5, 2, 5, 2, 5, 1, 5, 1,  \
        5, 2, 5, 2, 5, 2, 5, 2, 5, 2, 5, 2, 5, 2, 5, 2, 5, 4, 5, 3, 5, 2, 5, 2, 5, 2, 5, 2, 5, 2, \
        5, 2, 5                                                                                   \
  }

/* A function call's context (struct sqlite3_context): the address of the
 * value its result goes to, and of its function's definition (FuncDef),
 * which holds the user data the function was registered with. */
#define ORVAK_CONTEXT_OUT 0
#define ORVAK_CONTEXT_FUNC 4
#define ORVAK_FUNCDEF_USER_DATA 8

/* The sector size SQLite assumes for a file that cannot tell
 * (SQLITE_DEFAULT_SECTOR_SIZE in sqlite3.c). */
#define ORVAK_DEFAULT_SECTOR_SIZE 4096

/* sqlite3_vfs: the VFS's name, and pAppData, which the glue leaves to the
 * host (it keeps its lookup of the name there). */
#define ORVAK_VFS_NAME 16
#define ORVAK_VFS_APP_DATA 20

/* The glue's file record (glue_vfs.c): after SQLite's pMethods, the handle
 * under which the host keeps the open file, then the file's fixed answers:
 * the ORVAK_FIXED_ bits, and its sector size and device characteristics
 * when the geometry is fixed. The host writes them on a successful open
 * into a record the glue has zeroed. */
#define ORVAK_FILE_HANDLE 4
#define ORVAK_FILE_FIXED 8
#define ORVAK_FILE_SECTOR_SIZE 12
#define ORVAK_FILE_DEVICE 16

/* The fixed answers: calls a file answers the same way for its whole life,
 * which the glue then answers without calling the host. */
#define ORVAK_FIXED_NO_LOCKING 1   /* locks always granted, never a reserved lock */
#define ORVAK_FIXED_NO_LEFTOVERS 2 /* never a hot journal or WAL file to look for */
#define ORVAK_FIXED_GEOMETRY 4     /* sector size, device characteristics */
#define ORVAK_FIXED_SOLE_HANDLE 8  /* only this handle changes the file */

/* An entry of the current row as sqlite3_row_host fills it: the type
 * (SQLITE_INTEGER ... SQLITE_NULL, or 0 for a column to be read by its own
 * call), the size of text and blobs, and the integer, the double's bits or
 * the address. */
#define ORVAK_ROW_ENTRY 16
#define ORVAK_ROW_TYPE 0
#define ORVAK_ROW_BYTES 4
#define ORVAK_ROW_VALUE 8

/* Virtual tables (glue_vtab.c). The glue's module, table and cursor records
 * begin with the handle of their host object, ORVAK_RECORD_HANDLE bytes
 * before the address SQLite passes around (&module, the sqlite3_vtab, the
 * sqlite3_vtab_cursor). */
#define ORVAK_RECORD_HANDLE 4
#define ORVAK_VTAB_ERRMSG 8 /* zErrMsg in sqlite3_vtab */
#define ORVAK_CURSOR_VTAB 0 /* pVtab in sqlite3_vtab_cursor */

/* The capabilities of a module registration (sqlite3_create_module_host),
 * from which the glue picks the methods SQLite sees. */
#define ORVAK_VTAB_CAP_CREATE (1 << 0)
#define ORVAK_VTAB_CAP_DESTROY (1 << 1)
#define ORVAK_VTAB_CAP_UPDATE (1 << 2)
#define ORVAK_VTAB_CAP_RENAME (1 << 3)
#define ORVAK_VTAB_CAP_OVERLOAD (1 << 4)
#define ORVAK_VTAB_CAP_INTEGRITY (1 << 5)
#define ORVAK_VTAB_CAP_TXN (1 << 6)
#define ORVAK_VTAB_CAP_SAVEPOINT (1 << 7)

/* sqlite3_index_info, the planning exchange. */
#define ORVAK_INDEX_N_CONSTRAINT 0
#define ORVAK_INDEX_CONSTRAINTS 4
#define ORVAK_INDEX_N_ORDER_BY 8
#define ORVAK_INDEX_ORDER_BY 12
#define ORVAK_INDEX_USAGE 16
#define ORVAK_INDEX_IDX_NUM 20
#define ORVAK_INDEX_IDX_STR 24
#define ORVAK_INDEX_NEED_TO_FREE 28
#define ORVAK_INDEX_ORDER_BY_CONSUMED 32
#define ORVAK_INDEX_ESTIMATED_COST 40 /* double */
#define ORVAK_INDEX_ESTIMATED_ROWS 48 /* int64 */
#define ORVAK_INDEX_IDX_FLAGS 56
#define ORVAK_INDEX_COL_USED 64 /* u64 */
/* Its arrays' entries: a constraint (iColumn, op, usable), an ORDER BY term
 * (iColumn, desc) and a constraint's usage (argvIndex, omit). */
#define ORVAK_CONSTRAINT_SIZE 12
#define ORVAK_CONSTRAINT_OP 4
#define ORVAK_CONSTRAINT_USABLE 5
#define ORVAK_ORDER_BY_SIZE 8
#define ORVAK_ORDER_BY_DESC 4
#define ORVAK_USAGE_SIZE 8
#define ORVAK_USAGE_OMIT 4

#endif /* ORVAK_SRC_ENGINE_GLUE_ABI_H_ */
