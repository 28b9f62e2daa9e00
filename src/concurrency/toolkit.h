// The concurrency toolkit: threads, pools, channels, permits, cancellation
// and clocks. Include this header to get all of it.
//
// How the services use it (there is no coroutine runtime):
// - A spawned task is work on a ThreadPool (ThreadPool::execute / submit) or,
//   for a long-lived loop, a named thread of its own (spawn_detached,
//   start_thread, PeriodicTask for work on a fixed interval).
// - A blocking task (decoding, inference, hashing, tool runs) goes to the
//   growing BlockingPool: spawn_blocking(fn) returns a TaskHandle to wait on.
// - Dropping work means cancelling it: the owner cancels a CancelToken that
//   the work checks or waits on, and RAII (SemaphorePermit, OneShot and
//   channel ends, CancelRegistration) hands back every permit and wakes every
//   waiter on every path out. Cancellation is cooperative; nothing is killed.
// - Waiting on several things at once ("new value, timer or shutdown") is a
//   Notifier that each source pokes, waited on with a Deadline; a receive or
//   acquire with both a Deadline and a CancelToken covers the common pairs.
// - Every timed wait takes a Deadline on a Clock. Production code uses the
//   real clock; tests pass a ManualClock and advance it, so time-outs,
//   back-offs, idle rules and periodic work run without sleeping.
// - Failed operations come back as values: Result/Status with ErrorKind
//   kTimeout, kCancelled or kUnavailable (closed), or ChannelError for the
//   channels, whose failed sends hand the value back.
#pragma once

#include "concurrency/blocking_pool.h"
#include "concurrency/bounded_channel.h"
#include "concurrency/cancel_token.h"
#include "concurrency/channel_error.h"
#include "concurrency/clock.h"
#include "concurrency/cond_var.h"
#include "concurrency/deadline.h"
#include "concurrency/fair_semaphore.h"
#include "concurrency/notifier.h"
#include "concurrency/one_shot.h"
#include "concurrency/periodic_task.h"
#include "concurrency/sharded_map.h"
#include "concurrency/task_handle.h"
#include "concurrency/thread.h"
#include "concurrency/thread_pool.h"
#include "concurrency/wait_all.h"
