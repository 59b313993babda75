// The two process-wide switches that the command line sets for the remote
// command texts: plain booleans, trivially constructed, so they are valid
// before any start-up code runs.
#pragma once

namespace orvel::cmd::orvel {

// `orvel cluster init --skip-register`: leave the extension installation out
// of the initialisation. False until the parser sees the flag.
extern bool SkipRegisterOnInit;

// `orvel cluster sync --delete`: let rsync delete extraneous remote files.
// False until the parser sees the flag.
extern bool DeleteOnSync;

}  // namespace orvel::cmd::orvel
