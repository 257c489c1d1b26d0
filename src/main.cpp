#include "lib/run.hpp"

int main(int argc, char** argv) { return velmorin::lib::run(argc, argv); }
