#pragma once
// T-SQL text that the database operations compose, and the paths it forms on the SQL Server's host.
// Every name placed as an identifier and every text placed in a literal goes through these.
#include <optional>
#include <string>
#include <string_view>

namespace lmc::tsql {

// [name], every "]" doubled.
std::string bracket_quote(std::string_view name);
// 'text', every "'" doubled.
std::string string_literal(std::string_view text);
// N'text', every "'" doubled.
std::string unicode_literal(std::string_view text);

// The directory part of a path on the server's host: up to its last "\" or "/", the separators
// at its end removed, except that a root ("C:\", "\\server\share\", "/") keeps its separator.
// A path with no separator has an empty directory part.
std::string directory_part(std::string_view path);
// The directory, exactly one backslash, the name: a directory that ends in a backslash already
// gives two in a row, used unchanged.
std::string join_path(std::string_view directory, std::string_view name);

// Whether two database names name the same database as SQL Server compares them under its
// default collation: letter case and trailing spaces ignored.
bool same_database_name(std::string_view a, std::string_view b);
// What in a database name would make the file paths formed from it point elsewhere or fail
// on the server's host ("\", "/", ":", "..", a character Windows forbids in file names); none
// when the name is safe there.
std::optional<std::string> unsafe_in_file_name(std::string_view name);

}  // namespace lmc::tsql
