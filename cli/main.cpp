// main.cpp: the vardel tool's entry point; dispatches to one subcommand.
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace {

// Hands the arguments to the subcommand named first and returns its status. Requested help goes to
// stdout with status 0; a missing or unknown command puts the same text on stderr with status 2.
void usage(FILE *to) {
  fputs("Usage: vardel COMMAND [OPTIONS] ARGS...\n"
        "\n"
        "Commands:\n"
        "  convert IN OUT [--quality Q]   HEIC to JPEG, PNG or BMP (by OUT's extension)\n"
        "\n"
        "Options: --help, --version\n",
        to);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  const char *cmd = argv[1];
  if (strcmp(cmd, "--help") == 0 || strcmp(cmd, "-h") == 0) {
    usage(stdout);
    return 0;
  }
  if (strcmp(cmd, "--version") == 0) {
    printf("vardel %s\n", VARDEL_VERSION);
    return 0;
  }
  // For "convert a.heic b.jpg" argc is 4, so cmd_convert gets 2 and its argv[0] is "a.heic".
  if (strcmp(cmd, "convert") == 0) return cmd_convert(argc - 2, argv + 2);
  fprintf(stderr, "vardel: unknown command '%s'\n", cmd);
  usage(stderr);
  return 2;
}
