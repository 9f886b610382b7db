// SPDX-License-Identifier: MIT
// commands.h: the subcommands of the vardel tool, one file each.
#ifndef VARDEL_CLI_COMMANDS_H
#define VARDEL_CLI_COMMANDS_H

// Each takes its own name and the arguments after it (argv[0] is the name)
// and returns the exit status: 0 success, 1 a file failed, 2 a usage error.
int cmd_convert(int argc, char **argv);
int cmd_encode(int argc, char **argv);
int cmd_thumbnail(int argc, char **argv);
int cmd_info(int argc, char **argv);
int cmd_exif(int argc, char **argv);
int cmd_is_heic(int argc, char **argv);
int cmd_batch(int argc, char **argv);

#endif  // VARDEL_CLI_COMMANDS_H
