// A search on a store the process cannot write:
//   zarvo_vector_read_only_search_child <store dir> <table> <dim>
// As root (whom file modes do not stop) it first makes the store folder a
// read-only bind mount in a mount namespace of its own, as on read-only
// media; otherwise the caller has taken the write permissions away. Then it
// runs the search's own open and query with a vector of ones and prints
// "hits <n>". Exits 0 when the search ran, 1 when it failed (the error on
// stderr), 3 when the folder could not be made read-only.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vector/search/vector_search.h"

namespace {

bool mount_read_only(const char* dir) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(dir, dir, nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    std::fprintf(stderr, "cannot mount %s read-only: %s\n", dir, std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  if (::geteuid() == 0 && !mount_read_only(argv[1])) return 3;
  zarvo::vector::VectorSearchRequest request;
  request.lancedb_path = argv[1];
  request.tables = {argv[2]};
  request.query_vector.assign(static_cast<std::size_t>(std::atoi(argv[3])), 1.0f);
  request.limit = 1000;
  auto hits = zarvo::vector::query_search_tables(request);
  if (!hits) {
    std::fprintf(stderr, "%s\n", hits.error().message().c_str());
    return 1;
  }
  std::printf("hits %zu\n", hits->size());
  return 0;
}
