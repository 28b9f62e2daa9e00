// The order in which a search's hits are shown: best first, each frame once.
// A video's canonical and dense image rows can hold the same frame at the
// same time; the frame keeps only its better row.
#pragma once

#include <vector>

#include "vector/search/vector_search.h"

namespace zarvo::vector {

// Sorts best first (stable): higher score, then the nearer row (smaller raw
// distance: every kind's distance grows as vectors part), then the earlier
// time; a NaN key ranks after every number of that key. Then drops every hit
// whose video id and start time equal those of a hit ranked before it.
void rank_search_matches(std::vector<SearchVectorMatch>& matches);

}  // namespace zarvo::vector
