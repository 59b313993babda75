// Putting outside values (environment variables, host names from the
// database) into a shell text without letting them change what the text
// does. The texts run through bash on the master or through the remote
// user's login shell; both follow POSIX single-quote rules.
#pragma once

#include <string>
#include <string_view>

namespace orvel::cmd::orvel {

// `value` for a place that already stands inside single quotes: every single
// quote becomes '\'' (close, an escaped quote, reopen), so the value cannot
// end the quoting. A value without single quotes comes back unchanged.
std::string EscapeForSingleQuotes(std::string_view value);

// True when `value` is one shell word as it stands, with nothing the shell
// would expand, split or interpret: only letters, digits and _ . / : @ % + , -
// (and not empty). "~" is left out on purpose: in an assignment bash expands
// it after "=" and after ":".
bool IsPlainShellWord(std::string_view value);

// `value` unchanged when it is a plain shell word, otherwise in single quotes
// (with EscapeForSingleQuotes), so that the shell hands it on byte for byte.
std::string ShellWord(std::string_view value);

}  // namespace orvel::cmd::orvel
