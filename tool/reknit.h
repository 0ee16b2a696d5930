// reknit.h: the rebuild tool's command line, over the library's rebuild
// (zfx_rebuild).
#ifndef REKNIT_H
#define REKNIT_H

// The whole run: banner, command line, rebuild with its listing on standard
// output. Exit status: 0 when the rebuild went through, 1 after a usage
// error or a rebuild that stopped before it changed anything.
int reknit_main(int argc, char** argv);

#endif
