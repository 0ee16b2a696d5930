// scan.cpp: the pass over every message header of the header file.
#include "reknit.h"

void rebuild_scan(rebuild_run* run) { (void)run; }
