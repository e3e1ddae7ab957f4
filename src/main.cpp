// Sorvalen's entry point.
#include "app/run.h"

int main(int argc, char** argv) { sorvalen::app::run(argc, argv); }
