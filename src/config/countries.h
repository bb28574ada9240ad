#pragma once

// The built-in country table and the inference of a server's country from its
// profile name. The table is constant and every function here is pure, so all
// of them may run on any thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace velmora::config {

// One row of the built-in table: a lower-case two-letter code (ISO 3166-1
// alpha-2, plus "xk" for Kosovo), the Russian and English short names and the
// names recognised in profile names (always including both short names).
struct CountryRow {
  std::string_view cc;
  std::string_view ru;
  std::string_view en;
  std::span<const std::string_view> aliases;
};

// The page's view of a row.
struct Country {
  std::string cc;
  std::string ru;
  std::string en;
  std::string flag;
};
VELMORA_JSON(Country, F("cc", &Country::cc), F("ru", &Country::ru), F("en", &Country::en),
             F("flag", &Country::flag))

// The 250 rows of the table in ascending order of their code.
std::span<const CountryRow> CountryTable();

// The row whose code equals `code` once trimmed and lower-cased, or null.
const CountryRow* FindCountry(std::string_view code);

// Every row as the page shows it, in table order, each with its flag.
std::vector<Country> Countries();

// The country a profile name points at, as a lower-case two-letter code, or ""
// when nothing is found. A leading flag emoji wins (its letters are returned even
// when the table lacks them); else the longest table name found as a whole word;
// else the first two-letter word that is a table code.
std::string CCFromName(std::string_view name);

// The flag emoji of a two-letter code (any pair of ASCII letters, case and
// surrounding white space ignored), or "🌐" for anything else.
std::string CountryCodeFlag(std::string_view code);

// CountryCodeFlag(CCFromName(name)).
std::string FlagFromName(std::string_view name);

// The profile name as shown in lists: without a leading flag and without the
// country's names or code at either end. `code` may be empty; then the country is
// inferred from the name. The result is empty only when the name is blank.
std::string DisplayServerName(std::string_view name, std::string_view code);

}  // namespace velmora::config
