// Relating two pictures as the judge reads them (relate_pictures on
// pictures already read).
#pragma once

#include "media/cut_judge/picture.h"
#include "media/cut_judge/relation.h"

namespace zarvo::media::cut_judge {

// relate_pictures(*a.grid, *b.grid, threshold).
PictureRelation relate(const Picture& a, const Picture& b, double threshold);

}  // namespace zarvo::media::cut_judge
