// Process entry of the updater: the run mode's result becomes the exit
// status, taken modulo 256 (-1 exits with 255).
#include "updater/run_modes.h"

int main(int argc, char **argv) {
  return static_cast<int>(static_cast<unsigned>(UPDTMain(argc, argv)) % 256u);
}
