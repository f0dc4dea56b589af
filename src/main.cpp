/*
 * Passes the command line to qv::run, then exits with 0.
 */
#include "shell.hpp"

int main(int argc, char** argv) { qv::run(argc, argv); }
