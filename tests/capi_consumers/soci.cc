// SOCI's sqlite3 backend, as Debian ships it (libsoci-dev): a session with
// into and use, bulk vectors, prepared statements, rowsets of rows and of
// values, blobs, dates, transactions and errors, printed line by line for
// consume.sh to compare. consume.sh builds it twice: with the static backend
// linked to orvak::sqlite3, and with the shared backend, which links
// libsqlite3.so.0, run over orvak's compat folder. argv[1] is the database
// file, which must not exist.
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

namespace {

const char* TypeName(soci::data_type type) {
  switch (type) {
    case soci::dt_string:
      return "string";
    case soci::dt_date:
      return "date";
    case soci::dt_double:
      return "double";
    case soci::dt_integer:
      return "integer";
    case soci::dt_long_long:
      return "long_long";
    case soci::dt_unsigned_long_long:
      return "unsigned_long_long";
    case soci::dt_blob:
      return "blob";
    case soci::dt_xml:
      return "xml";
  }
  return "?";
}

// Runs f, printing the error it throws as SOCI tells it.
template <typename F>
void Expect(const char* what, F f) {
  try {
    f();
    std::cout << what << ": no error\n";
  } catch (const soci::sqlite3_soci_error& e) {
    std::cout << what << ": sqlite3 " << e.result() << ": " << e.get_error_message() << "\n";
  } catch (const soci::soci_error& e) {
    std::cout << what << ": " << e.get_error_message() << "\n";
  }
}

int Count(soci::session& sql) {
  int n = 0;
  sql << "SELECT count(*) FROM person", soci::into(n);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  soci::session sql(soci::sqlite3, std::string("db=") + argv[1] + " timeout=2");
  std::string version;
  sql << "SELECT sqlite_version()", soci::into(version);
  std::cout << "backend " << sql.get_backend_name() << " sqlite_version() " << version << "\n";

  sql << "CREATE TABLE person(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
         "height REAL, born DATE, visits BIGINT, photo BLOB)";

  // use: one row at a time, with a null indicator, then a prepared insert
  // run for each value.
  std::string name = "Ada";
  double height = 1.65;
  std::tm born{};
  born.tm_year = 1815 - 1900;
  born.tm_mon = 11;
  born.tm_mday = 10;
  long long visits = 9007199254740993LL;
  sql << "INSERT INTO person(name, height, born, visits) VALUES(:n, :h, :b, :v)", soci::use(name),
      soci::use(height), soci::use(born), soci::use(visits);
  long long id = 0;
  sql.get_last_insert_id("person", id);
  std::cout << "inserted " << id << "\n";
  soci::indicator no_height = soci::i_null;
  name = "Blaise";
  sql << "INSERT INTO person(name, height) VALUES(:n, :h)", soci::use(name),
      soci::use(height, no_height);
  {
    std::string each;
    int n = 0;
    soci::statement st = (sql.prepare << "INSERT INTO person(name, visits) VALUES(:n, :v)",
                          soci::use(each), soci::use(n));
    for (const char* who : {"Charles", "Dorothy", "Edsger"}) {
      each = who;
      ++n;
      st.execute(true);
    }
    std::cout << "prepared affected " << st.get_affected_rows() << "\n";
  }
  // Bulk use of vectors.
  std::vector<std::string> names = {"Grace", "Hedy", "Ivan"};
  std::vector<int> counts = {7, 8, 9};
  sql << "INSERT INTO person(name, visits) VALUES(:n, :v)", soci::use(names), soci::use(counts);
  std::cout << "count " << Count(sql) << "\n";

  // into: single values with indicators, a date, a row that is not there.
  std::string got;
  double h = 0;
  soci::indicator h_ind = soci::i_ok;
  std::tm when{};
  sql << "SELECT name, height, born FROM person WHERE id = 1", soci::into(got), soci::into(h),
      soci::into(when);
  std::cout << "person 1 " << got << " " << h << " " << (when.tm_year + 1900) << "-"
            << (when.tm_mon + 1) << "-" << when.tm_mday << "\n";
  sql << "SELECT height FROM person WHERE id = 2", soci::into(h, h_ind);
  std::cout << "person 2 height null " << (h_ind == soci::i_null) << "\n";
  sql << "SELECT name FROM person WHERE id = 99", soci::into(got);
  std::cout << "person 99 found " << sql.got_data() << "\n";

  // Bulk into: vectors filled in batches.
  {
    std::vector<int> ids(4);
    std::vector<std::string> batch(4);
    soci::statement st = (sql.prepare << "SELECT id, name FROM person ORDER BY id", soci::into(ids),
                          soci::into(batch));
    st.execute();
    std::cout << "batches";
    while (st.fetch()) {
      std::cout << " [";
      for (size_t i = 0; i < ids.size(); ++i) std::cout << (i ? " " : "") << ids[i] << batch[i];
      std::cout << "]";
      ids.resize(4);
      batch.resize(4);
    }
    std::cout << "\n";
  }

  // Rowsets: of dynamic rows, described by their columns, and of values.
  {
    soci::rowset<soci::row> rows =
        (sql.prepare
         << "SELECT id, name, height, visits, born FROM person WHERE id <= 3 ORDER BY id");
    bool described = false;
    for (const soci::row& r : rows) {
      if (!described) {
        std::cout << "columns";
        for (size_t i = 0; i < r.size(); ++i) {
          const soci::column_properties& p = r.get_properties(i);
          std::cout << " " << p.get_name() << ":" << TypeName(p.get_data_type());
        }
        std::cout << "\n";
        described = true;
      }
      std::cout << "row " << r.get<int>(0) << " " << r.get<std::string>(1) << " height "
                << (r.get_indicator(2) == soci::i_null ? std::string("NULL")
                                                       : std::to_string(r.get<double>(2)))
                << " visits "
                << (r.get_indicator(3) == soci::i_null ? std::string("NULL")
                                                       : std::to_string(r.get<long long>(3)))
                << "\n";
    }
    soci::rowset<std::string> some =
        (sql.prepare << "SELECT name FROM person WHERE visits > :v ORDER BY name", soci::use(5));
    std::cout << "names";
    for (const std::string& n : some) std::cout << " " << n;
    std::cout << "\n";
  }

  // A blob written and read back through SOCI's blob (whose sqlite3
  // backend has no *_from_start).
  {
    soci::blob photo(sql);
    const char bytes[] = {'\0', '\x01', '\xfe', '\xff', '\0'};
    photo.write(0, bytes, sizeof bytes);
    sql << "UPDATE person SET photo = :p WHERE id = 1", soci::use(photo);
    soci::blob back(sql);
    sql << "SELECT photo FROM person WHERE id = 1", soci::into(back);
    char read[8] = {};
    const size_t len = back.get_len();
    back.read(0, read, len);
    std::cout << "blob " << len;
    for (size_t i = 0; i < len; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned char>(read[i]));
      std::cout << hex;
    }
    std::cout << "\n";
  }

  // Transactions: committed, and rolled back when they go uncommitted.
  {
    soci::transaction tr(sql);
    sql << "INSERT INTO person(name) VALUES('kept')";
    tr.commit();
  }
  {
    soci::transaction tr(sql);
    sql << "INSERT INTO person(name) VALUES('dropped')";
    tr.rollback();
  }
  {
    soci::transaction tr(sql);
    sql << "DELETE FROM person";
  }  // no commit: rolled back
  std::cout << "after transactions " << Count(sql) << "\n";

  // Errors.
  Expect("duplicate", [&] { sql << "INSERT INTO person(name) VALUES('Ada')"; });
  Expect("not null", [&] {
    soci::indicator null = soci::i_null;
    std::string none;
    sql << "INSERT INTO person(name) VALUES(:n)", soci::use(none, null);
  });
  Expect("syntax", [&] { sql << "SELEC 1"; });
  Expect("no such table", [&] {
    int n = 0;
    sql << "SELECT count(*) FROM nosuch", soci::into(n);
  });
  std::cout << "count " << Count(sql) << "\n";
  return 0;
}
