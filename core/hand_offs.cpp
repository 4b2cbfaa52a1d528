/*
 * Defines the hand-off tables, whose function pointers all start out null.
 */
#include "core/hand_offs.h"

TEngineSinks Engine_sinks;
TUaServerPush Ua_server_push;
TTimerSteps Timer_steps;
TConfigChecks Config_checks;
