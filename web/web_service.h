// What the server core calls of the web servers.
#pragma once

// Starts the one-shot mimic preparation thread; joined by Join_SVG_Thread at stop.
void Prepare_SVG_Thread();
void Join_SVG_Thread();
// Gives every denied-scheme item of every web user its ".html" ending.
void Prepare_permissions_Users();
