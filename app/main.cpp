/*
 * Runs DaemonMain, which ends the process through _exit and never returns.
 */
#include "app/daemon.h"

int main() { DaemonMain(); }
