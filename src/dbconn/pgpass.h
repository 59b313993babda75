// The PostgreSQL password file, read by the tool itself: libpq's own
// reader differs in the lines it accepts, so libpq is never left to read it.
//
// Format: one entry per line, "host:port:database:username:password".
// Lines beginning with "#" and lines of any number of fields other than
// five are skipped; "*" in one of the first four fields matches anything;
// a backslash makes the next character part of the field (so "\:" is a
// colon and "\\" a backslash). The first matching line gives the password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::dbconn {

// The file to read: PGPASSFILE when set and not empty, else ".pgpass" in
// the current user's home directory from the user database (through
// operating::System()). Empty when neither can be determined.
std::string PasswordFilePath();

// The password that `content` gives for a connection, or nothing.
std::optional<std::string> FindPassword(std::string_view content, std::string_view host, std::string_view port,
                                        std::string_view dbname, std::string_view user);

// The password from PasswordFilePath(). A missing or unreadable file gives
// nothing. A file that is not a plain file, or that group or others may
// read, is ignored with a one-line warning on standard error.
std::optional<std::string> LookupPassword(std::string_view host, std::string_view port, std::string_view dbname,
                                          std::string_view user);

}  // namespace orvel::dbconn
