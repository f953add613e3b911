// sqlite3_exec and sqlite3_get_table, as SQLite's legacy.c and table.c
// build them on the statement functions: the same calls, in the same order,
// so callbacks, results, codes and messages are SQLite's.
#include <cctype>
#include <cstring>

#include "capi/capi.h"

extern "C" {

// Runs the statements of zSql one after another, each prepare handing back where the next one
// starts, until a statement fails, a callback stops the run or the text ends. A message left in
// pzErrMsg is a heap copy that the caller frees with sqlite3_free.
int sqlite3_exec(sqlite3* db, const char* zSql, int (*xCallback)(void*, int, char**, char**),
                 void* pArg, char** pzErrMsg) {
  if (!orvak::capi::Usable(db)) return SQLITE_MISUSE;
  if (zSql == nullptr) zSql = "";
  // Held for the whole run, so statements of other threads cannot come between these.
  // sqlite3_errmsg below takes its own hold on db, so holds must nest.
  orvak::capi::MutexHold hold(db);
  // A text of blanks and comments leaves no error behind.
  orvak::capi::SetOwnError(db, SQLITE_OK);
  int rc = SQLITE_OK;
  sqlite3_stmt* stmt = nullptr;
  char** azCols = nullptr;
  while (rc == SQLITE_OK && zSql[0] != 0) {
    int nCol = 0;
    char** azVals = nullptr;
    const char* zLeftover = nullptr;
    stmt = nullptr;
    rc = sqlite3_prepare_v2(db, zSql, -1, &stmt, &zLeftover);
    // The loop condition sees the failure and ends the run; the code is handled after exec_out.
    if (rc != SQLITE_OK) continue;
    if (stmt == nullptr) {  // a comment or blanks
      zSql = zLeftover;
      continue;
    }
    bool callbackIsInit = false;
    while (true) {
      rc = sqlite3_step(stmt);
      if (xCallback != nullptr && rc == SQLITE_ROW) {
        if (!callbackIsInit) {
          nCol = sqlite3_column_count(stmt);
          // One block serves both arrays: names first, then values, then a closing null. With 3
          // columns it has 7 slots: names in 0 to 2, values in 3 to 5, null in 6. The names are
          // filled once per statement, the values again for each row.
          azCols = static_cast<char**>(sqlite3_malloc64((2 * nCol + 1) * sizeof(const char*)));
          if (azCols == nullptr) {
            rc = SQLITE_NOMEM;
            orvak::capi::SetOwnError(db, SQLITE_NOMEM);
            goto exec_out;
          }
          for (int i = 0; i < nCol; i++)
            azCols[i] = const_cast<char*>(sqlite3_column_name(stmt, i));
          callbackIsInit = true;
        }
        azVals = &azCols[nCol];
        for (int i = 0; i < nCol; i++) {
          azVals[i] =
              reinterpret_cast<char*>(const_cast<unsigned char*>(sqlite3_column_text(stmt, i)));
          // A null text is right only for an SQL NULL; for another type it means the conversion
          // ran out of memory.
          if (azVals[i] == nullptr && sqlite3_column_type(stmt, i) != SQLITE_NULL) {
            rc = SQLITE_NOMEM;
            orvak::capi::SetOwnError(db, SQLITE_NOMEM);
            goto exec_out;
          }
        }
        azVals[nCol] = nullptr;
        if (xCallback(pArg, nCol, azVals, azCols) != 0) {
          // A callback that answers non-zero aborts the statement.
          rc = SQLITE_ABORT;
          // Finalized before the error is set, so that ABORT is the last error recorded, and
          // cleared so that exec_out does not finalize it again.
          sqlite3_finalize(stmt);
          stmt = nullptr;
          orvak::capi::SetOwnError(db, SQLITE_ABORT);
          goto exec_out;
        }
      }
      if (rc != SQLITE_ROW) {
        // Finalize repeats the error of a failed step and gives OK after DONE, which lets the loop
        // go on to the next statement.
        rc = sqlite3_finalize(stmt);
        stmt = nullptr;
        zSql = zLeftover;
        while (std::isspace(static_cast<unsigned char>(zSql[0]))) zSql++;
        break;
      }
    }
    // Freed per statement, as the next may have another column count; the null keeps exec_out from
    // freeing it twice.
    sqlite3_free(azCols);
    azCols = nullptr;
  }
exec_out:
  if (stmt != nullptr) sqlite3_finalize(stmt);
  sqlite3_free(azCols);
  rc = orvak::capi::Masked(db, rc);
  if (rc != SQLITE_OK && pzErrMsg != nullptr) {
    *pzErrMsg = orvak::capi::MallocCopy(sqlite3_errmsg(db));
    if (*pzErrMsg == nullptr) {
      rc = SQLITE_NOMEM;
      orvak::capi::SetOwnError(db, SQLITE_NOMEM);
    }
  } else if (pzErrMsg != nullptr) {
    *pzErrMsg = nullptr;
  }
  return rc;
}

}  // extern "C"

namespace {

// What sqlite3_get_table collects: the result array, whose first slot holds
// its own size for sqlite3_free_table.
struct TableResult {
  char** azResult;
  char* zErrMsg;
  uint32_t nAlloc;
  // Rows stored so far; 0 also tells the callback that the column names are still to come.
  uint32_t nRow;
  uint32_t nColumn;
  // Slots in use, counting slot 0, and so the index of the next free one.
  uint32_t nData;
  int rc;
};

// Appends one row to the array. Returning 1 makes sqlite3_exec stop with ABORT; the real reason
// waits in p->rc.
int GetTableCallback(void* pArg, int nCol, char** argv, char** colv) {
  auto* p = static_cast<TableResult*>(pArg);
  // The first row also brings the names. With 3 columns, 5 rows fill 1 + 3 + 15 = 19 slots of the
  // initial 20; the sixth needs 22, so the array grows to 20 * 2 + 3 = 43.
  const uint32_t need = p->nRow == 0 && argv != nullptr ? nCol * 2 : nCol;
  if (p->nData + need > p->nAlloc) {
    p->nAlloc = p->nAlloc * 2 + need;
    auto** azNew =
        static_cast<char**>(sqlite3_realloc64(p->azResult, sizeof(char*) * uint64_t{p->nAlloc}));
    // The old block is still in p->azResult, for sqlite3_get_table to free.
    if (azNew == nullptr) goto malloc_failed;
    p->azResult = azNew;
  }
  // The column names, once, before the first row.
  if (p->nRow == 0) {
    p->nColumn = static_cast<uint32_t>(nCol);
    for (int i = 0; i < nCol; i++) {
      char* z = sqlite3_mprintf("%s", colv[i]);
      if (z == nullptr) goto malloc_failed;
      // Counted only once stored, so a failure midway leaves nData covering just the filled slots.
      p->azResult[p->nData++] = z;
    }
  } else if (static_cast<int>(p->nColumn) != nCol) {
    sqlite3_free(p->zErrMsg);
    p->zErrMsg =
        sqlite3_mprintf("sqlite3_get_table() called with two or more incompatible queries");
    p->rc = SQLITE_ERROR;
    return 1;
  }
  if (argv != nullptr) {
    for (int i = 0; i < nCol; i++) {
      // An SQL NULL stays a null pointer, distinct from an empty string.
      char* z = nullptr;
      if (argv[i] != nullptr) {
        z = orvak::capi::MallocCopy(argv[i]);
        if (z == nullptr) goto malloc_failed;
      }
      p->azResult[p->nData++] = z;
    }
    p->nRow++;
  }
  return 0;

malloc_failed:
  p->rc = SQLITE_NOMEM;
  return 1;
}

}  // namespace

extern "C" {

int sqlite3_get_table(sqlite3* db, const char* zSql, char*** pazResult, int* pnRow, int* pnColumn,
                      char** pzErrMsg) {
  if (!orvak::capi::Usable(db) || pazResult == nullptr) return SQLITE_MISUSE;
  *pazResult = nullptr;
  if (pnColumn != nullptr) *pnColumn = 0;
  if (pnRow != nullptr) *pnRow = 0;
  if (pzErrMsg != nullptr) *pzErrMsg = nullptr;
  TableResult res{};
  res.nAlloc = 20;
  res.nData = 1;
  res.rc = SQLITE_OK;
  res.azResult = static_cast<char**>(sqlite3_malloc64(sizeof(char*) * uint64_t{res.nAlloc}));
  if (res.azResult == nullptr) {
    orvak::capi::MutexHold hold(db);
    orvak::capi::SetOwnError(db, SQLITE_NOMEM);
    return SQLITE_NOMEM;
  }
  res.azResult[0] = nullptr;
  int rc = sqlite3_exec(db, zSql, GetTableCallback, &res, pzErrMsg);
  // Must come before any sqlite3_free_table below, which reads the count here. For 2 columns and 3
  // rows it is 1 + 2 + 6 = 9.
  res.azResult[0] = reinterpret_cast<char*>(static_cast<uintptr_t>(res.nData));
  if ((rc & 0xff) == SQLITE_ABORT) {
    sqlite3_free_table(&res.azResult[1]);
    if (res.zErrMsg != nullptr) {
      if (pzErrMsg != nullptr) {
        // The callback's message is more exact than the one sqlite3_exec made for ABORT, so it
        // takes its place.
        sqlite3_free(*pzErrMsg);
        *pzErrMsg = sqlite3_mprintf("%s", res.zErrMsg);
      }
      sqlite3_free(res.zErrMsg);
    }
    orvak::capi::MutexHold hold(db);
    orvak::capi::SetOwnError(db, res.rc);
    return res.rc;
  }
  sqlite3_free(res.zErrMsg);
  if (rc != SQLITE_OK) {
    sqlite3_free_table(&res.azResult[1]);
    return rc;
  }
  // Gives back the spare slots left by the initial size or by doubling.
  if (res.nAlloc > res.nData) {
    auto** azNew =
        static_cast<char**>(sqlite3_realloc64(res.azResult, sizeof(char*) * uint64_t{res.nData}));
    if (azNew == nullptr) {
      sqlite3_free_table(&res.azResult[1]);
      orvak::capi::MutexHold hold(db);
      orvak::capi::SetOwnError(db, SQLITE_NOMEM);
      return SQLITE_NOMEM;
    }
    res.azResult = azNew;
  }
  *pazResult = &res.azResult[1];
  if (pnColumn != nullptr) *pnColumn = static_cast<int>(res.nColumn);
  if (pnRow != nullptr) *pnRow = static_cast<int>(res.nRow);
  return rc;
}

// Takes the pointer sqlite3_get_table gave, which lies one slot into the block, so sqlite3_free
// must not be used on it directly.
void sqlite3_free_table(char** azResult) {
  if (azResult == nullptr) return;
  azResult--;
  const auto n = static_cast<int>(reinterpret_cast<uintptr_t>(azResult[0]));
  for (int i = 1; i < n; i++) sqlite3_free(azResult[i]);
  sqlite3_free(azResult);
}

}  // extern "C"
