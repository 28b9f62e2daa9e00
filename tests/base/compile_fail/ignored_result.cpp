// Must not compile: the build treats an ignored Result or Status as an error.
// Its source ends in .cpp so the test program's *.cc glob leaves it out.
#include "base/result.h"

namespace {

zarvo::Status flush_everything() { return zarvo::ok(); }
zarvo::Result<int> count_rows() { return 3; }

}  // namespace

void drop_results() {
  flush_everything();
  count_rows();
}
