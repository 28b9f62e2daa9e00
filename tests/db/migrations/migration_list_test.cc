// The compiled-in migration list against the published list of versions
// and descriptions: a ledger written by another build of the program must
// agree with ours row for row.
#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "db/migrations/data_step_case.h"

namespace zarvo::db::testing {
namespace {

// One expected row. The description is a string_view over a literal, which lives as long as the
// program, so the table below can be constexpr without holding std::string objects.
struct Listed {
  std::int64_t version;
  std::string_view description;
};

// Entries stand in ascending version order with no gap but 52: 51 is followed directly by 53. Up
// to 51 an entry's version is its index plus one, from 53 on its index plus two, so index 50 holds
// 51, index 51 holds 53 and the last index, 122, holds 124. That makes 123 entries, the count
// ReopenTest expects in the ledger. Closing the gap would break the agreement with ledgers of
// other builds.
constexpr Listed kPublishedList[] = {
    {1, "initial"},
    {2, "add scene titles"},
    {3, "add transcription speaker"},
    {4, "add ingestion options"},
    {5, "add review queues"},
    {6, "rename video segments to chapters"},
    {7, "convert chapters to point markers"},
    {8, "add face count"},
    {9, "add video codec"},
    {10, "add video file size"},
    {11, "add thumbnails table"},
    {12, "add source frame path"},
    {13, "add source total videos count"},
    {14, "add completed phases"},
    {15, "truncate face embeddings"},
    {16, "add performance indexes"},
    {17, "add step checkpoints"},
    {18, "add smart collection rules"},
    {19, "add chat citations"},
    {20, "migrate arcface to sface"},
    {21, "add pending options"},
    {22, "add is manual to faces"},
    {23, "add source id to videos"},
    {24, "add video cast"},
    {25, "add video codec details"},
    {26, "add people and publishers"},
    {27, "add attributes system"},
    {28, "add source attributes"},
    {29, "add weighted progress"},
    {30, "add video file mtime"},
    {31, "add source proxy policy"},
    {32, "proxy fields"},
    {33, "migrate face embeddings to lancedb"},
    {34, "add collection videos junction table"},
    {35, "add fts5 keyword search"},
    {36, "compress scenes"},
    {37, "add smart collection materialization"},
    {38, "fix fts5 triggers"},
    {39, "fix scenes fts triggers"},
    {40, "add scene uniqueness"},
    {41, "recorded at normalization"},
    {42, "montage projects"},
    {43, "add chat inline tokens"},
    {44, "add topic sections"},
    {45, "montage draft workflow"},
    {46, "montage drafts project link"},
    {47, "add normalized video path unique"},
    {48, "add search queries"},
    {49, "scan resumability"},
    {50, "add missing indexes"},
    {51, "add embedding index version default"},
    {53, "add video object detections"},
    {54, "add scene thumbnail timestamp"},
    {55, "add transcription translations"},
    {56, "status contract normalization"},
    {57, "create ingestion jobs"},
    {58, "add moments triage"},
    {59, "add photo stacks"},
    {60, "add nas autotune state"},
    {61, "add highlight tags"},
    {62, "moments always on"},
    {63, "nas offline resync"},
    {64, "eagle local copy storage"},
    {65, "add scene attributes"},
    {66, "add observability events"},
    {67, "video optimized variants"},
    {68, "export package queue"},
    {69, "workspace collaboration primitives"},
    {70, "agent action proposals"},
    {71, "add ingestion performance"},
    {72, "video archival metadata fields"},
    {73, "curation duplicate relink geo"},
    {74, "assistant scoped chat"},
    {75, "single user parity foundations"},
    {76, "source refresh geo places"},
    {77, "episode edit suggestions"},
    {78, "add assistant runs"},
    {79, "add memory units"},
    {80, "memory reports insights"},
    {81, "face tracks open set"},
    {82, "add assistant subagent runs"},
    {83, "montage video source metadata"},
    {84, "add graph overlay"},
    {85, "graph dirty triggers and retry backoff"},
    {86, "add source scan profile"},
    {87, "add scene cast"},
    {88, "add video moment review spans"},
    {89, "remove shorten moment review action"},
    {90, "unify review domain"},
    {91, "add video speech activity spans"},
    {92, "expand review suggestions for cleanup"},
    {93, "add segment fields to chapters"},
    {94, "add object enrichment tracks"},
    {95, "add qwen session caches"},
    {96, "add frame sets"},
    {97, "add ingestion job pause state"},
    {98, "queue first ingestion spec"},
    {99, "add long video events"},
    {100, "add repair jobs"},
    {101, "add repair job outbox"},
    {102, "create videos unified view"},
    {103, "add review suggestion confidence compat"},
    {104, "add visual moment prescan"},
    {105, "add visual moment atlas"},
    {106, "add canonical moments"},
    {107, "add scene map router"},
    {108, "add video index segments"},
    {109, "add processing artifact registry"},
    {110, "add video index segment runtime fields"},
    {111, "add video index segment indexed options"},
    {112, "add video index segment requested options"},
    {113, "remove full video index segment source kind"},
    {114, "restore video index segments old compatibility"},
    {115, "add video cut marker state"},
    {116, "add search result feedback"},
    {117, "add saved search workflow"},
    {118, "add search timestamp microseconds"},
    {119, "add video rare events"},
    {120, "add video rare event profiles"},
    {121, "backfill search coverage and clean completed phases"},
    {122, "add cloud acceleration submissions"},
    {123, "add cloud acceleration import ack"},
    {124, "add run owners"},
};

// Compares by position instead of looking versions up, so an entry with the right number in the
// wrong place fails too. A migration added to the library needs its row here at the same position.
TEST(MigrationListTest, VersionsAndDescriptionsAreThePublishedOnes) {
  const MigrationList& list = library_migrations();
  // Fatal, since the loop indexes both lists with the same i: with 124 library entries against 123
  // published ones, the last pass would read past the end of the array.
  ASSERT_EQ(list.size(), std::size(kPublishedList));
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Non-fatal, so one run reports each entry that differs. The index is printed because the
    // version itself is in doubt here; the next check can name the version.
    EXPECT_EQ(list[i].version, kPublishedList[i].version) << "entry " << i;
    EXPECT_EQ(list[i].description, kPublishedList[i].description)
        << "version " << list[i].version;
  }
}

// Ties together the two places that state a description: the Migration object and the comment that
// opens its SQL. The test above pins the first, so the two tests together pin the opening line of
// the scripts.
TEST(MigrationListTest, EveryScriptStartsWithItsDescription) {
  for (const Migration& m : library_migrations()) {
    // The newline closes the match: script 1 has to begin with "-- initial" and a line break, and
    // "-- initial schema" would fail. The line is part of the script's text, and the migrator
    // refuses an applied script whose text has changed even by a semicolon, so rewording a
    // description also affects databases that have applied it.
    EXPECT_TRUE(m.sql.starts_with("-- " + m.description + "\n")) << "version " << m.version;
  }
}

}  // namespace
}  // namespace zarvo::db::testing
