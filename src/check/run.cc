#include "check/check.h"
int check_main(int, char **) { return 0; }
