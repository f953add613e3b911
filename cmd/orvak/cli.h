// The command line: `orvak [OPTIONS] [FILENAME [SQL...]]`.
#ifndef ORVAK_CMD_ORVAK_CLI_H_
#define ORVAK_CMD_ORVAK_CLI_H_

namespace orvak::shell {

// Runs the shell for the program's arguments; returns the exit status.
int RunCommandLine(int argc, char** argv);

}  // namespace orvak::shell

#endif  // ORVAK_CMD_ORVAK_CLI_H_
