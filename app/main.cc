/*
 * Hands the whole program to viewer_main and returns its status.
 */
#include "viewer.h"

int main(int argc, char** argv) {
  return viewer_main(argc, argv);
}
