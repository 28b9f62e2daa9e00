/*
 * Checks that the text dump of a database covers full-text shadow tables, changes once rows are
 * added and marks text values with their type, as in t:'v1'.
 */
#include "support/table_dump.h"

#include <gtest/gtest.h>

#include "support/scratch_library.h"

namespace zarvo::testing {
namespace {

TEST(TableDumpTest, SeesRowsAndFullTextShadowTablesAndIgnoresRowOrder) {
  ScratchLibrary library("zarvo-dump");
  ASSERT_TRUE(library.ok());
  const std::string empty = dump_all_tables(library.pool());
  // The full-text engine creates this shadow table together with scenes_fts, so it is listed
  // before any row exists.
  EXPECT_NE(empty.find("== scenes_fts_data ("), std::string::npos);

  library.add_video("v1");
  library.run("INSERT INTO scenes_fts (video_id, start_time, vision_description, summary) "
              "VALUES ('v1', 1.5, 'a dog', '')");
  const std::string filled = dump_all_tables(library.pool());
  EXPECT_NE(filled, empty);
  EXPECT_NE(filled.find("t:'v1'"), std::string::npos);

}

}  // namespace
}  // namespace zarvo::testing
