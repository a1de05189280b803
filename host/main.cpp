// kalozuna: the desktop host, the program the user starts.
#include "host/host_main.h"

int main(int argc, char** argv) { return kalo::host::hostMain(argc, argv); }
