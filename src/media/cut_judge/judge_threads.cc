/*
 * Bounds how many threads judge a clip.
 */
#include "media/cut_judge/judge_threads.h"

#include <thread>

namespace zarvo::media::cut_judge {

std::size_t picture_judge_threads() {
  // hardware_concurrency gives 0 where the count is unknown, which becomes 1.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kPictureJudgeThreads);
}

}  // namespace zarvo::media::cut_judge
