// Reading a catalog download URL back into the hub file it names:
// "{endpoint}/{owner}/{name}/resolve/{revision}/{path...}". The error texts
// begin with "Invalid Hugging Face URL", "Unsupported download host" or
// "Unsupported Hugging Face URL format": the transfer never retries those.
#pragma once

#include <string_view>

#include "base/result.h"
#include "model_store/hub_client.h"

namespace zarvo::model_store {

// `endpoint` is the configured hub origin ("https://host"). The URL's host
// and scheme must both be the endpoint's, and no segment may be "." or "..".
Result<HubFile> parse_hf_url(std::string_view url, std::string_view endpoint);

// True for the texts parse_hf_url fails with.
bool is_hub_url_error(std::string_view error);

}  // namespace zarvo::model_store
