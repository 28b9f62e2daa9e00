// XMP sidecar files ("clip.xmp" or "clip.mov.xmp" beside the video): the
// title, description, keywords and rating a photo or video tool wrote there.
// Sidecars are outside input, so documents with a DTD are refused outright:
// no entity of any kind is expanded and no other file is ever read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zarvo::ingestion::steps {

struct XmpSidecarValues {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::vector<std::string> keywords;
  std::optional<std::uint8_t> rating;
};

// "clip.xmp" (the extension replaced), then "clip.mov.xmp".
std::vector<std::filesystem::path> xmp_sidecar_candidates(const std::filesystem::path& source);

// Elements matched by local name: "title" and "description" take the text of
// their Alt/li children (the last one wins), "subject" appends the texts of
// its Bag/li children, "Rating" is an unsigned 8-bit number ("+5" reads as
// 5). Errors: the XML parser's message, or "XMP document type declarations
// are not accepted".
Result<XmpSidecarValues> parse_xmp_sidecar(std::string_view xml);

}  // namespace zarvo::ingestion::steps
