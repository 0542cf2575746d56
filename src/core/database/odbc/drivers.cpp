/*
 * Walks the driver manager's list of installed drivers one entry per call, keeping the UTF-8 name
 * and dropping the attribute text. The first call asks for the first entry and later ones for the
 * next, until no data remains.
 */
#include "database/odbc/drivers.h"

#include <algorithm>

#include "database/odbc/check.h"
#include "database/odbc/odbc_api.h"
#include "database/odbc/text.h"

namespace lmc::odbc {

std::vector<std::string> registered_drivers(Environment& env) {
  std::vector<std::string> names;
  std::u16string name(512, u'\0');
  std::u16string attributes(4096, u'\0');
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    SQLSMALLINT name_length = 0;
    SQLSMALLINT attributes_length = 0;
    const SQLRETURN rc = SQLDriversW(env.handle(), direction, reinterpret_cast<SQLWCHAR*>(name.data()),
                                     static_cast<SQLSMALLINT>(name.size()), &name_length,
                                     reinterpret_cast<SQLWCHAR*>(attributes.data()),
                                     static_cast<SQLSMALLINT>(attributes.size()), &attributes_length);
    // Tested before check(), which lets SQL_NO_DATA pass and would leave the loop without an end.
    if (rc == SQL_NO_DATA) break;
    check(rc, SQL_HANDLE_ENV, env.handle(), "SQLDrivers");
    // A truncated name reports its full length: 600 is cut to 511, since the last of the 512 units
    // holds the terminator.
    const auto length = std::min<std::size_t>(static_cast<std::size_t>(name_length), name.size() - 1);
    names.push_back(to_utf8(std::u16string_view(name.data(), length)));
    direction = SQL_FETCH_NEXT;
  }
  return names;
}

}  // namespace lmc::odbc
