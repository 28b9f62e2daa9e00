// Builds an index on one table of a vector store, for the tests that kill a
// build between writing its index file and committing its catalogue row.
//   zarvo_vector_index_build_child <store dir> <table>
// Prints "ready" once the store is open and builds when a line arrives on
// stdin, so the test can take the store's write lock in between. Exits 0
// when the index was built and recorded, 1 otherwise.
#include <cstdio>

#include "vector/store/store.h"

int main(int argc, char** argv) {
  namespace store = zarvo::vector::store;
  if (argc != 3) return 2;
  auto opened = store::Store::open(argv[1]);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  auto table = (*opened)->open_table(argv[2]);
  if (!table) {
    std::fprintf(stderr, "%s\n", table.error().message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[16];
  if (!std::fgets(line, sizeof line, stdin)) return 1;
  store::IndexParams params;
  params.kind = store::IndexKind::kIvfSq;
  params.num_partitions = 2;
  auto built = table->create_index("", params);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message().c_str());
    return 1;
  }
  return 0;
}
