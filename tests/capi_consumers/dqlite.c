// libdqlite0 as Debian ships it, which links libsqlite3.so.0 and brings a
// C VFS of its own, built for the system's SQLite and run over orvak's
// compat folder: dqlite's replication VFS registered with
// sqlite3_vfs_register, a database written on it in WAL mode with each
// transaction's frames polled and applied as a leader does, and a node
// started and stopped on an abstract socket. Prints its steps for
// consume.sh to compare; argv[1] is a directory for the node's data.
#include <dqlite.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sqlite3.h>

enum { kPageSize = 4096 };

static int Fail(const char* what, int rc, const char* msg) {
  printf("%s: %d %s\n", what, rc, msg != NULL ? msg : "");
  return 1;
}

// Runs one write transaction and replicates it to the VFS's WAL, as the
// leader of a one-node cluster does once its log has the frames.
static int Write(sqlite3* db, sqlite3_vfs* vfs, const char* sql) {
  char* err = NULL;
  int rc = sqlite3_exec(db, sql, NULL, NULL, &err);
  if (rc != SQLITE_OK) {
    Fail(sql, rc, err);
    sqlite3_free(err);
    return 1;
  }
  dqlite_vfs_frame* frames = NULL;
  unsigned n = 0;
  rc = dqlite_vfs_poll(vfs, "test.db", &frames, &n);
  if (rc != 0) return Fail("poll", rc, NULL);
  unsigned long* pages = malloc(n * sizeof *pages);
  unsigned char* data = malloc((size_t)n * kPageSize);
  for (unsigned i = 0; i < n; ++i) {
    pages[i] = frames[i].page_number;
    memcpy(data + (size_t)i * kPageSize, frames[i].data, kPageSize);
    sqlite3_free(frames[i].data);
  }
  sqlite3_free(frames);
  rc = n > 0 ? dqlite_vfs_apply(vfs, "test.db", n, pages, data) : 0;
  free(pages);
  free(data);
  if (rc != 0) return Fail("apply", rc, NULL);
  printf("%s: %u frames\n", sql, n);
  return 0;
}

static int PrintRows(void* unused, int argc, char** argv, char** names) {
  (void)unused;
  for (int i = 0; i < argc; ++i)
    printf("%s%s=%s", i ? " " : "", names[i], argv[i] ? argv[i] : "NULL");
  printf("\n");
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  printf("dqlite %d on sqlite %s\n", dqlite_version_number(), sqlite3_libversion());

  sqlite3_vfs vfs;
  int rc = dqlite_vfs_init(&vfs, "dqlite-smoke");
  if (rc != 0) return Fail("dqlite_vfs_init", rc, NULL);
  rc = sqlite3_vfs_register(&vfs, 0);
  if (rc != SQLITE_OK) return Fail("sqlite3_vfs_register", rc, sqlite3_errstr(rc));
  sqlite3* db = NULL;
  rc = sqlite3_open_v2("test.db", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "dqlite-smoke");
  if (rc != SQLITE_OK) return Fail("open", rc, sqlite3_errmsg(db));
  char* err = NULL;
  // dqlite's VFS fails a sync (its Raft log is what is durable) and
  // replicates pages of 4096 bytes.
  rc = sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA page_size=4096; PRAGMA journal_mode=WAL",
                    PrintRows, NULL, &err);
  if (rc != SQLITE_OK) return Fail("journal_mode", rc, err);
  if (Write(db, &vfs, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)") ||
      Write(db, &vfs, "INSERT INTO t(v) VALUES('one'), ('two'), ('three')") ||
      Write(db, &vfs, "UPDATE t SET v = upper(v) WHERE id > 1"))
    return 1;
  rc = sqlite3_exec(db, "SELECT count(*) AS n, group_concat(v, ',') AS v FROM t", PrintRows, NULL,
                    &err);
  if (rc != SQLITE_OK) return Fail("select", rc, err);
  sqlite3_close(db);
  dqlite_vfs_close(&vfs);
  rc = sqlite3_vfs_unregister(&vfs);
  if (rc != SQLITE_OK) return Fail("sqlite3_vfs_unregister", rc, sqlite3_errstr(rc));

  // A node of its own cluster, listening on an abstract socket only.
  dqlite_node* node = NULL;
  rc = dqlite_node_create(1, "127.0.0.1:9001", argv[1], &node);
  if (rc != 0) return Fail("dqlite_node_create", rc, node ? dqlite_node_errmsg(node) : NULL);
  rc = dqlite_node_set_bind_address(node, "@");
  if (rc != 0) return Fail("dqlite_node_set_bind_address", rc, dqlite_node_errmsg(node));
  rc = dqlite_node_start(node);
  if (rc != 0) return Fail("dqlite_node_start", rc, dqlite_node_errmsg(node));
  printf("node started on an abstract socket: %d\n", dqlite_node_get_bind_address(node)[0] == '@');
  rc = dqlite_node_stop(node);
  if (rc != 0) return Fail("dqlite_node_stop", rc, dqlite_node_errmsg(node));
  dqlite_node_destroy(node);
  printf("node stopped\n");
  return 0;
}
