#pragma once
// The server's own command line, kept by start-up: children rename themselves over
// argv[0]'s text, the timer reads the executable's modification time through it.
extern int main_argc;
extern char **main_argv;
