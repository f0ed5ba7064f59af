#pragma once

// The operating-system side of the base library's locks and conditions. Every
// function returns 0 or an error number of the operating system.

namespace zarn {
namespace platform {

// A recursive lock: its holder may take it again and releases it as often.
struct RecursiveLock;
int recursive_lock_create(RecursiveLock** out);
void recursive_lock_enter(RecursiveLock* lock);
void recursive_lock_leave(RecursiveLock* lock);
void recursive_lock_destroy(RecursiveLock* lock);

// An auto-reset event: a set lets exactly one wait through (now or later), after
// which the event is clear again.
struct Event;
int event_create(Event** out);
int event_wait(Event* event);
int event_set(Event* event);
void event_destroy(Event* event);

// A counting semaphore with initial count 0 and the largest count the system
// allows (at least 2,147,483,647).
struct Semaphore;
int semaphore_create(Semaphore** out);
// Waits for at most timeout_ms (below 0: without limit) on the monotonic clock.
// 0 when a count was taken, ETIMEDOUT when the time ran out.
int semaphore_wait(Semaphore* sem, int timeout_ms);
int semaphore_post(Semaphore* sem);
void semaphore_destroy(Semaphore* sem);

// Sleeps the calling thread for ms milliseconds.
void sleep_ms(int ms);

}  // namespace platform
}  // namespace zarn
