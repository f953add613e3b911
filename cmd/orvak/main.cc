// orvak: a command-line SQL shell on orvak, after SQLite's own shell. See
// cli.cc for the order of a run and shell.cc for the input loop.
#include "cli.h"

int main(int argc, char** argv) { return orvak::shell::RunCommandLine(argc, argv); }
