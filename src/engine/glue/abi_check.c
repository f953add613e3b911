/* The layouts and values of SQLite's private structs that the host relies on
 * (abi.h), checked against SQLite's own: compiled at the end of the
 * amalgamation (sqlite3.c.patch), where they are in scope. */

_Static_assert(sizeof(void*) == 4, "a 32-bit engine");

_Static_assert(offsetof(Mem, u) == ORVAK_MEM_U && offsetof(Mem, z) == ORVAK_MEM_Z &&
                   offsetof(Mem, n) == ORVAK_MEM_N && offsetof(Mem, flags) == ORVAK_MEM_FLAGS &&
                   sizeof(((Mem*)0)->flags) == 2 && offsetof(Mem, enc) == ORVAK_MEM_ENC &&
                   sizeof(((Mem*)0)->enc) == 1,
               "Mem");
_Static_assert(MEM_Null == ORVAK_MEM_NULL && MEM_Str == ORVAK_MEM_STR && MEM_Int == ORVAK_MEM_INT &&
                   MEM_Real == ORVAK_MEM_REAL && MEM_Blob == ORVAK_MEM_BLOB &&
                   MEM_IntReal == ORVAK_MEM_INT_REAL && MEM_AffMask == ORVAK_MEM_AFF_MASK &&
                   MEM_Term == ORVAK_MEM_TERM && MEM_Zero == ORVAK_MEM_ZERO &&
                   MEM_Dyn == ORVAK_MEM_DYN && MEM_Agg == ORVAK_MEM_AGG,
               "MEM_ flags");

_Static_assert(offsetof(sqlite3_context, pOut) == ORVAK_CONTEXT_OUT &&
                   offsetof(sqlite3_context, pFunc) == ORVAK_CONTEXT_FUNC,
               "sqlite3_context");
_Static_assert(offsetof(FuncDef, pUserData) == ORVAK_FUNCDEF_USER_DATA, "FuncDef");

_Static_assert(SQLITE_DEFAULT_SECTOR_SIZE == ORVAK_DEFAULT_SECTOR_SIZE,
               "SQLITE_DEFAULT_SECTOR_SIZE");
