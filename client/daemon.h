#pragma once

#include <QString>

// Detaches the client from its terminal and session and records the detached process's id in
// "/var/run/<name>.pid". Returns only in the detached process; the others end inside with
// status 0 (or 1 when detaching fails).
void daemonize(QString name);
