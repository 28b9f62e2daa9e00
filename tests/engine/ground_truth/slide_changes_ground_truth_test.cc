// Slide changes of a screen recording, through the real pipeline on decks
// drawn at test time: every change of slide is a new picture to its viewer
// and a cut, whether the slides share a template (a dark title bar across
// the top) or not, and whether the new slide changes all of the picture,
// half of it (a chart or list and a diagram drawn anew) or a quarter (the
// right side's chart or list, the left side's diagram kept). A pointer
// moves over every slide all the time and one slide's page scrolls; in a
// video call of four tiles the speaker's border moves from tile to tile:
// none of these is a cut. A whole talk recorded at 1920 x 1080 holds every
// kind of change, and a long page scrolled for 10 s. Scored against the generated truth: the
// prescan's cuts and the stored scene boundaries, recall and precision.
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/ground_truth/ground_truth_harness.h"
#include "support/ffmpeg_fixture.h"

namespace zarvo::engine::ground_truth {
namespace {

namespace fs = std::filesystem;

// A hard cut's boundary is stored within this of the cut's frame.
constexpr double kCutTolerance = 0.1;

// How much of the picture a change of slide redraws.
enum class Redraw {
  // The right side's chart or list of bullets (a quarter of the cells
  // change); the left side's diagram kept.
  kQuarter,
  // Both sides: the chart or list, and the diagram drawn anew (its boxes
  // swap sides, in new colours).
  kHalf,
  // A new layout: a chart, a diagram, a photograph, a dark slide.
  kAll,
  // No slides: a video call of four tiles, the speaker's border moving
  // from tile to tile every kSlideSeconds while the callers sway.
  kCallTiles,
  // A talk's nine slides, each change of its own kind: new layouts (a
  // chart, a diagram, a photograph, a dark slide), a quarter redrawn (a
  // chart after a list beside a kept diagram), half redrawn, and a long
  // page scrolled by kLongScrollPixels over kLongScrollSeconds.
  kTalk,
};

struct Deck {
  std::string name;
  bool title_bar = false;  // a dark bar across the top of every slide
  Redraw redraw = Redraw::kAll;
  int width = 960;
  int height = 540;
};

void PrintTo(const Deck& c, std::ostream* os) { *os << c.name; }

constexpr int kFps = 30;
constexpr int kSlides = 8;
constexpr double kSlideSeconds = 4;
// The slide whose page scrolls, from kScrollFrom to kScrollTo seconds into
// it, by kScrollPixels of a 540-line picture.
constexpr int kScrolledSlide = 3;
constexpr double kScrollFrom = 0.5;
constexpr double kScrollTo = 3.5;
constexpr int kScrollPixels = 300;
// The talk's: nine slides, its long page the seventh, scrolled 1000 pixels
// of a 1080-line picture over 10 s, shown for 12 s.
constexpr int kTalkSlides = 9;
constexpr int kTalkScrolledSlide = 6;
constexpr double kLongScrollSeconds = 10;
constexpr int kLongScrollPixels = 1000;

// When each slide of a deck shows, and how its page scrolls.
struct Timing {
  std::vector<double> starts;  // each slide's start, and the deck's end
  int scrolled_slide = kScrolledSlide;
  double scroll_from = kScrollFrom;
  double scroll_to = kScrollTo;
  int scroll_pixels = kScrollPixels;
};

Timing timing_of(const Deck& deck) {
  Timing timing;
  const bool talk = deck.redraw == Redraw::kTalk;
  const int slides = talk ? kTalkSlides : kSlides;
  if (talk) {
    timing.scrolled_slide = kTalkScrolledSlide;
    timing.scroll_from = 1;
    timing.scroll_to = 1 + kLongScrollSeconds;
    timing.scroll_pixels = kLongScrollPixels * deck.height / 1080;
  } else {
    timing.scroll_pixels = kScrollPixels * deck.height / 540;
  }
  double t = 0;
  for (int s = 0; s < slides; ++s) {
    timing.starts.push_back(t);
    t += talk && s == kTalkScrolledSlide ? kLongScrollSeconds + 2 : kSlideSeconds;
  }
  timing.starts.push_back(t);
  return timing;
}

// "gte(t,4)*lt(t,8)" for slide 1, or for slides [first, last].
std::string during(const Timing& tm, int first, int last = -1) {
  if (last < 0) last = first;
  return fmt::format("enable='gte(t,{0})*lt(t,{1})'", tm.starts[static_cast<std::size_t>(first)],
                     tm.starts[static_cast<std::size_t>(last) + 1]);
}

// The page's offset while slide `slide` shows, as an expression of t (0
// but on the scrolled slide).
std::string scrolled(const Timing& tm, int slide) {
  if (slide != tm.scrolled_slide) return "0";
  const double start = tm.starts[static_cast<std::size_t>(slide)] + tm.scroll_from;
  return fmt::format("{}*min(1,max(0,(t-{})/{}))", tm.scroll_pixels, start, tm.scroll_to - tm.scroll_from);
}

// A list of `lines` bullets from (x, y), its text the slide's own.
std::string bullets(const Timing& tm, int slide, int x, int y, int lines, int size) {
  static const char* const kWords[] = {"Revenue by region",  "Hiring plan for Q3", "Open risks and owners",
                                       "Customer interviews", "Roadmap milestones", "Budget against plan",
                                       "Support ticket trends", "Release checklist", "Next steps agreed"};
  std::string out;
  const int count = lines + (slide * 5 + 3) % 3;
  for (int j = 0; j < count; ++j) {
    const char* words = kWords[static_cast<std::size_t>((slide * 4 + j * 7) % 9)];
    out += fmt::format(
        ",drawtext=font=Sans:fontsize={0}:fontcolor=0x202020:x={1}:y='{2}-{3}':text='- {4} {5}.{6}':{7}", size, x,
        y + j * size * 3 / 2, scrolled(tm, slide), words, slide + 1, j + 1, during(tm, slide));
  }
  return out;
}

// A bar chart of five bars in the box (x, y, w, h), their heights the
// slide's own.
std::string bar_chart(const Timing& tm, int slide, int x, int y, int w, int h) {
  std::string out =
      fmt::format(",drawbox=x={}:y={}:w={}:h=3:c=0x404040:t=fill:{}", x, y + h, w, during(tm, slide));
  for (int b = 0; b < 5; ++b) {
    const int bar_h = h * (3 + (slide * 3 + b * 5) % 7) / 10;
    out += fmt::format(",drawbox=x={}:y='{}-{}':w={}:h={}:c={}:t=fill:{}", x + b * w / 5 + w / 20,
                       y + h - bar_h, scrolled(tm, slide), w / 8, bar_h, b % 2 == 0 ? "0x3c78d8" : "0xe69138",
                       during(tm, slide));
  }
  return out;
}

// A diagram of three boxes joined by lines in the box (x, y, w, h),
// coloured by the slide, its boxes on the other sides when `swapped`.
std::string box_diagram(const Timing& tm, int slide, int x, int y, int w, int h, const std::string& when,
                        bool swapped = false) {
  std::string out;
  const char* colours[] = {"0x6aa84f", "0xcc4125", "0x674ea7"};
  for (int b = 0; b < 3; ++b) {
    const int bx = x + ((b + (swapped ? 1 : 0)) % 2) * w / 2;
    const int by = y + b * h / 3;
    out += fmt::format(",drawbox=x={}:y='{}-{}':w={}:h={}:c={}:t=fill:{}", bx, by, scrolled(tm, slide), w / 2 - 10,
                       h / 4, colours[(b + slide) % 3], when);
    if (b < 2) {
      out += fmt::format(",drawbox=x={}:y='{}-{}':w=4:h={}:c=0x404040:t=fill:{}", x + w / 2 - 5,
                         by + h / 8, scrolled(tm, slide), h / 3, when);
    }
  }
  return out;
}

// A video call: the photograph in each of four tiles, a caller swaying in
// each, and the speaker's green border around tile s % 4 in the s-th span
// of kSlideSeconds.
std::string call_tiles(const Timing& tm, const Deck& deck, const std::string& photo) {
  const int w = deck.width;
  const int h = deck.height;
  std::string graph = fmt::format("{}scale={}:{},split=4[p0][p1][p2][p3];", photo, w / 2 - 16, h / 2 - 16);
  std::string last = "[0:v]";
  for (int t = 0; t < 4; ++t) {
    graph += fmt::format("{}[p{}]overlay=x={}:y={}[c{}];", last, t, (t % 2) * w / 2 + 8, (t / 2) * h / 2 + 8, t);
    last = fmt::format("[c{}]", t);
  }
  graph += last + "null";
  for (int t = 0; t < 4; ++t) {
    graph += fmt::format(",drawbox=x='{}+40*sin(2.1*t+{})':y={}:w={}:h={}:c=0x8e5b3a:t=fill", (t % 2) * w / 2 + w / 6,
                         t, (t / 2) * h / 2 + h / 8, w / 8, h / 3);
  }
  for (int s = 0; s + 1 < static_cast<int>(tm.starts.size()); ++s) {
    const int t = s % 4;
    graph += fmt::format(",drawbox=x={}:y={}:w={}:h={}:c=0x34a853:t=4:{}", (t % 2) * w / 2 + 4, (t / 2) * h / 2 + 4,
                         w / 2 - 8, h / 2 - 8, during(tm, s));
  }
  return graph;
}

// The slide of a new layout (a chart, a diagram, a photograph, a dark
// slide: `kind` 0 to 3) into `slides`, or its place in `photo_slides`.
void new_layout(const Timing& tm, int s, int kind, int w, int h, int bar, int top, std::string& slides,
                std::vector<int>& photo_slides) {
  switch (kind) {
    case 0: slides += bar_chart(tm, s, w / 10, top + h / 20, w * 4 / 5, h * 2 / 3); break;
    case 1: slides += box_diagram(tm, s, w / 10, top + h / 20, w * 4 / 5, h * 3 / 4, during(tm, s)); break;
    case 2: photo_slides.push_back(s); break;
    default:
      slides += fmt::format(",drawbox=x=0:y={}:w={}:h={}:c=0x1f2a44:t=fill:{}", bar, w, h - bar, during(tm, s));
      slides += fmt::format(
          ",drawtext=font=Sans:fontsize={}:fontcolor=white:x=(w-text_w)/2:y='{}-{}':text='Thank you {}':{}", h / 8,
          h / 2, scrolled(tm, s), s + 1, during(tm, s));
      break;
  }
}

// The talk's slide s: its own kind of change from the slide before.
void talk_slide(const Timing& tm, int s, int w, int h, int bar, int top, std::string& slides,
                std::vector<int>& photo_slides) {
  const int side_x = w / 2 + w / 20;
  const int side_y = top + h / 10;
  switch (s) {
    case 3:  // a list beside a diagram, the diagram kept on the next slide
      slides += bullets(tm, s, side_x, side_y, 5, h / 22);
      slides += box_diagram(tm, s, w / 20, side_y, w * 2 / 5, h * 3 / 5, during(tm, 3, 4));
      break;
    case 4:  // a quarter redrawn: a chart in the list's place
      slides += bar_chart(tm, s, side_x, side_y, w * 2 / 5, h * 3 / 5);
      break;
    case 5:  // half redrawn: a list again, the diagram's boxes swapped
      slides += bullets(tm, s, side_x, side_y, 5, h / 22);
      slides += box_diagram(tm, s, w / 20, side_y, w * 2 / 5, h * 3 / 5, during(tm, s), true);
      break;
    case kTalkScrolledSlide:  // the long page, scrolled
      slides += bullets(tm, s, w / 10, top + h / 20, 40, h / 22);
      break;
    case 7: new_layout(tm, s, 3, w, h, bar, top, slides, photo_slides); break;
    default: new_layout(tm, s, s % 3, w, h, bar, top, slides, photo_slides); break;
  }
}

// The deck as a screen recording: its slides, a pointer moving all the
// time, one page scrolled.
void make_deck_clip(const fs::path& out, const Deck& deck, const fs::path& photograph) {
  const Timing tm = timing_of(deck);
  const int slide_count = static_cast<int>(tm.starts.size()) - 1;
  const int w = deck.width;
  const int h = deck.height;
  const int bar = deck.title_bar ? h / 8 : 0;
  const int top = bar + h / 20;  // where a slide's content starts
  std::string slides;
  // The photograph's slides, overlaid after the drawn ones.
  std::vector<int> photo_slides;
  for (int s = 0; s < slide_count; ++s) {
    const std::string title = fmt::format("Quarterly review part {}", s + 1);
    switch (deck.redraw) {
      case Redraw::kQuarter:
      case Redraw::kHalf:
        if (s % 2 == 0) {
          slides += bar_chart(tm, s, w / 2 + w / 20, top + h / 10, w * 2 / 5, h * 3 / 5);
        } else {
          slides += bullets(tm, s, w / 2 + w / 20, top + h / 10, 5, h / 22);
        }
        if (deck.redraw == Redraw::kHalf) {
          slides += box_diagram(tm, s, w / 20, top + h / 10, w * 2 / 5, h * 3 / 5, during(tm, s), s % 2 == 1);
        }
        break;
      case Redraw::kCallTiles:
        break;
      case Redraw::kAll: new_layout(tm, s, s % 4, w, h, bar, top, slides, photo_slides); break;
      case Redraw::kTalk: talk_slide(tm, s, w, h, bar, top, slides, photo_slides); break;
    }
    // The title, in the bar or at the top of the plain slide.
    slides += fmt::format(",drawtext=font=Sans:fontsize={}:fontcolor={}:x={}:y={}:text='{}':{}", h / 20,
                          deck.title_bar ? "white" : "0x202020", w / 24, deck.title_bar ? bar / 3 : h / 40, title,
                          during(tm, s));
  }
  // The quarter deck's kept side: the same diagram on every slide.
  if (deck.redraw == Redraw::kQuarter) {
    slides += box_diagram(tm, 0, w / 20, top + h / 10, w * 2 / 5, h * 3 / 5, "enable=1");
  }
  std::string graph;
  if (deck.redraw == Redraw::kCallTiles) {
    graph = call_tiles(tm, deck, "[1:v]");
  } else {
    graph = "[0:v]null";
    if (deck.title_bar) graph += fmt::format(",drawbox=x=0:y=0:w={}:h={}:c=0x1c2833:t=fill", w, bar);
    graph += slides + "[deck];";
    graph += fmt::format("[1:v]scale={}:{}[photo];", w * 4 / 5, h - top - h / 10);
    std::string on = "0";
    for (int s : photo_slides) {
      on += fmt::format("+gte(t,{})*lt(t,{})", tm.starts[static_cast<std::size_t>(s)],
                        tm.starts[static_cast<std::size_t>(s) + 1]);
    }
    graph += fmt::format("[deck][photo]overlay=x={}:y={}:enable='{}'", w / 10, top + h / 20, on);
  }
  // The pointer wanders over the slides the whole time, its size the
  // picture's.
  const int pw = 11 * h / 540;
  const int ph = 17 * h / 540;
  const int edge = 2 * h / 540;
  graph += fmt::format(",drawbox=x='w*(0.5+0.38*sin(1.3*t))':y='h*(0.55+0.3*sin(0.9*t+1))':w={}:h={}:c=black:t=fill",
                       pw, ph);
  graph += fmt::format(
      ",drawbox=x='w*(0.5+0.38*sin(1.3*t))+{0}':y='h*(0.55+0.3*sin(0.9*t+1))+{0}':w={1}:h={2}:c=white:t=fill", edge,
      7 * h / 540, 12 * h / 540);
  graph += ",format=yuv420p[out]";
  const double seconds = tm.starts.back();
  fs::create_directories(out.parent_path());
  testing::run_ffmpeg({"-f", "lavfi", "-i",
                       fmt::format("color=c={}:s={}x{}:r={}:d={}", deck.title_bar ? "white" : "0xf3f3f3", w, h, kFps,
                                   seconds),
                       "-loop", "1", "-framerate", std::to_string(kFps), "-t", fmt::format("{}", seconds), "-i",
                       photograph.string(), "-filter_complex", graph, "-map", "[out]", "-c:v", "libx264", "-preset",
                       "veryfast", "-pix_fmt", "yuv420p", out.string()});
}

const Deck kDecks[] = {
    {"title-bar-new-layouts", true, Redraw::kAll},
    {"plain-new-layouts", false, Redraw::kAll},
    {"video-call-speaker-border", false, Redraw::kCallTiles},
    // A whole talk as a user records it: 1920 x 1080, nine slides under a
    // title bar, every kind of change among them, one page scrolled 1000
    // pixels over 10 s.
    {"talk-1080p-nine-slides", true, Redraw::kTalk, 1920, 1080},
};

// Changes of slide that redraw under half of the picture: on the 16 x 9
// grid the judge reads, a quarter redrawn changes 22 to 28 % of the cells
// (by 10 levels and more in 17 to 24 %) and half redrawn 40 to 46 %, in one
// step between still pictures, under the share of the view a change of
// picture must reach (an object entering a fixed view changes as many
// cells, and a dialog opening some 10 %). The grid alone cannot tell them
// from such changes; the fine grid of these steps can.
const Deck kPartialDecks[] = {
    {"title-bar-half-redrawn", true, Redraw::kHalf},
    {"plain-half-redrawn", false, Redraw::kHalf},
    {"title-bar-quarter-redrawn", true, Redraw::kQuarter},
    {"plain-quarter-redrawn", false, Redraw::kQuarter},
};

std::string deck_name(const ::testing::TestParamInfo<Deck>& info) {
  std::string name;
  for (char c : info.param.name) name += c == '-' ? '_' : c;
  return name;
}

class SlideChangeGroundTruthTest : public ::testing::TestWithParam<Deck> {
 protected:
  PipelineHarness harness_;
};

// Every change of slide is found by the prescan and stored as a boundary
// within kCutTolerance; the pointer and the scroll give none.
TEST_P(SlideChangeGroundTruthTest, EverySlideChangeFoundAndStored) {
  const Deck& deck = GetParam();
  const std::vector<fs::path> pictures = still_pictures(harness_.clip_dir() / "pictures");
  ASSERT_FALSE(pictures.empty());
  const fs::path clip = harness_.clip_dir() / (deck.name + ".mp4");
  make_deck_clip(clip, deck, pick(pictures, 0));
  auto run = harness_.run(clip);
  ASSERT_TRUE(run) << run.error().message();
  auto detail = read_prescan_detail(harness_, *run);
  ASSERT_TRUE(detail) << detail.error().message();
  ASSERT_TRUE(run->prescan);
  std::vector<double> truth;
  if (deck.redraw != Redraw::kCallTiles) {
    const Timing tm = timing_of(deck);
    truth.assign(tm.starts.begin() + 1, tm.starts.end() - 1);
  }
  expect_changes_found_and_stored("slides " + deck.name, truth, *run, *detail, kCutTolerance);
}

INSTANTIATE_TEST_SUITE_P(Decks, SlideChangeGroundTruthTest, ::testing::ValuesIn(kDecks), deck_name);
INSTANTIATE_TEST_SUITE_P(PartialRedraws, SlideChangeGroundTruthTest, ::testing::ValuesIn(kPartialDecks),
                         deck_name);

}  // namespace
}  // namespace zarvo::engine::ground_truth
