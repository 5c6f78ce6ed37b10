/* What every program of the project answers the same way: its name without the path,
 * and --version (the project's version and the build's identity, on stdout). C and C++. */
#ifndef MDFEED_PROGRAMINFO_H
#define MDFEED_PROGRAMINFO_H

#include <stdio.h>
#include <string.h>

#include "mdfeed_version.h"

/* The part of argv[0] after its last '/'. */
static inline const char* mdfeed_program_name(const char* argv0) {
    const char* slash = argv0 != NULL ? strrchr(argv0, '/') : NULL;
    if (argv0 == NULL || argv0[0] == '\0') return "mdfeed";
    return slash != NULL ? slash + 1 : argv0;
}

/* "NAME (mdfeed) 2.1.1" and "build git 0123abcd" on stdout. */
static inline void mdfeed_print_version(const char* program) {
    printf("%s (mdfeed) %s\nbuild %s\n", program, MDFEED_VERSION, MDFEED_BUILD_ID);
}

/* True for the arguments that ask for help or the version. */
static inline int mdfeed_is_help_arg(const char* arg) { return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0; }
static inline int mdfeed_is_version_arg(const char* arg) { return strcmp(arg, "--version") == 0; }

/* The command line of the programs that take one configuration file (mdrecorder, mdpublisher):
 * --help (help_format on stdout, its one %s the program's name) and --version give 0; an
 * unknown option gives 2 with a line and the usage on stderr; anything but exactly one file
 * gives the usage line and 255 (documented; scripts test it). "--" ends the options. Returns
 * the exit status, or -1 with *config set when the program is to run. */
static inline int mdfeed_single_config_args(int argc, char* argv[], const char* help_format, const char** config) {
    const char* program = mdfeed_program_name(argv[0]);
    int files = 0;
    int options_done = 0;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!options_done && arg[0] == '-' && arg[1] != '\0') {
            if (strcmp(arg, "--") == 0) {
                options_done = 1;
                continue;
            }
            if (mdfeed_is_help_arg(arg)) {
                printf(help_format, program);
                return 0;
            }
            if (mdfeed_is_version_arg(arg)) {
                mdfeed_print_version(program);
                return 0;
            }
            fprintf(stderr, "%s: unknown option '%s'\nUsage: %s config.ini\n", program, arg, program);
            return 2;
        }
        *config = arg;
        ++files;
    }
    if (files != 1) {
        fprintf(stderr, "Usage: %s config.ini\n", program);
        return 255;
    }
    return -1;
}

#endif
