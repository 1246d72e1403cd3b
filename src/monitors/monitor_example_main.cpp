// talvenor_example_monitor: the example monitor in the foreground until Ctrl-C.
#include "monitors/monitor_example.h"

int main(int argc, char** argv) { return talvenor::monitors::monitor_example::example_main(argc, argv); }
