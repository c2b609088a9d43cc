// Threads, the service mutex, sleeping, the wall clock, process exit and the folder
// that stands for "\Program Files": everything else the service takes from its host.
#pragma once
#include <cstdint>
#include <mutex>

// Starts fn on a new detached thread; false when the thread cannot be made.
bool StartThread(void (*fn)());

// The one mutex of the service. Create returns false when it cannot be made.
bool ServiceMutexCreate();
std::mutex& ServiceMutex();

void SleepMs(uint32_t ms);

// Current UTC time as 100-nanosecond intervals since 1601-01-01.
uint64_t UtcFileTime();
// Tests may replace the clock; nullptr restores the real one.
void SetUtcClockForTest(uint64_t (*clock)());

// Ends the host process the normal way (exit handlers run).
[[noreturn]] void ProcessExit(int status);

// The folder that stands for "\Program Files" (default: the working directory).
void SetProgramFilesDir(const char* dir);
const char* ProgramFilesDir();

// Faults tests can ask for, one per seam.
struct PlatformFaults {
  bool failMutexCreate;
  bool failThreadStart;
};
extern PlatformFaults g_platformFaults;
