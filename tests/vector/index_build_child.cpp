// The writer the store's crash tests kill part-way:
//   zarvo_vector_index_build_child <store dir> <table> [build|append|delete]
// build (the default) builds an index on the table, for the tests that kill a
// build between writing its index file and committing its catalogue row. It
// prints "ready" once the store is open and builds when a line arrives on
// stdin, so the test can take the store's write lock in between. Exits 0 when
// the index was built and recorded, 1 otherwise.
// append and delete add, or delete, the crash batches of crash_batches.h one
// at a time, printing "committed <k>" after batch k commits, until killed or
// out of batches. append_index appends as append does and builds an index
// on the table after every few batches, so a kill may land in a build.
#include <cstdio>
#include <string_view>

#include "crash_batches.h"
#include "vector/store/store.h"

namespace {

namespace store = zarvo::vector::store;
namespace crash = zarvo::vector::testing::crash;

int fail(const zarvo::Error& error) {
  std::fprintf(stderr, "%s\n", error.message().c_str());
  return 1;
}

int build(store::Table& table) {
  std::printf("ready\n");
  std::fflush(stdout);
  char line[16];
  if (!std::fgets(line, sizeof line, stdin)) return 1;
  store::IndexParams params;
  params.kind = store::IndexKind::kIvfSq;
  params.num_partitions = 2;
  auto built = table.create_index("", params);
  return built ? 0 : fail(built.error());
}

int append_or_delete(store::Table& table, bool append, bool build_indexes) {
  for (int k = 0; k < crash::kBatches; ++k) {
    if (append) {
      auto batch = crash::batch(table.schema(), k);
      if (!batch) return fail(batch.error());
      if (auto added = table.add(*batch); !added) return fail(added.error());
      if (build_indexes && k % 4 == 3) {
        store::IndexParams params;
        params.kind = store::IndexKind::kIvfSq;
        params.num_partitions = 4;
        if (auto built = table.create_index("", params); !built) return fail(built.error());
      }
    } else if (auto deleted = table.delete_rows(crash::batch_filter(k)); !deleted) {
      return fail(deleted.error());
    }
    std::printf("committed %d\n", k);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const std::string_view mode = argc == 4 ? argv[3] : "build";
  auto opened = store::Store::open(argv[1]);
  if (!opened) return fail(opened.error());
  auto table = (*opened)->open_table(argv[2]);
  if (!table) return fail(table.error());
  if (mode == "build") return build(*table);
  if (mode == "append" || mode == "delete" || mode == "append_index") {
    return append_or_delete(*table, mode != "delete", mode == "append_index");
  }
  return 2;
}
