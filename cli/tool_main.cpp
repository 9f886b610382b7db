// SPDX-License-Identifier: MIT
// tool_main.cpp: the vardel tool's entry point; dispatches to one subcommand.
#include <cstdio>
#include <cstring>

#include "args.h"
#include "commands.h"

namespace {

// Maps the first argument to a handler through a fixed table and returns that handler's result as
// the exit status. A command sees its own name as argv[0], whether it was called directly or
// through help. The top-level options are recognized only in first position; after a command they
// are its own to parse.
struct Command {
  const char *name;
  int (*run)(int argc, char **argv);
  const char *summary;
};

// Row order is the order of the help text.
constexpr Command kCommands[] = {
    {"convert", cmd_convert, "HEIC to JPEG, PNG or BMP; many files in parallel with -o"},
    {"encode", cmd_encode, "an image file to HEIF"},
    {"thumbnail", cmd_thumbnail, "a HEIC file's thumbnail as JPEG, PNG or BMP"},
    {"info", cmd_info, "what a HEIC file holds, as JSON"},
    {"exif", cmd_exif, "its EXIF fields, as JSON"},
    {"is-heic", cmd_is_heic, "whether files are HEIC (exit status)"},
    {"batch", cmd_batch, "every HEIC file of a directory into another"},
};

void usage(FILE *to) {
  fputs("Usage: vardel COMMAND [OPTIONS] ARGS...\n"
        "\n"
        "Commands:\n",
        to);
  for (const Command &c : kCommands) fprintf(to, "  %-10s %s\n", c.name, c.summary);
  fputs("\n"
        "'vardel COMMAND --help' shows a command's options.\n"
        "Options: -h, --help; --version\n",
        to);
}

const Command *find_command(const char *name) {
  for (const Command &c : kCommands)
    if (strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    // With no command the usage is an error and goes to stderr; when asked for, it goes to stdout
    // with kExitOk.
    usage(stderr);
    return kExitUsage;
  }
  const char *name = argv[1];
  if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0) {
    usage(stdout);
    return kExitOk;
  }
  if (strcmp(name, "--version") == 0) {
    printf("vardel %s\n", VARDEL_VERSION);
    return kExitOk;
  }
  if (strcmp(name, "help") == 0) {
    // `vardel help convert` is `vardel convert --help`.
    if (argc < 3) {
      usage(stdout);
      return kExitOk;
    }
    const Command *c = find_command(argv[2]);
    // A writable array, because handlers take char ** and a string literal is const.
    char help[] = "--help";
    char *args[] = {argv[2], help, nullptr};
    if (c != nullptr) return c->run(2, args);
    // Makes the error below name the unknown word: 'vardel help foo' reports 'foo', not 'help'.
    name = argv[2];
  } else if (const Command *c = find_command(name)) {
    return c->run(argc - 1, argv + 1);
  }
  fprintf(stderr, "vardel: unknown command '%s'\nTry 'vardel --help'.\n", name);
  return kExitUsage;
}
