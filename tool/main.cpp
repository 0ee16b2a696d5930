// main.cpp: the rebuild tool's entry function.
#include "reknit.h"

int main(int argc, char** argv) { return reknit_main(argc, argv); }
