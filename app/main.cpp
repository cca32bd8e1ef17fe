/*
 * Starts the program and returns runPelk's result as exit code.
 */
#include "pelk_v2/bootstrap.h"

int main(int argc, char** argv) { return pelk::runPelk(argc, argv); }
