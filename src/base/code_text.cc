// The fixed English text of every result code.
#include "orvak/error.h"

namespace orvak {

// Looks the code up whole first and then by its low byte, so an extended code without its own text
// gets that of its primary: 2067 is 8 * 256 + 19 and reads "constraint failed". The view points at
// a literal and stays valid.
std::string_view ErrorCodeString(int64_t code) {
  switch (code) {  // whole codes first
    case 100:
      return "sqlite3: another row available";
    case 101:
      return "sqlite3: no more rows available";
    // 516 is 2 * 256 + 4; without this case the low byte would turn it into "query aborted".
    case 516:
      return "sqlite3: abort due to ROLLBACK";
    default:
      break;
  }
  // The mask also brings negative codes into 0 to 255: -1 becomes 255 and ends in the default.
  switch (code & 0xff) {
    case 0:
      return "sqlite3: not an error";
    case 1:
      return "sqlite3: SQL logic error";
    case 3:
      return "sqlite3: access permission denied";
    case 4:
      return "sqlite3: query aborted";
    case 5:
      return "sqlite3: database is locked";
    case 6:
      return "sqlite3: database table is locked";
    case 7:
      return "sqlite3: out of memory";
    case 8:
      return "sqlite3: attempt to write a readonly database";
    case 9:
      return "sqlite3: interrupted";
    case 10:
      return "sqlite3: disk I/O error";
    case 11:
      return "sqlite3: database disk image is malformed";
    case 12:
      return "sqlite3: unknown operation";
    case 13:
      return "sqlite3: database or disk is full";
    case 14:
      return "sqlite3: unable to open database file";
    case 15:
      return "sqlite3: locking protocol";
    case 17:
      return "sqlite3: database schema has changed";
    case 18:
      return "sqlite3: string or blob too big";
    case 19:
      return "sqlite3: constraint failed";
    case 20:
      return "sqlite3: datatype mismatch";
    case 21:
      return "sqlite3: bad parameter or other API misuse";
    case 23:
      return "sqlite3: authorization denied";
    case 25:
      return "sqlite3: column index out of range";
    case 26:
      return "sqlite3: file is not a database";
    case 27:
      return "sqlite3: notification message";
    case 28:
      return "sqlite3: warning message";
    // Also reached by primary codes without a case above, such as 2, 16, 22 and 24.
    default:
      return "sqlite3: unknown error";
  }
}

}  // namespace orvak
