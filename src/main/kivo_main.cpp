// Process entry of the host.
#include "main/startup.h"

int main(int argc, char** argv) { return kivo::main::AppMain(argc, argv); }
