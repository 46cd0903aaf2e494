// Linked into every QtTest program (cc_qtest).
//
// QtTest runs a watchdog thread beside the test functions. At the end of the run the test program
// waits for that thread, but the wait returns while the thread is still on its way out and holds
// Qt's data for it; a program that exits in that moment has LeakSanitizer report the data as a
// leak (seen on loaded machines). The program's exit therefore waits until the thread is gone.

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>

namespace {

bool watchdogThreadRunning()
{
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return false;
    bool found = false;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "QtTest Watchdog") {
            found = true;
            break;
        }
    }
    closedir(tasks);
    return found;
}

struct watchdogExitGuard {
    ~watchdogExitGuard()
    {
        // Bounded, so that a thread that never ends cannot hold the exit.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (watchdogThreadRunning() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// Constructed before main, so destroyed after main has returned and before the leak check, which
// the sanitizer runtime arranged before any of the program's own objects existed.
const watchdogExitGuard guard;

}
