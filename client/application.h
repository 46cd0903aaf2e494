#pragma once

// The body of the client once main has settled the configuration and opened the journal:
// runs the main event loop and returns the process exit status.
int application(int argc, char** argv);
