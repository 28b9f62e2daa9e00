/*
 * Keeps a per-thread flag that a marker sets and later restores to its earlier value, so an inner
 * marker's end leaves an outer one's mark set.
 */
#include "concurrency/pool_thread_marker.h"

#include "concurrency/thread_pool.h"

namespace zarvo::concurrency {
namespace {
thread_local bool t_on_pool_thread = false;
}  // namespace

PoolThreadMarker::PoolThreadMarker() : previous_(t_on_pool_thread) { t_on_pool_thread = true; }
PoolThreadMarker::~PoolThreadMarker() { t_on_pool_thread = previous_; }

bool on_pool_thread() { return t_on_pool_thread; }

}  // namespace zarvo::concurrency
