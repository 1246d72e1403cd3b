// talvenor_pipe_reader: the reader-event pipe's console client.
#include "tools/pipe_reader.h"

int main(int argc, char** argv) { return talvenor::tools::pipe_reader::main_with(argc, argv); }
