/*
 * Turns a buffer argument text and a few options into a configured FFmpeg filter graph, ready to
 * take decoded frames. The argument text is first reduced to the keys the linked filter accepts,
 * then the filters are created inside one graph, joined into a straight chain and configured last.
 * A failing filter call returns at once with FFmpeg's error text, and the graph's owning handle
 * frees whatever was built up to then.
 */
#include "ingestion/visual/sampling_graph.h"

#include <string>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavutil/opt.h>
}

namespace zarvo::ingestion::visual {
namespace {

// FFmpeg 5.1's buffer source has no colour space or range options; passing
// them would fail the graph, so only the keys the linked filter knows go in.
std::string keep_known_options(const AVFilter* filter, std::string_view args) {
  // On a filter without a colorspace option, "video_size=640x360:colorspace=1:pix_fmt=0" comes
  // back as "video_size=640x360:pix_fmt=0": pairs keep their order and are joined again without a
  // stray colon.
  std::string kept;
  std::size_t start = 0;
  while (start <= args.size()) {
    std::size_t end = args.find(':', start);
    if (end == std::string_view::npos) end = args.size();
    const std::string_view pair = args.substr(start, end - start);
    const std::string key(pair.substr(0, pair.find('=')));
    // The fake-object flag lets the options be looked up on the class alone, before a filter
    // instance exists. A filter without a class has no options to match, so nothing is kept.
    if (!pair.empty() && filter->priv_class != nullptr &&
        av_opt_find(const_cast<AVClass**>(&filter->priv_class), key.c_str(), nullptr, 0,
                    AV_OPT_SEARCH_FAKE_OBJ) != nullptr) {
      if (!kept.empty()) kept += ':';
      kept += pair;
    }
    start = end + 1;
  }
  return kept;
}

}  // namespace

Result<SamplingGraph> build_sampling_graph(std::string_view source_args, const SamplingGraphOptions& options) {
  auto failure = [](int code) { return make_error(av_error_text(code)); };
  SamplingGraph g;
  g.graph.reset(avfilter_graph_alloc());
  if (!g.graph) return failure(AVERROR(ENOMEM));
  g.graph->nb_threads = options.threads;
  const AVFilter* buffer = avfilter_get_by_name("buffer");
  const std::string args = keep_known_options(buffer, source_args);
  int rc = avfilter_graph_create_filter(&g.source, buffer, "in", args.c_str(), nullptr, g.graph.get());
  if (rc < 0) return failure(rc);
  rc = avfilter_graph_create_filter(&g.sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                    g.graph.get());
  if (rc < 0) return failure(rc);

  // Taking the minimum with the input width means small videos are not enlarged. The height -2
  // keeps the aspect ratio and rounds to an even number, which 4:2:0 needs: 1920x1080 becomes
  // 640x360 with faces on.
  const std::string scale_args = std::string(options.face_enabled ? "min(640,iw)" : "min(384,iw)") + ":-2";
  const std::string format_args = options.rgb ? "pix_fmts=rgb24" : "pix_fmts=yuv420p";
  AVFilterContext* scale = nullptr;
  AVFilterContext* format = nullptr;
  AVFilterContext* fps = nullptr;
  AVFilterContext* scdet = nullptr;
  if ((rc = avfilter_graph_create_filter(&scale, avfilter_get_by_name("scale"), "scale", scale_args.c_str(), nullptr,
                                         g.graph.get())) < 0 ||
      (rc = avfilter_graph_create_filter(&format, avfilter_get_by_name("format"), "format", format_args.c_str(),
                                         nullptr, g.graph.get())) < 0 ||
      (rc = avfilter_graph_create_filter(&fps, avfilter_get_by_name("fps"), "fps", "3", nullptr,
                                         g.graph.get())) < 0) {
    return failure(rc);
  }
  if (!options.rgb) {
    // Two decimals are passed on, so the default 5.3 goes in as "threshold=5.30".
    const std::string scdet_args = fmt::format("threshold={:.2f}", options.scdet_threshold);
    rc = avfilter_graph_create_filter(&scdet, avfilter_get_by_name("scdet"), "scdet", scdet_args.c_str(), nullptr,
                                      g.graph.get());
    if (rc < 0) return failure(rc);
  }

  // The scene-change filter always sees the sampled frames, so its scores
  // compare frames a third of a second apart in either order.
  std::vector<AVFilterContext*> chain{g.source};
  if (options.order == SamplingOrder::kRateFirst) {
    chain.insert(chain.end(), {fps, scale, format});
  } else {
    chain.insert(chain.end(), {scale, format, fps});
  }
  if (scdet != nullptr) chain.push_back(scdet);
  chain.push_back(g.sink);
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    if ((rc = avfilter_link(chain[i], 0, chain[i + 1], 0)) < 0) return failure(rc);
  }
  // Configuring negotiates formats and checks the links, so it has to follow the last link; frames
  // can be pushed only after it succeeds.
  if ((rc = avfilter_graph_config(g.graph.get(), nullptr)) < 0) return failure(rc);
  return g;
}

}  // namespace zarvo::ingestion::visual
