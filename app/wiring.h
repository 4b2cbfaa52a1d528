// The one place that connects the subsystems to the server core's hand-off points.
#pragma once

// Fills every hand-off point of core/hand_offs.h; the start-up runs it before anything else.
void Wire_subsystems();
