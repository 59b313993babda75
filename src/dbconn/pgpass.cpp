/*
 * Finds the password for a connection in a PostgreSQL password file. LookupPassword gets the path
 * from PasswordFilePath, checks the file's type and permission bits, and only then reads it and
 * hands the text to FindPassword, which works on strings alone. Whatever stops a lookup ends in
 * nullopt, but only a file refused for its type or mode also causes a warning. Nothing is kept
 * between calls, so an edited file counts from the next lookup.
 */
#include "dbconn/pgpass.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "mzlog/format.h"
#include "mzlog/logger.h"
#include "operating/system.h"

namespace orvel::dbconn {

namespace {

// The fields of one line, with escapes resolved.
std::vector<std::string> SplitFields(std::string_view line) {
  // Starting with one empty field makes n unescaped colons give n + 1 fields: "*:*:*:*:" has five,
  // the last one empty.
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // A backslash that ends the line has nothing to escape and stays in the field as it is.
    if (c == '\\' && i + 1 < line.size()) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

bool Matches(const std::string& field, std::string_view value) { return field == "*" || field == value; }

void Warn(const std::string& text) {
  if (mzlog::GetLogger()) {
    mzlog::Error("%s", text);
    return;
  }
  std::string line = text + "\n";
  std::size_t done = 0;
  // write may take only part of the line, so each round resumes at `done`; an error drops the
  // rest.
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string PasswordFilePath() {
  auto& sys = operating::System();
  std::string path = sys.Getenv("PGPASSFILE");
  if (!path.empty()) return path;
  auto user = sys.CurrentUser();
  if (!user || user->HomeDir.empty()) return "";
  return user->HomeDir + "/.pgpass";
}

std::optional<std::string> FindPassword(std::string_view content, std::string_view host, std::string_view port,
                                        std::string_view dbname, std::string_view user) {
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(pos, end - pos);
    // Without a final line feed this is content.size() + 1, which ends the loop.
    pos = end + 1;
    // Files written on Windows end their lines with "\r\n".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto fields = SplitFields(line);
    if (fields.size() != 5) continue;
    if (Matches(fields[0], host) && Matches(fields[1], port) && Matches(fields[2], dbname) &&
        Matches(fields[3], user)) {
      // May be an empty string, which differs from nullopt: an entry matched.
      return fields[4];
    }
  }
  return std::nullopt;
}

std::optional<std::string> LookupPassword(std::string_view host, std::string_view port, std::string_view dbname,
                                          std::string_view user) {
  const std::string path = PasswordFilePath();
  if (path.empty()) return std::nullopt;
  auto& sys = operating::System();
  auto info = sys.Stat(path);
  if (!info) return std::nullopt;
  if (!S_ISREG(info->Mode)) {
    Warn(mzlog::Sprintf("WARNING: password file %q is not a plain file", path));
    return std::nullopt;
  }
  // A password file that others can read is a leaked password; like libpq,
  // refuse to use it.
  if ((info->Mode & (S_IRWXG | S_IRWXO)) != 0) {
    Warn(
        mzlog::Sprintf("WARNING: password file %q has group or world access; permissions should be u=rw (0600) "
                       "or less",
                       path));
    return std::nullopt;
  }
  auto content = sys.ReadFile(path);
  if (!content) return std::nullopt;
  return FindPassword(*content, host, port, dbname, user);
}

}  // namespace orvel::dbconn
