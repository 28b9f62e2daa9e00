// Compiles the header-only parts of the toolkit as part of the library so
// their errors show up when the library builds.
#include "concurrency/toolkit.h"

namespace zarvo::concurrency {

template class BoundedChannel<int>;
template class OneShot<int>;
template class ShardedMap<int, int>;

}  // namespace zarvo::concurrency
