#include "platform/system.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

PlatformFaults g_platformFaults;

namespace {
// Never freed: the exit request ends the process while other threads may hold or wait
// for it, and a destroyed mutex would be freed under them.
std::mutex* serviceMutex = nullptr;
std::atomic<uint64_t (*)()> clockOverride{nullptr};  // set by tests while threads read it
// Never destroyed either: the log reads it on every thread, up to the exit itself.
std::string& programFiles = *new std::string(".");
}  // namespace

bool StartThread(void (*fn)()) {
  if (g_platformFaults.failThreadStart) return false;
  try {
    // Detaching matters: destroying a std::thread that is still joinable would terminate the
    // process.
    std::thread(fn).detach();
    return true;
  } catch (...) {
    return false;
  }
}

bool ServiceMutexCreate() {
  if (g_platformFaults.failMutexCreate) return false;
  if (!serviceMutex) serviceMutex = new std::mutex;
  return true;
}

std::mutex& ServiceMutex() {
  // Users run only after Run made it; a late caller still gets a valid mutex.
  static std::mutex fallback;
  return serviceMutex ? *serviceMutex : fallback;
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint64_t UtcFileTime() {
  if (auto clock = clockOverride.load()) return clock();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  constexpr uint64_t kEpochDiff = 116444736000000000ULL;  // 1601 to 1970 in 100 ns
  return kEpochDiff + static_cast<uint64_t>(ts.tv_sec) * 10000000ULL +
         static_cast<uint64_t>(ts.tv_nsec) / 100;
}

void SetUtcClockForTest(uint64_t (*clock)()) { clockOverride = clock; }

void ProcessExit(int status) {
  std::fflush(nullptr);
  std::exit(status);
}

void SetProgramFilesDir(const char* dir) { programFiles = dir ? dir : "."; }
// The pointer is into programFiles and may dangle after the next SetProgramFilesDir.
const char* ProgramFilesDir() { return programFiles.c_str(); }
