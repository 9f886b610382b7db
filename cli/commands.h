// commands.h: the subcommands of the vardel tool, one file each.
#ifndef VARDEL_CLI_COMMANDS_H
#define VARDEL_CLI_COMMANDS_H

// Each takes the arguments after its own name and returns the exit status:
// 0 success, 1 a file failed, 2 a usage error.
int cmd_convert(int argc, char **argv);

#endif  // VARDEL_CLI_COMMANDS_H
