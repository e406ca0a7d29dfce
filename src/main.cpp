/*
 * Enters the program through run(); once that returns, the exit status is 0.
 */
#include "lib.hpp"

int main() { tarnowick::run(); }
