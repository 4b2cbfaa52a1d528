/*
 * Hands the process over to DaemonMain and exits with status 0 once it returns.
 */
#include "core/daemon.h"

int main() { DaemonMain(); }
