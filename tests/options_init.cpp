// VEXO_PORT_OPTIONS_INIT in C++ (C++11 has no designated initialisers):
// the C test's code, compiled as C++.
#include "options_init.c"
