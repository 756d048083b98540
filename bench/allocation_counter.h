#pragma once

#include <cstdint>

// Counts the calls of operator new that a benchmark asks to see. Linking
// allocation_counter.cpp into a benchmark replaces the global operator new and
// delete with malloc-backed ones that count while counting is on.
namespace quorvel::bench {

// Counting on the calling thread only: what is counted is that thread's work.
void countAllocationsOnThisThread(bool on);
// Counting on every thread, for work spread over a pool.
void countAllocationsOnEveryThread(bool on);
uint64_t allocationCount();
void resetAllocationCount();

}  // namespace quorvel::bench
