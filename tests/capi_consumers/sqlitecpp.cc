// SQLiteCpp, as Debian ships it (libsqlitecpp-dev: a static library built
// for the system's SQLite), linked with orvak::sqlite3 in place of
// libsqlite3: what a program does with it, printed line by line for
// consume.sh to compare. argv[1] is the database file, which must not exist.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include <SQLiteCpp/ExecuteMany.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <SQLiteCpp/Savepoint.h>
#include <SQLiteCpp/VariadicBind.h>

namespace {

// A row as getColumns makes it.
struct Item {
  Item(int64_t id_in, std::string name_in, double price_in)
      : id(id_in), name(std::move(name_in)), price(price_in) {}
  int64_t id;
  std::string name;
  double price;
};

const char* TypeName(int type) {
  // SQLiteCpp's type constants are variables, not constant expressions.
  if (type == SQLite::INTEGER) return "integer";
  if (type == SQLite::FLOAT) return "float";
  if (type == SQLite::TEXT) return "text";
  if (type == SQLite::BLOB) return "blob";
  if (type == SQLite::Null) return "null";
  return "?";
}

// SQLite answers NULL for the origin of an expression.
const char* OrNull(const char* text) { return text != nullptr ? text : "NULL"; }

std::string Hex(const void* data, int size) {
  std::string out;
  char byte[3];
  for (int i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", static_cast<const unsigned char*>(data)[i]);
    out += byte;
  }
  return out;
}

// Runs what, printing the exception it throws as SQLiteCpp tells it.
template <typename F>
void Expect(const char* what, F f) {
  try {
    f();
    std::cout << what << ": no exception\n";
  } catch (const SQLite::Exception& e) {
    std::cout << what << ": " << e.what() << " (" << e.getErrorCode() << "/"
              << e.getExtendedErrorCode() << " " << e.getErrorStr() << ")\n";
  }
}

int64_t Count(SQLite::Database& db) {
  return db.execAndGet("SELECT count(*) FROM item").getInt64();
}

// Its statements are gone when it returns: SQLiteCpp asserts that a
// database closes.
void Use(SQLite::Database& db) {
  std::cout << "sqlite_version() " << db.execAndGet("SELECT sqlite_version()").getString() << "\n";
  db.exec(
      "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, price REAL, "
      "qty INTEGER, data BLOB, note TEXT)");
  std::cout << "tables " << db.tableExists("item") << db.tableExists("nosuch") << "\n";

  // Binds of every kind, by index and by name.
  SQLite::Statement insert(
      db, "INSERT INTO item(name, price, qty, data, note) VALUES(?1, ?2, ?3, :data, :note)");
  std::cout << "parameters " << insert.getBindParameterCount() << " :note at "
            << insert.getIndex(":note") << "\n";
  const unsigned char blob[] = {0x00, 0x01, 0xfe, 0xff, 0x00};
  insert.bind(1, std::string("widget"));
  insert.bind(2, 2.5);
  insert.bind(3, int64_t{9007199254740993});
  insert.bind(":data", blob, static_cast<int>(sizeof blob));
  insert.bind(":note", "caf\xc3\xa9");
  std::cout << "expanded " << insert.getExpandedSQL() << "\n";
  std::cout << "inserted " << insert.exec() << " row " << db.getLastInsertRowid() << "\n";
  insert.reset();
  insert.clearBindings();
  insert.bind(1, "gadget");
  insert.bind(2, -0.125);
  insert.bind(3, static_cast<uint32_t>(4000000000u));
  const std::string empty;
  insert.bindNoCopy(":data", empty);
  insert.bind(":note");
  std::cout << "inserted " << insert.exec() << " row " << db.getLastInsertRowid() << "\n";
  insert.reset();
  SQLite::bind(insert, "gizmo", 7, int32_t{-3});
  std::cout << "inserted " << insert.exec() << " row " << db.getLastInsertRowid() << "\n";
  SQLite::execute_many(db, "INSERT INTO item(name, qty) VALUES(?, ?)", std::make_tuple("a1", 1),
                       std::make_tuple("a2", 2), std::make_tuple("a3", 3));
  std::cout << "changes " << db.getChanges() << " total " << db.getTotalChanges() << "\n";

  // Every column of every row, by every getter.
  SQLite::Statement query(
      db, "SELECT id, name, price, qty, data, note, price * 2 AS twice FROM item ORDER BY id");
  std::cout << "columns " << query.getColumnCount();
  for (int i = 0; i < query.getColumnCount(); ++i) {
    // An expression has no declared type, which SQLiteCpp throws for.
    const char* decl = i < 6 ? query.getColumnDeclaredType(i) : "-";
    std::cout << " " << query.getColumnName(i) << "/" << OrNull(query.getColumnOriginName(i)) << ":"
              << decl;
  }
  std::cout << "\n";
  while (query.executeStep()) {
    const SQLite::Column data = query.getColumn(4);
    const int64_t id = query.getColumn("id");
    const std::string name = query.getColumn(1);
    std::cout << "row " << id << " " << name << " price=" << TypeName(query.getColumn(2).getType())
              << ":" << query.getColumn(2).getDouble() << " qty=" << query.getColumn(3).getInt64()
              << "/" << query.getColumn(3).getInt() << "/" << query.getColumn(3).getUInt()
              << " data=" << TypeName(data.getType()) << ":" << data.getBytes() << ":"
              << Hex(data.getBlob(), data.getBytes())
              << " note=" << (query.isColumnNull("note") ? "NULL" : query.getColumn(5).getText())
              << " twice=" << query.getColumn(6).getString() << "\n";
  }
  std::cout << "done " << query.isDone() << "\n";
  query.reset();
  std::cout << "again " << query.executeStep() << " " << query.getColumn(1).getText() << "\n";

  SQLite::Statement first(db, "SELECT id, name, price FROM item WHERE qty < ?");
  first.bind(1, 0);
  first.executeStep();
  const Item item = first.getColumns<Item, 3>();
  std::cout << "item " << item.id << " " << item.name << " " << item.price << "\n";

  // Transactions and savepoints, committed and rolled back.
  {
    SQLite::Transaction txn(db, SQLite::TransactionBehavior::IMMEDIATE);
    db.exec("INSERT INTO item(name) VALUES('kept')");
    txn.commit();
  }
  {
    SQLite::Transaction txn(db);
    db.exec("INSERT INTO item(name) VALUES('dropped')");
  }  // rolled back without a commit
  std::cout << "after transactions " << Count(db) << "\n";
  {
    SQLite::Savepoint outer(db, "outer");
    db.exec("INSERT INTO item(name) VALUES('outer')");
    {
      SQLite::Savepoint inner(db, "inner");
      db.exec("INSERT INTO item(name) VALUES('inner')");
      inner.rollback();
    }
    outer.release();
  }
  std::cout << "after savepoints " << Count(db) << " "
            << db.execAndGet("SELECT group_concat(name, ',') FROM item WHERE id > 6").getString()
            << "\n";

  // Failures as exceptions, and the codes left behind.
  Expect("duplicate name", [&] { db.exec("INSERT INTO item(name) VALUES('widget')"); });
  std::cout << "error " << db.getErrorCode() << " " << db.getExtendedErrorCode() << " "
            << db.getErrorMsg() << "\n";
  Expect("null name", [&] {
    SQLite::Statement s(db, "INSERT INTO item(name) VALUES(?)");
    s.bind(1);
    s.exec();
  });
  Expect("syntax", [&] { SQLite::Statement s(db, "SELEC 1"); });
  Expect("bind out of range", [&] {
    SQLite::Statement s(db, "SELECT ?");
    s.bind(2, 1);
  });
  Expect("no such column", [&] {
    SQLite::Statement s(db, "SELECT 1 AS one");
    s.executeStep();
    (void)s.getColumn("two");
  });
  std::cout << "tryExec " << db.tryExec("INSERT INTO nosuch VALUES(1)") << "\n";
  // Refused (on SQLite, for want of the file), with a message that differs.
  try {
    db.loadExtension("nosuch_extension", nullptr);
  } catch (const SQLite::Exception& e) {
    std::cout << "extension refused " << e.getErrorCode() << "\n";
  }
  std::cout << "count " << Count(db) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string path = argv[1];
  std::cout << "library " << SQLite::getLibVersion() << " " << SQLite::getLibVersionNumber()
            << "\n";
  Expect("open a missing file read-only",
         [&] { SQLite::Database missing(path, SQLite::OPEN_READONLY); });
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 500);
  Use(db);
  // The file SQLite wrote is a plain database.
  SQLite::Database moved = std::move(db);
  std::cout << "file " << SQLite::Database::isUnencrypted(path) << " "
            << moved.execAndGet("PRAGMA integrity_check").getString() << "\n";
  return 0;
}
