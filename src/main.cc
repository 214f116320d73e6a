// ondrax_check: measures the bit error rate of the BCH protection inside an
// .ondrax archive without changing it.
#include "check/check.h"

int main(int argc, char **argv) { return check_main(argc, argv); }
